// How the log names a file: relative to the working directory when the file
// lies inside it, in full otherwise.
#pragma once

#include <QString>

// Uses the process's working directory at the moment of the call, as the user
// chose it (see working_folder.h). The file systems here tell case apart, so
// the comparison is exact.
QString PathForLog(const QString& path);

// The same rule against a given directory ("/"-separated, as QDir gives it).
// With caseSensitive false, the ASCII letters a-z and A-Z compare equal and
// every other character must match exactly, for a file system that ignores case.
QString PathForLog(const QString& path, const QString& currentDir, bool caseSensitive = true);
