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
  std::unique_ptr<Json::StreamWriter> writer(Builder().newStreamWriter());
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

std::string ToCompactJson(const Json::Value& value) { return ToCompactJsonLine(value) + "\n"; }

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
