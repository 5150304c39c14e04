/*
 * Reads and writes single values of an ini file, going back to the file on each call and keeping
 * no parsed copy in memory. ReadLines splits the bytes into lines, Decode, IsSection and IsKey
 * interpret one line at a time, and Join puts the lines together again. A write runs under a lock
 * file, changes or adds one entry and replaces the whole file, leaving the other lines as they
 * were. Section and key names are compared without regard to letter case.
 */
#include "common/ini.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "platform/folders.h"
#include "platform/stored_file.h"
#include "platform/text.h"

namespace {
// Limits what a read returns, in wide characters. A write may store more, which is why Write
// compares long values in full.
constexpr size_t kMaxValue = 259;

std::wstring Trim(const std::wstring& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::iswspace(s[b])) ++b;
  while (e > b && std::iswspace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// The file split into lines on "\n"; each line keeps its "\r" so lines that are not changed
// are written back byte for byte, and whether the last line had its line feed is remembered.
struct Lines {
  std::vector<std::string> lines;
  bool finalNewline = true;
};

bool ReadLines(const std::string& path, Lines* out) {
  std::string content;
  if (!platform::ReadFileContent(path, content)) return false;
  out->lines.clear();
  size_t start = 0;
  // "a\nb" gives two lines with finalNewline false, "a\n" gives one line with it true, and an
  // empty file gives no lines with it true.
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) {
      out->lines.push_back(content.substr(start));
      out->finalNewline = false;
      return true;
    }
    out->lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  out->finalNewline = true;
  return true;
}

std::string Join(const Lines& l) {
  std::string out;
  for (size_t i = 0; i < l.lines.size(); ++i) {
    out += l.lines[i];
    // Mirrors ReadLines, so lines that were split and not changed join to the same bytes.
    if (i + 1 < l.lines.size() || l.finalNewline) out += '\n';
  }
  return out;
}

std::wstring Decode(std::string line) {
  // The carriage return is dropped from this copy only; the stored line keeps it.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return AnsiToWide(line.c_str());
}

bool IsSection(const std::wstring& trimmed, std::wstring* name) {
  if (trimmed.size() < 2 || trimmed.front() != L'[') return false;
  auto close = trimmed.find(L']');
  // Text after the closing bracket is ignored: "[ Main ] note" names the section "Main". A line
  // without the bracket is no section.
  if (close == std::wstring::npos) return false;
  *name = Trim(trimmed.substr(1, close - 1));
  return true;
}

bool IsKey(const std::wstring& trimmed, std::wstring* key, std::wstring* value) {
  if (trimmed.empty() || trimmed[0] == L';') return false;
  // The first equals sign divides the line, so "url=a=b" has the key "url" and the value "a=b".
  auto eq = trimmed.find(L'=');
  if (eq == std::wstring::npos) return false;
  *key = Trim(trimmed.substr(0, eq));
  *value = Trim(trimmed.substr(eq + 1));
  return true;
}

bool IsQuoted(const std::wstring& v) {
  // The size test keeps a lone quote character from counting as both the opening and the closing
  // one.
  return v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front();
}

std::wstring Unquote(const std::wstring& v) { return IsQuoted(v) ? v.substr(1, v.size() - 2) : v; }

// What a read gives for a stored value: without its quotes, cut to the read limit.
std::wstring AsRead(const std::wstring& v) {
  std::wstring r = Unquote(v);
  if (r.size() > kMaxValue) r.resize(kMaxValue);
  return r;
}

// Reading trims spaces and strips one pair of quotes, so a value with either at its ends needs an
// extra pair to come back as it was written.
bool NeedsQuotes(const std::wstring& v) {
  return !v.empty() && (std::iswspace(v.front()) || std::iswspace(v.back()) || IsQuoted(v));
}

// Strict decimal: optional sign, digits only, inside the 32-bit range.
bool ParseInt(const std::wstring& v, int* out) {
  if (v.empty()) return false;
  size_t i = (v[0] == L'-' || v[0] == L'+') ? 1 : 0;
  if (i >= v.size()) return false;
  long long n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < L'0' || v[i] > L'9') return false;
    n = n * 10 + (v[i] - L'0');
    // Stopping here keeps n from overflowing on long digit runs. One above INT_MAX is let through
    // so that -2147483648 parses; the same number without the minus fails the range check below.
    if (n > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (v[0] == L'-') n = -n;
  if (n < INT_MIN || n > INT_MAX) return false;
  *out = static_cast<int>(n);
  return true;
}

}  // namespace

ini::ini(const std::wstring& path) : ini(platform::WideToPath(path)) {}

// fsPath_ is set only when the path passes these checks. Otherwise it stays empty, and then reads
// give the default and writes return false.
ini::ini(const std::string& path) {
  if (path.empty()) return;
  if (platform::IsDir(path)) return;
  if (!platform::EnsureReadableFile(path)) return;
  fsPath_ = path;
  path_ = platform::PathToWide(path);
}

ini::~ini() = default;

std::wstring ini::ReadString(const std::wstring& section, const std::wstring& key,
                             const std::wstring& def) const {
  std::wstring result = def;
  Lines file;
  if (!fsPath_.empty() && ReadLines(fsPath_, &file)) {
    bool inSection = false;
    for (const auto& raw : file.lines) {
      std::wstring t = Trim(Decode(raw)), name, k, v;
      if (IsSection(t, &name)) {
        // Set anew at each header, so a later section of the same name is searched too; the first
        // matching key wins.
        inSection = EqualNoCase(name, section);
      } else if (inSection && IsKey(t, &k, &v) && EqualNoCase(k, key)) {
        return AsRead(v);
      }
    }
  }
  // The default is cut to the same limit as a stored value.
  if (result.size() > kMaxValue) result.resize(kMaxValue);
  return result;
}

int ini::ReadInt(const std::wstring& section, const std::wstring& key, int def) const {
  int value = def;
  // The empty default makes a missing key fail ParseInt just as text such as "12abc" does, and
  // both give def.
  return ParseInt(ReadString(section, key, L""), &value) ? value : def;
}

bool ini::WriteInt(const std::wstring& section, const std::wstring& key, int value) {
  return Write(section, key, std::to_wstring(value), true, value);
}

bool ini::WriteString(const std::wstring& section, const std::wstring& key,
                      const std::wstring& value) {
  return Write(section, key, value, false, 0);
}

bool ini::Write(const std::wstring& section, const std::wstring& key, const std::wstring& value,
                bool isInt, int intValue) {
  if (fsPath_.empty() || section.empty() || key.empty()) return false;
  // A lock file beside it, since the file itself is replaced by rename.
  platform::FileLock lock(fsPath_ + ".lock");
  Lines file;
  if (!ReadLines(fsPath_, &file)) {
    // A file that exists but cannot be read stops the write; going on would replace its contents
    // with this one entry. A missing file starts out empty.
    if (platform::FileExists(fsPath_)) return false;
    file = Lines{};
  }

  // Line indexes, with -1 for not found. lastInSection skips blank lines so that a new key lands
  // before the gap: with "[A]", "x=1", "" and "[B]" it is 1, and the entry goes in at index 2.
  int sectionLine = -1, lastInSection = -1, keyLine = -1;
  std::wstring stored;
  bool inSection = false;
  for (size_t i = 0; i < file.lines.size(); ++i) {
    std::wstring t = Trim(Decode(file.lines[i])), name, k, v;
    if (IsSection(t, &name)) {
      if (inSection) break;  // the first matching section is the one written
      inSection = EqualNoCase(name, section);
      if (inSection) sectionLine = lastInSection = static_cast<int>(i);
      continue;
    }
    if (!inSection) continue;
    if (!t.empty()) lastInSection = static_cast<int>(i);
    if (IsKey(t, &k, &v) && EqualNoCase(k, key)) {
      keyLine = static_cast<int>(i);
      stored = v;
      break;
    }
  }

  // A value that reads back as what is being written is left exactly as it is stored: names the
  // code page cannot hold, names past the read limit, quotes and number spellings all survive.
  if (keyLine >= 0) {
    int storedInt = 0;
    // A stored "007" equals the integer 7, so writing 7 leaves the file untouched. A value beyond
    // the read limit is compared with the whole stored text, since a cut one could never match it.
    const bool same = isInt ? ParseInt(AsRead(stored), &storedInt) && storedInt == intValue
                      : value.size() <= kMaxValue ? AsRead(stored) == value
                                                  : Unquote(stored) == value;
    if (same) return true;
  }

  std::wstring text = value;
  // A string that was quoted in the file stays quoted, now with double quotes, while an integer is
  // written bare.
  if (NeedsQuotes(value) || (keyLine >= 0 && IsQuoted(stored) && !isInt))
    text = L"\"" + value + L"\"";
  const std::string encoded = WideToAnsi(text.c_str());
  if (keyLine >= 0) {
    // The key as the file spells it, and its line ending, stay.
    std::string& line = file.lines[keyLine];
    const bool cr = !line.empty() && line.back() == '\r';
    // Everything up to and including the equals sign is kept, so "Name = old" becomes "Name =new".
    line = line.substr(0, line.find('=') + 1) + encoded + (cr ? "\r" : "");
  } else {
    std::string entry = WideToAnsi(key.c_str()) + "=" + encoded;
    if (!file.finalNewline && !file.lines.empty()) file.finalNewline = true;
    if (sectionLine >= 0) {
      file.lines.insert(file.lines.begin() + lastInSection + 1, entry);
    } else {
      // No section of that name was found, so a new one is added at the end of the file with the
      // entry under it.
      file.lines.push_back("[" + WideToAnsi(section.c_str()) + "]");
      file.lines.push_back(entry);
    }
    file.finalNewline = true;
  }
  return platform::ReplaceFileContent(fsPath_, Join(file));
}
