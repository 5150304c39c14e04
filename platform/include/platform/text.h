#pragma once
// Code-page conversions. The "ANSI code page" is the iconv name in the setting `ansiCodePage`
// (default UTF-8). Characters the target lacks become the default character "?"; a text that
// cannot be converted at all gives "".
#include <string>

std::wstring AnsiToWide(const char* text);
std::string WideToAnsi(const wchar_t* text);
std::string AnsiToUtf8(const char* text);
std::string Utf8ToAnsi(const char* text);

inline std::wstring AnsiToWide(const std::string& t) { return AnsiToWide(t.c_str()); }
inline std::string WideToAnsi(const std::wstring& t) { return WideToAnsi(t.c_str()); }
inline std::string AnsiToUtf8(const std::string& t) { return AnsiToUtf8(t.c_str()); }
inline std::string Utf8ToAnsi(const std::string& t) { return Utf8ToAnsi(t.c_str()); }

namespace platform {
// The iconv name of the ANSI code page in use.
std::string AnsiCodePage();
// Tests switch the code page (e.g. "GBK") without a settings file; "" returns to the setting.
void SetAnsiCodePageForTesting(const std::string& name);
// Generic conversion between two iconv encodings with the default-character rule above.
std::string ConvertText(const std::string& text, const char* from, const char* to);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// Valid UTF-8: each ill-formed sequence (its longest valid beginning, at least one byte)
// becomes U+FFFD; valid text comes back unchanged.
std::string SanitizeUtf8(const std::string& text);
bool IsValidUtf8(const std::string& text);
// The longest beginning of `text` of at most `maxBytes` bytes that ends between two characters
// (an ill-formed byte counts as a character of its own).
size_t Utf8PrefixLength(const std::string& text, size_t maxBytes);
}  // namespace platform
