/*
 * Replaces the values of secret members in a text before it is logged. MaskText tries to parse
 * text that opens with a brace or bracket as JSON and lets MaskValue walk the tree; anything else,
 * or JSON that does not parse, goes to ScanText, which works through the characters. Both paths
 * ask IsSecretKey about names. MaskValue hands string values back to MaskText one level deeper, so
 * the two call each other until kMaxNesting is reached.
 */
#include "common/secrets.h"

#include <cctype>
#include <cstring>

#include "platform/json.h"

namespace {

constexpr std::string_view kMask = "***";
constexpr int kMaxNesting = 4;  // JSON texts inside string values, inside ...

// Brings spellings of a name together for the look-up: "Access-Key_ID" becomes "accesskeyid".
std::string Normalise(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key)
    if (c != '_' && c != '-')
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string MaskText(std::string_view text, int nesting);

// Masks secret members of `value` in place; true when anything changed.
bool MaskValue(Json::Value& value, int nesting) {
  bool changed = false;
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      Json::Value& member = value[name];
      if (IsSecretKey(name)) {
        // The whole member is replaced, whatever its type, so nothing below it needs a visit.
        member = std::string(kMask);
        changed = true;
      } else {
        // The call stands left of the || so that it still runs once changed is true; the other way
        // round, members after the first masked one would be skipped.
        changed = MaskValue(member, nesting) || changed;
      }
    }
  } else if (value.isArray()) {
    for (Json::Value& element : value) changed = MaskValue(element, nesting) || changed;
  } else if (value.isString() && nesting < kMaxNesting) {
    const std::string inner = value.asString();
    std::string masked = MaskText(inner, nesting + 1);
    // Written back only when different, so that a string with nothing to mask does not count as a
    // change and cause the JSON to be rewritten.
    if (masked != inner) {
      value = masked;
      changed = true;
    }
  }
  return changed;
}

// ---- Scanning texts that are not whole JSON ----

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
    ++i;
  return i;
}

// Index just past the string that opens at `open` (a quote); the text's end when unterminated.
size_t StringEnd(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    // The character after a backslash is skipped, so an escaped quote does not end the string.
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

// The string's content with its escapes decoded (\uXXXX within the basic plane, as UTF-8).
std::string Unescape(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    // A backslash with nothing after it is kept as an ordinary character.
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out.push_back(body[i]);
      continue;
    }
    const char e = body[++i];
    if (e == 'u') {
      unsigned code = 0;
      bool ok = true;
      for (size_t k = 1; k <= 4 && ok; ++k) {
        if (i + k >= body.size()) {
          ok = false;
          break;
        }
        const char h = body[i + k];
        code <<= 4;
        if (h >= '0' && h <= '9')
          code |= h - '0';
        else if (h >= 'a' && h <= 'f')
          code |= h - 'a' + 10;
        else if (h >= 'A' && h <= 'F')
          code |= h - 'A' + 10;
        else
          ok = false;
      }
      if (!ok) continue;
      i += 4;
      if (code < 0x80) {
        out.push_back(static_cast<char>(code));
      } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
      }
    } else {
      out.push_back(e);
    }
  }
  return out;
}

// Index just past the value that starts at `i`: a string, a bracketed structure (strings inside
// it respected; the text's end when it is cut short) or a plain word.
size_t ValueEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return StringEnd(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    for (size_t j = i; j < text.size(); ++j) {
      const char c = text[j];
      if (c == '"') {
        // Moves to the string's last character, and the loop steps past it. Brackets inside
        // strings therefore do not change the depth.
        j = StringEnd(text, j) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Both kinds of bracket share one depth count, and the value ends where it returns to
        // zero.
        if (--depth == 0) return j + 1;
      }
    }
    return text.size();
  }
  size_t j = i;
  while (j < text.size() && !std::strchr("\"&,;}] \t\r\n", text[j])) ++j;
  return j;
}

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

std::string ScanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A name: a JSON string, or a bare word at a boundary.
    size_t nameEnd;
    std::string name;
    if (text[i] == '"') {
      nameEnd = StringEnd(text, i);
      // Leaves out the closing quote when there is one. The first test covers a lone quote at the
      // end of the text, where the opening quote would be taken for the closing one and the length
      // would wrap below zero.
      const size_t bodyEnd = nameEnd > i + 1 && text[nameEnd - 1] == '"' ? nameEnd - 1 : nameEnd;
      // Decoded only for the test by IsSecretKey; the output gets the name as it was written.
      name = Unescape(text.substr(i + 1, bodyEnd - i - 1));
    } else if (IsWordChar(text[i]) && (i == 0 || !IsWordChar(text[i - 1]))) {
      // Starting only at a word's first character means the whole word is tested, not a tail of
      // it.
      nameEnd = i;
      while (nameEnd < text.size() && IsWordChar(text[nameEnd])) ++nameEnd;
      name = std::string(text.substr(i, nameEnd - i));
    } else {
      out.push_back(text[i++]);
      continue;
    }
    const size_t sep = SkipSpace(text, nameEnd);
    if (sep >= text.size() || (text[sep] != ':' && text[sep] != '=') || !IsSecretKey(name)) {
      out.append(text.substr(i, nameEnd - i));
      // Scanning resumes right after the name, so the value of an ordinary member is searched for
      // names in its turn, as in "a":{"pwd":"x"}.
      i = nameEnd;
      continue;
    }
    const size_t value = SkipSpace(text, sep + 1);
    out.append(text.substr(i, value - i));
    // A string or structure gets a quoted mask so that it still reads as a JSON string, and a
    // plain word gets a bare one: "pwd":"a" becomes "pwd":"***", and token=abc&x=1 becomes
    // token=***&x=1.
    const bool quoted =
        value < text.size() && (text[value] == '"' || text[value] == '{' || text[value] == '[');
    if (quoted)
      out.append("\"").append(kMask).append("\"");
    else
      out.append(kMask);
    // Continues after the value, so none of it is copied. i has passed at least the name and the
    // separator, so the loop moves on even when the value is empty.
    i = ValueEnd(text, value);
  }
  return out;
}

std::string MaskText(std::string_view text, int nesting) {
  const size_t first = SkipSpace(text, 0);
  if (first < text.size() && (text[first] == '{' || text[first] == '[')) {
    Json::Value root;
    if (platform::ParseJson(std::string(text), root)) {
      if (!MaskValue(root, nesting)) return std::string(text);
      std::string out = platform::ToCompactJsonLine(root);
      // Keeps the line feed that ended the input, since the text was built anew from the tree.
      if (!text.empty() && text.back() == '\n') out.push_back('\n');
      return out;
    }
  }
  return ScanText(text);
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  const std::string k = Normalise(key);
  static constexpr std::string_view kInside[] = {
      "passw",      "pwd",       "psw",       "token",      "secret",
      "credential", "signature", "accesskey", "privatekey", "apikey"};
  // These count only at the end of a name, because they are also parts of ordinary words:
  // "publicKey" matches and "keyboard" does not. The words in kInside match anywhere, so
  // "tokenCount" is masked too.
  static constexpr std::string_view kEnding[] = {"key",  "sign",          "sig",
                                                 "auth", "authorization", "pass"};
  for (std::string_view needle : kInside)
    if (k.find(needle) != std::string::npos) return true;
  for (std::string_view tail : kEnding)
    if (EndsWith(k, tail)) return true;
  return false;
}

std::string MaskSecrets(std::string_view text) { return MaskText(text, 0); }
