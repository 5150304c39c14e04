/*
 * Stores 32-bit values as small text files, one per value, with the parts of a backslash-separated
 * key as nested directories under the root. Setting, reading and deleting all take their path from
 * ValuePath, whose empty result means a refused key or name.
 */
#include "platform/registry_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/folders.h"
#include "platform/stored_file.h"

namespace platform {
namespace {
// A key part or a value name is one plain component: never empty, ".", ".." or with a '/'.
bool PlainComponent(const std::string& part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
         part.find('\0') == std::string::npos;
}
}  // namespace

RegistryStore::RegistryStore(std::string root) : root_(std::move(root)) {
  if (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string RegistryStore::ValuePath(const std::string& key, const std::string& name) const {
  if (!PlainComponent(name)) return "";
  std::string path = root_;
  size_t start = 0;
  // With root "/r", key "A\B" and name "v" give "/r/A/B/v". The <= gives an empty key or a
  // trailing backslash one last empty part, which is refused.
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string::npos) end = key.size();
    std::string part = key.substr(start, end - start);
    if (!PlainComponent(part)) return "";
    path += "/" + part;
    start = end + 1;
  }
  return path + "/" + name;
}

bool RegistryStore::SetDword(const std::string& key, const std::string& name, uint32_t value) {
  std::string path = ValuePath(key, name);
  if (path.empty()) return false;
  if (!MakeDirs(path.substr(0, path.rfind('/')))) return false;
  return ReplaceFileContent(path, "dword:" + std::to_string(value) + "\n");
}

std::optional<uint32_t> RegistryStore::GetDword(const std::string& key,
                                                const std::string& name) const {
  std::string path = ValuePath(key, name);
  std::string content;
  if (path.empty() || !ReadFileContent(path, content)) return std::nullopt;
  if (content.rfind("dword:", 0) != 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(content.c_str() + 6, &end, 10);
  // Rejects a missing number, and values above 32 bits that a 64-bit unsigned long would still
  // hold.
  if (errno || end == content.c_str() + 6 || v > 0xFFFFFFFFul) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool RegistryStore::DeleteValue(const std::string& key, const std::string& name) {
  std::string path = ValuePath(key, name);
  if (path.empty()) return false;
  // A value that is already absent counts as deleted.
  return std::remove(path.c_str()) == 0 || errno == ENOENT;
}
}  // namespace platform
