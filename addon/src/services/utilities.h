#pragma once
// Small routines of the addon; the first three are also C exports of tavrix.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
void getMd5Str(const char* text, char* out, unsigned outLen);
// Result valid until the next call of the same function.
const char* base64_encode(const unsigned char* data, unsigned len);
const char* base64_decode(const char* text);
}
// Length of the last base64_decode result (it may hold zero bytes).
unsigned base64_decoded_length();

int32_t StringToUInt64(const char* text);
// True when the whole text (a NUL inside counts as a character) is decimal digits reading as a
// number within 32 bits, which goes to `out`; an empty text is true and leaves `out` as it was.
// False leaves `out` as it was.
bool ParseDigits(std::string_view text, unsigned* out);
void ListFiles(const std::string& folder, std::vector<std::string>& out);
std::string GetFileStem(const std::string& path);
std::string GetPlatformName();
