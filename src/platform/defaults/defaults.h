#pragma once
// Typed settings stored as JSON: the user defaults and the application-group defaults.
// Every write goes to a temporary file, is fsync'ed and renamed over the old one, so a crash
// never leaves a half-written file. A file that does not parse, or holds a value nested deeper
// than a small limit, is renamed aside (".corrupt-N") and logged, never silently overwritten.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace pivra::defaults {

using Data = std::vector<uint8_t>;
using StringArray = std::vector<std::string>;
using Value = std::variant<std::string, bool, int64_t, double, Data, StringArray>;

class Defaults {
 public:
  // $XDG_CONFIG_HOME/pivracast/defaults.json (~/.config when unset).
  static Defaults& standard();
  // $XDG_CONFIG_HOME/pivracast/group-<groupId>.json, mode 0600. The group id is the setting
  // "applicationGroupId" of the standard defaults ("group.com.pivra.cast" when unset).
  static Defaults& group();

  // fileMode applies to the file (and 0700 to a folder this creates).
  explicit Defaults(std::filesystem::path file, unsigned fileMode = 0600);
  ~Defaults();

  std::optional<Value> objectForKey(const std::string& key) const;
  bool hasKey(const std::string& key) const;
  // Missing or of another type: nullopt / false / 0 / 0.0 (numbers convert between kinds).
  std::optional<std::string> stringForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  int64_t integerForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  std::optional<Data> dataForKey(const std::string& key) const;
  std::optional<StringArray> stringArrayForKey(const std::string& key) const;

  // Each setter writes the file at once (the store is small).
  void setObject(const std::string& key, Value value);
  void setString(const std::string& key, std::string value) { setObject(key, std::move(value)); }
  void setBool(const std::string& key, bool value) { setObject(key, value); }
  void setInteger(const std::string& key, int64_t value) { setObject(key, value); }
  void setDouble(const std::string& key, double value) { setObject(key, value); }
  void setData(const std::string& key, Data value) { setObject(key, std::move(value)); }
  void setStringArray(const std::string& key, StringArray value) { setObject(key, std::move(value)); }
  void removeObjectForKey(const std::string& key);
  // Writes the file if anything is unsaved; true when the file on disk is current.
  bool synchronize();
  // Re-reads the file (tests; another process wrote it).
  void reload();
  const std::filesystem::path& path() const;

  // Tests point the shared stores at a folder of their own; null path restores the default.
  static void setConfigDirForTesting(std::optional<std::filesystem::path> dir);

 private:
  // Points a shared store at another file (test folders, a changed group id).
  void retarget(const std::filesystem::path& file);
  static std::filesystem::path groupPath(const std::string& groupId);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pivra::defaults
