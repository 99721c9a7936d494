#include "app/path_for_log.h"

#include "app/working_folder.h"

namespace {

// Only a-z change: a full Unicode upper-casing would match letters (é and É)
// that a case-insensitive file system may still tell apart, and can change the
// length of a text (ß becomes SS).
QString AsciiUpper(QString text) {
  for (QChar& c : text) {
    const char16_t u = c.unicode();
    if (u >= u'a' && u <= u'z') c = QChar(char16_t(u - u'a' + u'A'));
  }
  return text;
}

}  // namespace

QString PathForLog(const QString& path) { return PathForLog(path, WorkingFolder()); }

QString PathForLog(const QString& path, const QString& currentDir, bool caseSensitive) {
  QString prefix = currentDir;
  if (!prefix.endsWith(QLatin1Char('/'))) prefix += QLatin1Char('/');
  const qsizetype n = prefix.size();
  QString head = path.left(n);
  if (!caseSensitive) {
    head = AsciiUpper(head);
    prefix = AsciiUpper(prefix);
  }
  return head == prefix ? path.mid(n) : path;
}
