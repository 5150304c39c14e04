#pragma once
// Small routines of the addon; the first three are also C exports of tavrix.
#include <cstdint>
#include <string>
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
bool ParseDigits(const char* text, unsigned* out);
void ListFiles(const std::string& folder, std::vector<std::string>& out);
std::string GetFileStem(const std::string& path);
std::string GetPlatformName();
