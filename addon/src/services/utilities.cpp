/*
 * Independent helpers for MD5 text, base64, number parsing, folder listing, file stems and the
 * system name. The base64 functions return pointers into two static strings, one per direction, so
 * a caller must copy a result before calling the same function again. base64_decoded_length
 * reports on the latest decode and must be read before the next one.
 */
#include "utilities.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/sysinfo.h"
#include "platform/text.h"

namespace {
const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The last result of base64_encode and base64_decode, valid until the next call as the exported
// functions promise; no lock: their callers use them on one thread.
std::string g_encoded;
std::string g_decoded;

// Returns the position of c in kAlphabet, so both must change together: 'b' is 27.
int AlphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// A null text is hashed as an empty one. The full result needs 33 bytes; a smaller buffer gets a
// shortened but terminated text, 8 digits for outLen 9.
extern "C" __attribute__((visibility("default"))) void getMd5Str(const char* text, char* out,
                                                                 unsigned outLen) {
  if (!out || outLen == 0) return;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  const char* t = text ? text : "";
  EVP_Digest(t, std::strlen(t), digest, &digestLen, EVP_md5(), nullptr);
  char hex[33];
  // Each call writes two digits and a terminator that the next pair overwrites; the last one lands
  // in hex[32].
  for (unsigned i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  std::snprintf(out, outLen, "%s", hex);
}

extern "C" __attribute__((visibility("default"))) const char* base64_encode(
    const unsigned char* data, unsigned len) {
  g_encoded.clear();
  g_encoded.reserve((len + 2) / 3 * 4);
  unsigned i = 0;
  // Written as i + 2 < len because len - 2 would wrap around for lengths 0 and 1.
  for (; i + 2 < len; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" becomes "TWFu".
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    g_encoded += kAlphabet[(v >> 18) & 63];
    g_encoded += kAlphabet[(v >> 12) & 63];
    g_encoded += kAlphabet[(v >> 6) & 63];
    g_encoded += kAlphabet[v & 63];
  }
  // One byte left fills two characters, the second padded with zero bits: "M" gives "TQ==".
  if (len - i == 1) {
    unsigned v = data[i] << 16;
    g_encoded += kAlphabet[(v >> 18) & 63];
    g_encoded += kAlphabet[(v >> 12) & 63];
    g_encoded += "==";
  } else if (len - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    g_encoded += kAlphabet[(v >> 18) & 63];
    g_encoded += kAlphabet[(v >> 12) & 63];
    g_encoded += kAlphabet[(v >> 6) & 63];
    g_encoded += '=';
  }
  return g_encoded.c_str();
}

// Lenient: null gives "", and text after a stopping character is ignored while the bytes before it
// are kept.
extern "C" __attribute__((visibility("default"))) const char* base64_decode(const char* text) {
  g_decoded.clear();
  if (!text) return g_decoded.c_str();
  unsigned v = 0;
  int n = 0;
  for (const char* p = text; *p; ++p) {
    int idx = AlphabetIndex(*p);
    if (idx < 0) break;  // "=" or anything outside the alphabet ends the text
    v = (v << 6) | static_cast<unsigned>(idx);
    if (++n == 4) {
      g_decoded += static_cast<char>((v >> 16) & 255);
      g_decoded += static_cast<char>((v >> 8) & 255);
      g_decoded += static_cast<char>(v & 255);
      v = 0;
      n = 0;
    }
  }
  // Leftover characters hold padding bits that are shifted out. "TQ" gives 1232, and 1232 >> 4 is
  // 77, 'M'; three characters give two bytes. A single one holds only 6 bits and is dropped.
  if (n == 2) {
    g_decoded += static_cast<char>((v >> 4) & 255);
  } else if (n == 3) {
    g_decoded += static_cast<char>((v >> 10) & 255);
    g_decoded += static_cast<char>((v >> 2) & 255);
  }
  return g_decoded.c_str();
}

// Needed for binary data, where a zero byte would make strlen stop early.
unsigned base64_decoded_length() { return static_cast<unsigned>(g_decoded.size()); }

// The result lies between 100000000 and 999999999, so it fits int32_t. "1234567890123" gives
// 567890123, "1000000042" gives 100000042, and null gives 100000000. Different inputs can
// therefore share a result.
int32_t StringToUInt64(const char* text) {
  double d = text ? std::strtod(text, nullptr) : 0.0;
  // Defined for every input: negative, not-a-number and out-of-range values count as 0 before
  // the modulo, which keeps the nine-digit form.
  unsigned long long n = 0;
  if (d > 0 && d < 18446744073709551616.0) n = static_cast<unsigned long long>(d);
  unsigned long long r = n % 1000000000ULL;
  if (r < 100000000ULL) r += 100000000ULL;
  return static_cast<int32_t>(r);
}

bool ParseDigits(std::string_view text, unsigned* out) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so the 64-bit value cannot overflow however long the text is:
    // "4294967296" is refused.
    if (value > UINT32_MAX) return false;
  }
  // Empty text returns true but leaves *out alone, so callers need their own default.
  if (!text.empty() && out) *out = static_cast<unsigned>(value);
  return true;
}

// Appends to `out` without clearing it, in no fixed order. A folder that cannot be opened adds
// nothing, and nothing tells the caller.
void ListFiles(const std::string& folder, std::vector<std::string>& out) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  std::string base = folder;
  if (!base.empty() && base.back() == '/') base.pop_back();
  // A folder (never a link to one) is given with its path, anything else by its name.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    const bool isDir = it->symlink_status(typeError).type() == fs::file_type::directory;
    out.push_back(isDir ? base + "/" + name : name);
  }
}

// Cutting at the last slash first keeps dots in folder names out of it. "a/b.tar.gz" gives
// "b.tar", and ".x" gives "".
std::string GetFileStem(const std::string& path) {
  auto slash = path.find_last_of("\\/");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

// Falls back to the kernel text when the system reports no pretty name.
std::string GetPlatformName() {
  platform::OsName os = platform::SystemName();
  return os.prettyName.empty() ? os.kernel : os.prettyName;
}
