#pragma once
// The one JSON writer of the project: compact, members in byte order of their names, no spaces,
// UTF-8 kept as is (no \u escapes), and a final line feed. Parsing never throws.
#include <json/json.h>

#include <string>

namespace platform {
std::string ToCompactJson(const Json::Value& value);
// The same without the final line feed.
std::string ToCompactJsonLine(const Json::Value& value);
// Outside input is parsed here and nowhere else: a text nested deeper than this does not parse
// (the library's reader would throw, or recurse past the stack).
constexpr int kMaxJsonDepth = 1000;
bool ParseJson(const std::string& text, Json::Value& out);
// The JSON library's styled text, laid out exactly as its styled writer lays it out (three
// spaces a level, " : " after a name, short arrays of plain values on one line, a final line
// feed); texts keep their UTF-8 as is, like the compact writer.
std::string ToStyledJson(const Json::Value& value);
// A text as a JSON string, the same bytes as ToCompactJsonLine(Json::Value(text)); texts with
// nothing to escape skip the writer (log lines are mostly such texts).
std::string QuoteJsonText(const std::string& text);
}  // namespace platform
