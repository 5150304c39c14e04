#pragma once
// An INI file bound to one path. Section and key names match without regard to letter case;
// values are trimmed; reads are cut at 259 characters. Writes keep every other line and are
// safe against a second process writing the same file (lock, temporary file, rename).
#include <string>

class ini {
 public:
  explicit ini(const std::wstring& path);
  virtual ~ini();

  std::wstring ReadString(const std::wstring& section, const std::wstring& key,
                          const std::wstring& def) const;
  bool WriteInt(const std::wstring& section, const std::wstring& key, int value);
  // Text values (for the sections whose keys hold names).
  bool WriteString(const std::wstring& section, const std::wstring& key, const std::wstring& value);
  // Integer read like the original platform's profile-integer reader (leading digits; else def).
  int ReadInt(const std::wstring& section, const std::wstring& key, int def) const;
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};
