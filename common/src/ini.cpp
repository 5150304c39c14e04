#include "common/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/folders.h"
#include "platform/text.h"

namespace {
constexpr size_t kMaxValue = 259;

std::string Narrow(const std::wstring& path) { return platform::WideToUtf8(path); }

std::wstring Trim(const std::wstring& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::iswspace(s[b])) ++b;
  while (e > b && std::iswspace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return std::towlower(x) == std::towlower(y);
         });
}

// The file's lines, in the ANSI code page as stored, split on "\n" (a "\r" before it is kept
// with the line so untouched lines are written back byte for byte).
std::vector<std::string> ReadLines(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::wstring Decode(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return AnsiToWide(line.c_str());
}

bool IsSection(const std::wstring& trimmed, std::wstring* name) {
  if (trimmed.size() < 2 || trimmed.front() != L'[') return false;
  auto close = trimmed.find(L']');
  if (close == std::wstring::npos) return false;
  *name = Trim(trimmed.substr(1, close - 1));
  return true;
}

bool IsKey(const std::wstring& trimmed, std::wstring* key, std::wstring* value) {
  if (trimmed.empty() || trimmed[0] == L';') return false;
  auto eq = trimmed.find(L'=');
  if (eq == std::wstring::npos) return false;
  *key = Trim(trimmed.substr(0, eq));
  *value = Trim(trimmed.substr(eq + 1));
  return true;
}

// Serialises writers of one file across threads and processes: a lock file beside it, since the
// file itself is replaced by rename.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    fd_ = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~WriteLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};
}  // namespace

ini::ini(const std::wstring& path) {
  if (path.empty()) return;
  std::string p = Narrow(path);
  if (platform::IsDir(p)) return;
  if (!platform::FileExists(p)) {
    int fd = open(p.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  std::ifstream probe(p);
  if (probe) path_ = path;
}

ini::~ini() = default;

std::wstring ini::ReadString(const std::wstring& section, const std::wstring& key,
                             const std::wstring& def) const {
  std::wstring result = def;
  if (!path_.empty()) {
    bool ok = false;
    auto lines = ReadLines(Narrow(path_), &ok);
    bool inSection = false;
    for (const auto& raw : lines) {
      std::wstring t = Trim(Decode(raw)), name, k, v;
      if (IsSection(t, &name)) {
        inSection = EqualNoCase(name, section);
      } else if (inSection && IsKey(t, &k, &v) && EqualNoCase(k, key)) {
        // A value in matching quotes is read without them.
        if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front())
          v = v.substr(1, v.size() - 2);
        result = v;
        break;
      }
    }
  }
  if (result.size() > kMaxValue) result.resize(kMaxValue);
  return result;
}

int ini::ReadInt(const std::wstring& section, const std::wstring& key, int def) const {
  std::wstring v = ReadString(section, key, L"");
  if (v.empty()) return def;
  size_t i = 0;
  bool neg = false;
  if (v[0] == L'-' || v[0] == L'+') neg = v[0] == L'-', i = 1;
  if (i >= v.size() || !std::iswdigit(v[i])) return def;
  long long n = 0;
  for (; i < v.size() && std::iswdigit(v[i]); ++i) n = n * 10 + (v[i] - L'0');
  return static_cast<int>(neg ? -n : n);
}

bool ini::WriteInt(const std::wstring& section, const std::wstring& key, int value) {
  return WriteString(section, key, std::to_wstring(value));
}

bool ini::WriteString(const std::wstring& section, const std::wstring& key,
                      const std::wstring& value) {
  if (path_.empty() || section.empty() || key.empty()) return false;
  std::string path = Narrow(path_);
  WriteLock lock(path);
  bool ok = false;
  auto lines = ReadLines(path, &ok);
  if (!ok && platform::FileExists(path)) return false;
  std::string entry = WideToAnsi(key.c_str()) + "=" + WideToAnsi(value.c_str());

  int sectionLine = -1, lastInSection = -1, keyLine = -1;
  bool inSection = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::wstring t = Trim(Decode(lines[i])), name, k, v;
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
      break;
    }
  }
  if (keyLine >= 0) {
    bool cr = !lines[keyLine].empty() && lines[keyLine].back() == '\r';
    lines[keyLine] = entry + (cr ? "\r" : "");
  } else if (sectionLine >= 0) {
    lines.insert(lines.begin() + lastInSection + 1, entry);
  } else {
    lines.push_back("[" + WideToAnsi(section.c_str()) + "]");
    lines.push_back(entry);
  }

  std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    for (const auto& l : lines) out << l << '\n';
    out.flush();
    if (!out) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}
