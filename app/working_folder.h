// The process's working directory as the user chose it. The system keeps the
// working directory in its resolved form, so a folder reached through a
// symbolic link comes back under its target's name; the utility shows files
// relative to the folder as chosen, and opens the next dialog there.
#pragma once

#include <QString>

// The folder last made the working directory by SetWorkingFolder, as it was
// given, while it still resolves to the working directory; otherwise the
// working directory as the system gives it.
QString WorkingFolder();

// Makes `folder` (an absolute path) the working directory and remembers how it
// was written. False, with nothing changed, when it cannot be entered.
bool SetWorkingFolder(const QString& folder);
