#include "cli/report_output.h"

#include <QJsonDocument>
#include <cerrno>
#include <cstdio>

namespace {

int FirstError = 0;

}  // namespace

void NoteReport() {
  if (FirstError == 0 && std::ferror(stdout)) FirstError = errno != 0 ? errno : EIO;
}

void FlushReport() {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return;
  // A buffered write that failed earlier leaves errno to whatever came after
  // it; EIO is the plainest thing that can be said then.
  if (FirstError == 0) FirstError = errno != 0 ? errno : EIO;
}

int ReportOutputError() {
  FlushReport();
  return FirstError;
}

void ForgetReportOutputError() {
  FirstError = 0;
  std::clearerr(stdout);
}

void PrintJsonDocument(QJsonObject document) {
  document.insert(QStringLiteral("formatVersion"), JsonFormatVersion);
  std::fputs(QJsonDocument(document).toJson(QJsonDocument::Indented).constData(), stdout);
  NoteReport();
  FlushReport();
}
