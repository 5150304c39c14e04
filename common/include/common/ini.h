#pragma once
// An INI file bound to one path. Section and key names match without regard to letter case;
// values are trimmed, and a value in matching quotes is read without them; reads are cut at
// 259 characters. Writes change only the line they concern and only when its value changes:
// every other byte stays as it was read. A changed file is replaced as a whole (temporary file,
// sync, rename) under a lock shared with other processes, so a crash leaves the old or the new
// file and a second writer loses nothing.
#include <string>

class ini {
 public:
  // The path as wide text (its UTF-8 form is the file-system path).
  explicit ini(const std::wstring& path);
  // The path as the file system's bytes, as GetDataDir gives them.
  explicit ini(const std::string& path);
  virtual ~ini();

  std::wstring ReadString(const std::wstring& section, const std::wstring& key,
                          const std::wstring& def) const;
  bool WriteInt(const std::wstring& section, const std::wstring& key, int value);
  // Text values (for the sections whose keys hold names). A value with leading or trailing
  // spaces, or one that is itself in quotes, is written in quotes so it reads back the same.
  bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value);
  // A decimal integer with an optional sign; a value that is missing, malformed or outside the
  // 32-bit range gives `def`.
  int ReadInt(const std::wstring& section, const std::wstring& key, int def) const;
  const std::wstring& Path() const { return path_; }

 private:
  bool Write(const std::wstring& section, const std::wstring& key, const std::wstring& value,
             bool isInt, int intValue);
  std::wstring path_;
  std::string fsPath_;
};
