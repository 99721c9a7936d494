// Standard output carries the report (results, JSON, the history's table, an
// image read to "-"). A write to it that fails is kept here, with the system's
// reason, so that the end of the program can say what failed: the error of a
// flush in the middle of a command would otherwise be gone by then, and the
// stream's error flag alone says nothing of why.
#pragma once

#include <QJsonObject>

// Called right after each write to standard output: a write that failed
// set the stream's error flag and errno, and the first such errno is kept.
// Later writes and flushes fail too, but not always with an errno of their
// own.
void NoteReport();

// Flushes standard output; the first failure's errno is kept.
void FlushReport();

// The errno of the first failed write of the report, after a last flush; 0
// when all of it went out.
int ReportOutputError();

// Forgets a failed write and clears standard output's error flag, for a
// process that runs the command line again (RunCommandLineInProcess).
void ForgetReportOutputError();

// The version of the JSON documents' format, in every document as
// formatVersion: raised when a field changes its type or meaning or goes
// away, never for a field added. quillferflash-cli.schema.json describes it.
inline constexpr int JsonFormatVersion = 1;

// Prints one command's JSON document on standard output, with its
// formatVersion, and flushes it.
void PrintJsonDocument(QJsonObject document);
