/*
 * Turns Json::Value trees into a compact line or an indented styled text, and parses text back
 * under a depth limit. Compact output goes through a writer and stream kept for each thread.
 * Styled output is built by StyledText, which quotes strings with QuoteJsonText; that in turn
 * calls the compact writer when a string may need escaping. The builders are set up once and then
 * only read, so threads can share them.
 */
#include "platform/json.h"

#include <memory>
#include <sstream>
#include <vector>

namespace platform {
namespace {
// The builders are never destroyed: threads that still write or parse while the process ends
// (its exit handlers run beside them) must not find them gone.
const Json::StreamWriterBuilder& Builder() {
  static const Json::StreamWriterBuilder* builder = [] {
    auto* b = new Json::StreamWriterBuilder;
    (*b)["indentation"] = "";
    (*b)["emitUTF8"] = true;
    (*b)["commentStyle"] = "None";
    return b;
  }();
  return *builder;
}
}  // namespace

namespace {
// Set when this thread's writer is destroyed: exit handlers run on the main thread after its
// thread-local objects are gone, and still write JSON.
thread_local bool t_writerGone = false;

// One thread's writer and its reusable stream. The destructor reports through a plain bool, which
// has no destructor of its own and can still be read after this object is gone.
struct ThreadWriter {
  std::unique_ptr<Json::StreamWriter> writer{Builder().newStreamWriter()};
  std::ostringstream out;
  ~ThreadWriter() { t_writerGone = true; }
};
}  // namespace

std::string ToCompactJsonLine(const Json::Value& value) {
  if (t_writerGone) {
    // Past this thread's end: a writer of the call's own.
    std::unique_ptr<Json::StreamWriter> writer(Builder().newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
  }
  // Log records are written from every thread: each keeps its own writer and stream.
  thread_local ThreadWriter cache;
  // Emptying the text is not enough: clear() also resets the error flags, or one failed write
  // would silence the later ones.
  cache.out.str(std::string());
  cache.out.clear();
  cache.writer->write(value, &cache.out);
  return cache.out.str();
}

std::string ToCompactJson(const Json::Value& value) { return ToCompactJsonLine(value) + "\n"; }

// Text without control characters, quotes, backslashes or DEL is wrapped in quotes as it stands,
// since the writer emits UTF-8 unescaped too. So ab becomes four characters without a writer being
// involved.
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

namespace {
// The styled writer's algorithm, state for state (the child-value list is shared by every level,
// as the library's is, so nested arrays come out the same).
class StyledText {
 public:
  std::string Write(const Json::Value& root) {
    document_.clear();
    addChildValues_ = false;
    indent_.clear();
    WriteValue(root);
    document_ += '\n';
    return document_;
  }

 private:
  static constexpr size_t kRightMargin = 74;
  static constexpr size_t kIndentSize = 3;

  void WriteValue(const Json::Value& value) {
    switch (value.type()) {
      case Json::nullValue:
        PushValue("null");
        break;
      case Json::intValue:
        PushValue(Json::valueToString(value.asLargestInt()));
        break;
      case Json::uintValue:
        PushValue(Json::valueToString(value.asLargestUInt()));
        break;
      case Json::realValue:
        PushValue(Json::valueToString(value.asDouble()));
        break;
      case Json::stringValue:
        PushValue(QuoteJsonText(value.asString()));
        break;
      case Json::booleanValue:
        PushValue(Json::valueToString(value.asBool()));
        break;
      case Json::arrayValue:
        WriteArray(value);
        break;
      case Json::objectValue: {
        const Json::Value::Members names = value.getMemberNames();
        // An empty object is pushed as a single value, so it can stand inside a one-line array.
        if (names.empty()) {
          PushValue("{}");
          break;
        }
        WriteWithIndent("{");
        Indent();
        for (auto it = names.begin();;) {
          const Json::Value& child = value[*it];
          WriteWithIndent(QuoteJsonText(*it));
          // The trailing space matters: WriteIndent sees it and leaves an opening brace or bracket
          // on the member's line.
          document_ += " : ";
          WriteValue(child);
          if (++it == names.end()) break;
          document_ += ',';
        }
        Unindent();
        WriteWithIndent("}");
        break;
      }
    }
  }

  void WriteArray(const Json::Value& value) {
    const unsigned size = value.size();
    if (size == 0) {
      PushValue("[]");
      return;
    }
    if (IsMultilineArray(value)) {
      WriteWithIndent("[");
      Indent();
      // The children are already rendered if their total length forced the split, and are reused.
      // If the size or a nested container did, the list is empty and each child is written in
      // place. This is read once, before nested arrays refill the shared list.
      const bool hasChildValue = !childValues_.empty();
      for (unsigned index = 0;;) {
        const Json::Value& child = value[index];
        if (hasChildValue) {
          WriteWithIndent(childValues_[index]);
        } else {
          WriteIndent();
          WriteValue(child);
        }
        if (++index == size) break;
        document_ += ',';
      }
      Unindent();
      WriteWithIndent("]");
    } else {
      document_ += "[ ";
      for (unsigned index = 0; index < size; ++index) {
        if (index > 0) document_ += ", ";
        document_ += childValues_[index];
      }
      document_ += " ]";
    }
  }

  bool IsMultilineArray(const Json::Value& value) {
    const unsigned size = value.size();
    // Each element takes at least three characters with its separator, so 25 elements (75) split
    // without being rendered, while 24 (72) are measured below.
    bool multiLine = size * 3 >= kRightMargin;
    childValues_.clear();
    for (unsigned index = 0; index < size && !multiLine; ++index) {
      const Json::Value& child = value[index];
      // Past this check each child is a scalar or an empty container, so WriteValue pushes exactly
      // one text for it and childValues_ lines up with the indexes.
      multiLine = (child.isArray() || child.isObject()) && !child.empty();
    }
    if (!multiLine) {
      childValues_.reserve(size);
      addChildValues_ = true;
      // Twenty-three one-digit numbers make 4 + 44 + 23 = 71 and stay on one line; twenty-four
      // make 4 + 46 + 24 = 74 and split.
      size_t lineLength = 4 + (size - 1) * 2;  // "[ " + ", " between + " ]"
      for (unsigned index = 0; index < size; ++index) {
        WriteValue(value[index]);
        lineLength += childValues_[index].length();
      }
      addChildValues_ = false;
      multiLine = lineLength >= kRightMargin;
    }
    return multiLine;
  }

  // While an array is being measured, values go to the child list and the document stays
  // untouched.
  void PushValue(const std::string& text) {
    if (addChildValues_)
      childValues_.push_back(text);
    else
      document_ += text;
  }

  void WriteIndent() {
    if (!document_.empty()) {
      const char last = document_.back();
      // The space comes from the " : " after a member name or from an indent just written; either
      // way the text belongs on this line.
      if (last == ' ') return;  // already indented
      if (last != '\n') document_ += '\n';
    }
    document_ += indent_;
  }

  void WriteWithIndent(const std::string& text) {
    WriteIndent();
    document_ += text;
  }

  void Indent() { indent_ += std::string(kIndentSize, ' '); }
  // Must pair with an earlier Indent, or the size would wrap below zero.
  void Unindent() { indent_.resize(indent_.size() - kIndentSize); }

  std::vector<std::string> childValues_;
  std::string document_;
  std::string indent_;
  bool addChildValues_ = false;
};
}  // namespace

std::string ToStyledJson(const Json::Value& value) { return StyledText().Write(value); }

bool ParseJson(const std::string& text, Json::Value& out) {
  static const Json::CharReaderBuilder* builder = [] {
    auto* b = new Json::CharReaderBuilder;
    (*b)["collectComments"] = false;
    (*b)["stackLimit"] = kMaxJsonDepth;
    return b;
  }();
  // A reader keeps state while parsing, so each call makes its own.
  std::unique_ptr<Json::CharReader> reader(builder->newCharReader());
  std::string errors;
  // The reader throws when nesting passes stackLimit; callers get false for that as for malformed
  // text, and the error message is dropped.
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (...) {
    return false;
  }
}
}  // namespace platform
