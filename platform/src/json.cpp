#include "platform/json.h"

#include <memory>
#include <sstream>

namespace platform {
namespace {
const Json::StreamWriterBuilder& Builder() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    b["commentStyle"] = "None";
    return b;
  }();
  return builder;
}
}  // namespace

std::string ToCompactJsonLine(const Json::Value& value) {
  // Log records are written from every thread: each keeps its own writer and stream.
  thread_local std::unique_ptr<Json::StreamWriter> writer(Builder().newStreamWriter());
  thread_local std::ostringstream out;
  out.str(std::string());
  out.clear();
  writer->write(value, &out);
  return out.str();
}

std::string ToCompactJson(const Json::Value& value) { return ToCompactJsonLine(value) + "\n"; }

std::string ToStyledJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "   ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string QuoteJsonText(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c == 0x7F) return ToCompactJsonLine(Json::Value(text));
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

bool ParseJson(const std::string& text, Json::Value& out) {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    return b;
  }();
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (...) {
    return false;
  }
}
}  // namespace platform
