#pragma once
// The program itself on the test's X server, for tests that drive it as a user would: started
// with settings and logs in a scratch folder of its own and no sound server or session bus of
// the machine's, its home window found and the permission window in front of it closed. What
// the window shows is read back from the X server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QColor>
#include <QDir>
#include <QImage>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "home/x11_driver.h"
#include "support/child_process.h"

namespace pivra::test {

// The text of every file below `dir` (the program's rolling logs under its XDG_STATE_HOME).
inline std::string logFilesUnder(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

struct PivracastAppOptions {
  // More of the program's environment (NAME=value).
  std::vector<std::string> env;
  // Its runtime folder ($XDG_RUNTIME_DIR, where a second start finds the running one); empty:
  // one of its own, so programs of tests that run at once never meet.
  std::filesystem::path runtimeDir;
  // Writes settings into the program's settings file before it starts.
  std::function<void(const std::filesystem::path& settingsFile)> settings;
  // Keeps everything the program writes to its stdout and stderr (terminalOutput()).
  bool captureTerminal = false;
  // The folder of its state, settings and runtime folders; empty: a fresh one, removed with this
  // object. A given one stays, so that a later start finds the settings and logs of this one.
  std::filesystem::path folder;
  // The program to start; empty: the build's own (PIVRACAST_BINARY).
  std::string binary;
  // Whether a permission window is to be waited for and closed (false: every permission is
  // there, as with a sound server in the environment).
  bool permissionWindow = true;
};

class PivracastApp {
 public:
  static constexpr int kWidth = 691, kHeight = 520;

  // `env`: more of the program's environment (NAME=value). With `captureTerminal` everything the
  // program writes to its stdout and stderr is kept (terminalOutput()).
  PivracastApp(X11Driver& x, std::vector<std::string> env = {}, bool captureTerminal = false)
      : PivracastApp(x, withEnv(std::move(env), captureTerminal)) {}
  PivracastApp(X11Driver& x, PivracastAppOptions options) : x_(x) {
    using namespace std::chrono_literals;
    static int runs = 0;
    ownFolder_ = options.folder.empty();
    dir_ = ownFolder_ ? std::filesystem::temp_directory_path() /
                            ("pivra-app-" + std::to_string(::getpid()) + "-" + std::to_string(++runs))
                      : options.folder;
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(dir_ / "config");
    runtimeDir_ = options.runtimeDir.empty() ? dir_ / "run" : options.runtimeDir;
    std::filesystem::create_directories(runtimeDir_);
    std::filesystem::permissions(runtimeDir_, std::filesystem::perms::owner_all);
    if (options.settings) options.settings(settingsFile());
    env_ = {"QT_QPA_PLATFORM=xcb", "XDG_STATE_HOME=" + (dir_ / "state").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(), "XDG_RUNTIME_DIR=" + runtimeDir_.string(),
            "PULSE_SERVER=unix:/nonexistent/pivra-pulse", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/pivra-bus"};
    env_.insert(env_.end(), options.env.begin(), options.env.end());
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{options.binary.empty() ? PIVRACAST_BINARY : options.binary},
                                          env_, options.captureTerminal);
    pid_ = app_->pid();
    // Read as it comes, so a full pipe never holds the program up.
    if (options.captureTerminal)
      reader_ = std::thread([this, child = app_.get()] {
        for (;;) {
          if (auto line = child->readLine(std::chrono::milliseconds(200))) {
            std::lock_guard lock(terminalMutex_);
            terminal_ += *line + "\n";
          } else if (ended_) {
            break;
          }
        }
      });
    std::optional<TopWindow> found;
    if (!waitFor([&] {
          found = x_.find(pid_, [](auto& w) { return w.name == "Pivra Cast" && w.width == kWidth && w.height == kHeight; });
          return found.has_value();
        }))
      return;
    main_ = *found;
    // The permission window (the microphone is missing here) lies in front: close it.
    if (options.permissionWindow && waitFor([&] { return permissionWindow().has_value(); }, 20s)) {
      x_.closeWindow(permissionWindow()->id);
      if (!waitFor([&] { return !permissionWindow().has_value(); })) return;
    }
    started_ = true;
  }
  ~PivracastApp() {
    stop();
    std::error_code ec;
    if (ownFolder_) std::filesystem::remove_all(dir_, ec);
  }
  PivracastApp(const PivracastApp&) = delete;
  PivracastApp& operator=(const PivracastApp&) = delete;

  // The home window is up and in front.
  bool started() const { return started_; }
  int pid() const { return pid_; }
  // The home window as it was found at the start.
  const TopWindow& mainWindow() const { return main_; }
  // The environment the program was started with (a second start takes the same).
  const std::vector<std::string>& environment() const { return env_; }
  const std::filesystem::path& runtimeDir() const { return runtimeDir_; }
  std::filesystem::path settingsFile() const { return dir_ / "config" / "pivracast" / "defaults.json"; }
  // Whether the program is still running; its exit status once it ended by itself.
  bool running() const { return app_ && app_->running(); }
  // Quits the program as the system would (its log is then complete); its exit status.
  int stop() {
    if (!app_) return exitStatus_;
    exitStatus_ = app_->stop(std::chrono::seconds(10));
    if (reader_.joinable()) {
      ended_ = true;
      reader_.join();
    }
    app_.reset();
    return exitStatus_;
  }
  // What the program wrote to the terminal (with captureTerminal; complete once it stopped).
  std::string terminalOutput() {
    std::lock_guard lock(terminalMutex_);
    return terminal_;
  }

  static PivracastAppOptions withEnv(std::vector<std::string> env, bool captureTerminal = false) {
    PivracastAppOptions o;
    o.env = std::move(env);
    o.captureTerminal = captureTerminal;
    return o;
  }
  std::optional<TopWindow> permissionWindow() {
    return x_.find(pid_, [](auto& w) { return w.width == 632 && w.height == 477; });
  }
  // Any other window of the program (an alert).
  std::optional<TopWindow> otherWindow() {
    return x_.find(pid_, [](auto& w) {
      return !(w.width == kWidth && w.height == kHeight) && !(w.width == 632 && w.height == 477) && w.width > 100;
    });
  }
  QImage grab() { return x_.grab(main_); }
  QColor pixel(int px, int py) {
    const QImage shot = grab();
    return shot.isNull() ? QColor() : shot.pixelColor(px, py);
  }
  // A click at a point of the home window.
  void clickAt(int px, int py) { x_.click(main_.x + px, main_.y + py); }
  void screenshot(const char* name) {
    QDir().mkpath(ARTIFACT_DIR);
    EXPECT_TRUE(grab().save(QString("%1/%2.png").arg(ARTIFACT_DIR, name)));
  }
  // Everything the program logged to its rolling files (complete once it stopped).
  std::string log() const { return logFilesUnder(dir_ / "state"); }

 private:
  X11Driver& x_;
  std::filesystem::path dir_;
  bool ownFolder_ = true;
  std::filesystem::path runtimeDir_;
  std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> app_;
  std::thread reader_;
  std::atomic<bool> ended_{false};
  std::mutex terminalMutex_;
  std::string terminal_;
  int pid_ = 0;
  TopWindow main_;
  bool started_ = false;
  int exitStatus_ = 0;
};

inline bool near(QColor c, int r, int g, int b, int tolerance = 6) {
  return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance && std::abs(c.blue() - b) <= tolerance;
}

}  // namespace pivra::test
