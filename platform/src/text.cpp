#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/settings.h"

namespace platform {
namespace {
std::mutex g_pageMutex;
std::string g_pageOverride;

// Where the target encoding lacks a character the original platform writes its default
// character; "//TRANSLIT" is not that, so each unconvertible input character becomes "?".
std::string Iconv(const char* in, size_t inLen, const char* from, const char* to, bool* failed) {
  *failed = false;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    *failed = true;
    return {};
  }
  iconv_t question = iconv_open(to, "UTF-8");
  std::string out;
  out.reserve(inLen * 2 + 8);
  char buf[1024];
  char* src = const_cast<char*>(in);
  size_t srcLeft = inLen;
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, dst - buf);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (errno == EILSEQ || errno == EINVAL) {
      // Skip one input character: its width in the source encoding. For wide text that is one
      // wchar_t; for multibyte text, one byte (the rest of a broken sequence follows as its own).
      size_t skip = std::strncmp(from, "WCHAR_T", 7) == 0 ? sizeof(wchar_t) : 1;
      if (std::strcmp(from, "UTF-8") == 0) {
        // A whole character when the sequence is well formed, else the one bad byte.
        unsigned char c = static_cast<unsigned char>(*src);
        size_t len = c >= 0xF8 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        bool whole = len <= srcLeft;
        for (size_t k = 1; whole && k < len; ++k)
          whole = (static_cast<unsigned char>(src[k]) & 0xC0) == 0x80;
        skip = whole ? len : 1;
      }
      if (skip > srcLeft) skip = srcLeft;
      src += skip;
      srcLeft -= skip;
      if (question != reinterpret_cast<iconv_t>(-1)) {
        char q[] = "?";
        char* qs = q;
        size_t ql = 1;
        char* d2 = buf;
        size_t dl2 = sizeof buf;
        iconv(question, &qs, &ql, &d2, &dl2);
        out.append(buf, d2 - buf);
      }
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    *failed = true;
    break;
  }
  // Flush any shift state.
  char* dst = buf;
  size_t dstLeft = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.append(buf, dst - buf);
  iconv_close(cd);
  if (question != reinterpret_cast<iconv_t>(-1)) iconv_close(question);
  return out;
}
}  // namespace

std::string AnsiCodePage() {
  {
    std::lock_guard<std::mutex> lock(g_pageMutex);
    if (!g_pageOverride.empty()) return g_pageOverride;
  }
  std::string page = Setting("ansiCodePage", "UTF-8");
  return page.empty() ? "UTF-8" : page;
}

void SetAnsiCodePageForTesting(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_pageMutex);
  g_pageOverride = name;
}

std::string ConvertText(const std::string& text, const char* from, const char* to) {
  bool failed = false;
  std::string out = Iconv(text.data(), text.size(), from, to, &failed);
  return failed ? std::string() : out;
}

namespace {
// Length of the sequence at s (n bytes left) and whether it is a well-formed character; an
// ill-formed one is its longest valid beginning (at least one byte).
size_t Utf8Sequence(const unsigned char* s, size_t n, bool* valid) {
  const unsigned char c = s[0];
  *valid = false;
  if (c < 0x80) {
    *valid = true;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char first = i == 1 ? lo : 0x80, last = i == 1 ? hi : 0xBF;
    if (i >= n || s[i] < first || s[i] > last) return i;
  }
  *valid = true;
  return need + 1;
}
}  // namespace

std::string SanitizeUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  bool valid = true;
  // Most texts are valid: find the first fault before copying anything.
  while (i < n) {
    size_t len = Utf8Sequence(s + i, n - i, &valid);
    if (!valid) break;
    i += len;
  }
  if (i == n) return text;
  std::string out(text, 0, i);
  while (i < n) {
    size_t len = Utf8Sequence(s + i, n - i, &valid);
    if (valid)
      out.append(text, i, len);
    else
      out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

bool IsValidUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  bool valid = true;
  for (size_t i = 0, n = text.size(); i < n;) {
    // Runs of ASCII, the common case, one byte at a time without the decoder.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    i += Utf8Sequence(s + i, n - i, &valid);
    if (!valid) return false;
  }
  return true;
}

size_t Utf8PrefixLength(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  bool valid;
  for (;;) {
    size_t len = Utf8Sequence(s + i, text.size() - i, &valid);
    if (i + len > maxBytes) return i;
    i += len;
  }
}

std::wstring Utf8ToWide(const std::string& text) {
  std::string raw = ConvertText(text, "UTF-8", "WCHAR_T");
  return std::wstring(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
}

std::string WideToUtf8(const std::wstring& text) {
  std::string raw(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
  return ConvertText(raw, "WCHAR_T", "UTF-8");
}
}  // namespace platform

std::wstring AnsiToWide(const char* text) {
  if (!text) return {};
  std::string page = platform::AnsiCodePage();
  std::string raw = platform::ConvertText(text, page.c_str(), "WCHAR_T");
  return std::wstring(reinterpret_cast<const wchar_t*>(raw.data()), raw.size() / sizeof(wchar_t));
}

std::string WideToAnsi(const wchar_t* text) {
  if (!text) return {};
  std::string raw(reinterpret_cast<const char*>(text), wcslen(text) * sizeof(wchar_t));
  std::string page = platform::AnsiCodePage();
  return platform::ConvertText(raw, "WCHAR_T", page.c_str());
}

std::string AnsiToUtf8(const char* text) {
  if (!text) return {};
  std::wstring wide = AnsiToWide(text);
  return platform::WideToUtf8(wide);
}

std::string Utf8ToAnsi(const char* text) {
  if (!text) return {};
  std::wstring wide = platform::Utf8ToWide(text);
  return WideToAnsi(wide.c_str());
}
