#pragma once
// Points the user and group defaults at a fresh folder for the life of the object, so a test
// never reads or writes the user's own settings.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/defaults/defaults.h"

namespace pivra::test {

class ScratchConfig {
 public:
  ScratchConfig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pivra-protocol-XXXXXX").string();
    if (char* d = mkdtemp(tmpl.data())) dir_ = d;
    defaults::Defaults::setConfigDirForTesting(dir_);
  }
  ~ScratchConfig() {
    defaults::Defaults::setConfigDirForTesting(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace pivra::test
