#pragma once
// Shared pieces of the display engine tests: a scratch defaults folder, the fake backend as the
// process's backend, and a recording stand-in for the engine's status item and alert.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display/EngineUi.h"
#include "platform/defaults/defaults.h"

namespace pivra::test {

struct RecordingUiState {
  int installs = 0;
  bool visible = false;
  int menuClears = 0;
  std::vector<std::string> alerts;
  std::vector<std::string> infos;  // the informative text of each alert
  bool shown = false;
  std::function<void()> dismissed;

  void dismiss() {
    shown = false;
    auto d = std::move(dismissed);
    dismissed = nullptr;
    if (d) d();
  }
};

class RecordingUi : public display::EngineUi {
 public:
  explicit RecordingUi(std::shared_ptr<RecordingUiState> s) : s_(std::move(s)) {}
  void installStatusItem(bool visible) override {
    ++s_->installs;
    s_->visible = visible;
  }
  void removeAllMenuItems() override { ++s_->menuClears; }
  void showAlert(const std::string& message, const std::string& info, std::function<void()> dismissed) override {
    s_->alerts.push_back(message);
    s_->infos.push_back(info);
    s_->shown = true;
    s_->dismissed = std::move(dismissed);
  }
  bool isAlertShown() const override { return s_->shown; }

 private:
  std::shared_ptr<RecordingUiState> s_;
};

// A fresh, empty defaults folder for the life of the object.
class ScratchDefaults {
 public:
  ScratchDefaults() {
    char tmpl[] = "/tmp/pivra-display-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    defaults::Defaults::setConfigDirForTesting(dir_);
  }
  ~ScratchDefaults() {
    defaults::Defaults::setConfigDirForTesting(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  defaults::Defaults& prefs() { return defaults::Defaults::standard(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace pivra::test
