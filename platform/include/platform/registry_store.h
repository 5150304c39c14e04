#pragma once
// The registry values the programs keep, as files: one folder per key (its path with '\' as
// '/') under a root folder, one file per value holding "dword:<decimal>". One file per value
// lets a crash handler remove a value with a single unlink.
#include <cstdint>
#include <optional>
#include <string>

namespace platform {
class RegistryStore {
 public:
  // `root`: the hive's folder, e.g. "<data folder>registry/HKCU".
  explicit RegistryStore(std::string root);
  // Creates the key when missing; false when the value cannot be written.
  bool SetDword(const std::string& key, const std::string& name, uint32_t value);
  std::optional<uint32_t> GetDword(const std::string& key, const std::string& name) const;
  // True when the value is gone afterwards (also when it never existed).
  bool DeleteValue(const std::string& key, const std::string& name);
  // The file that holds a value; "" when a key part or the name could leave the root.
  std::string ValuePath(const std::string& key, const std::string& name) const;

 private:
  std::string root_;
};
}  // namespace platform
