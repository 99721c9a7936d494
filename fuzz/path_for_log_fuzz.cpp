// How the log names a file: the path itself, or the part of it after the
// working directory when the file lies inside that directory.
//
// Input: one byte of flags (bit 0: the file system tells case apart), then the
// working directory and the path as UTF-8, separated by a NUL (which no path
// can hold).
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "app/path_for_log.h"
#include "fuzz/require.h"

namespace {

char16_t AsciiUpper(char16_t u) { return u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 0x20) : u; }

bool SameChar(QChar a, QChar b, bool caseSensitive) {
  if (caseSensitive) return a == b;
  return AsciiUpper(a.unicode()) == AsciiUpper(b.unicode());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool caseSensitive = (data[0] & 1) != 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const char* end = text + (size - 1);
  const char* nul = std::find(text, end, '\0');
  const QString dir = QString::fromUtf8(text, nul - text);
  const QString path = nul == end ? QString() : QString::fromUtf8(nul + 1, end - nul - 1);

  const QString result = PathForLog(path, dir, caseSensitive);

  const QString prefix = dir.endsWith(u'/') ? dir : dir + u'/';
  bool inside = path.size() >= prefix.size();
  for (qsizetype i = 0; inside && i < prefix.size(); ++i) inside = SameChar(path[i], prefix[i], caseSensitive);

  if (inside) {
    Require(path.left(prefix.size()) + result == path, "a file inside the directory is not named by the rest of its path");
  } else {
    Require(result == path, "a file outside the directory is not named by its full path");
  }
  return 0;
}
