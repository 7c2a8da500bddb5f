/*
 * Test doubles that turn calls into lines of text and let a test play the other side by hand. A
 * test makes one Log and passes it by reference to the fakes, so calls to different fakes land in
 * one sequence and their order can be checked. The Log must outlive them, since they hold only the
 * reference. Handlers that the fakes store are public members for the test to call; the log's lock
 * does not cover them.
 */
#pragma once
// Fakes of what the connected screen drives: the session manager (it keeps the registered
// handlers), the overlays, the virtual-display bridge, the window picker and the casting
// screen. Each writes what it is asked into one log (thread-safe).
#include <atomic>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Screen/vc/connected/ConnectedPorts.h"
#include "views/core/ApprovalWaitOverlay.h"
#include "views/core/InvitationOverlay.h"
#include "views/core/InvitationPrompt.h"
#include "views/core/OverlayService.h"

namespace pivra::test::connected {

class Log {
 public:
  // Lines from several threads stand in the order in which the threads took the lock.
  void add(std::string s) {
    std::lock_guard g(m_);
    lines_.push_back(std::move(s));
  }
  // Returns a copy, so the caller can walk it while other threads go on adding.
  std::vector<std::string> all() const {
    std::lock_guard g(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard g(m_);
    lines_.clear();
  }
  // Matches whole lines, not prefixes: after showInfoMessage("Saved"), count("toast Saved") is 1
  // and count("toast") is 0.
  size_t count(const std::string& s) const {
    std::lock_guard g(m_);
    return size_t(std::count(lines_.begin(), lines_.end(), s));
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

class FakePort : public ConnectedSessionPort {
 public:
  explicit FakePort(Log& log) : log_(log) {}
  // The handler is stored before the line is logged, so a thread that has seen "reg beginReverse"
  // in the log finds the handler in place. A second registration replaces the first.
  void severChangeBeginReverse(Block b) override { beginReverse = std::move(b), log_.add("reg beginReverse"); }
  void severChangeDisConnectRTSP(Block b) override { disconnect = std::move(b), log_.add("reg disConnect"); }
  void severChangeBeginCast(Block b) override { beginCast = std::move(b), log_.add("reg beginCast"); }
  void onGetBeginCast(BoolBlock b) override { readyToCast = std::move(b), log_.add("reg readyToCast"); }
  void onGetModeratorControl(Block b) override { moderator = std::move(b), log_.add("reg moderatorControl"); }
  // Registering the ready handler drops the failed one, so a caller that wants both must register
  // ready first and failed after it.
  void severChangeModeratorControlReady(Block b) override { ready = std::move(b), failed = nullptr, log_.add("reg ready"); }
  void severChangeModeratorControlFailed(Block b) override { failed = std::move(b), log_.add("reg failed"); }
  void onGetReverseSetupFailed(Block b) override { reverseFailed = std::move(b), log_.add("reg reverseFailed"); }
  void sendBeginCast() override { log_.add("send beginCast"); }
  void beginCastReady() override { log_.add("send beginCastReady"); }
  // The reply block is dropped, so no answer to this request ever comes from the fake.
  void sendBeginReverse(BoolBlock) override { log_.add("send beginReverse"); }
  void sendEndAction() override { log_.add("send end"); }
  void sendCancelModeratorControl() override { log_.add("send cancel"); }
  void sendAgreeModeratorControl() override { log_.add("send agree"); }
  void sendNeedModeratorControl() override { log_.add("send need"); }
  void sendRefuseModeratorControl() override { log_.add("send refuse"); }
  void sendTimeoutModeratorControl() override { log_.add("send timeout"); }
  void sendDisConnectRTSP() override { log_.add("send disconnect"); }
  bool castUnderWay() override { return underWay; }
  // Atomic, so a test can flip it while another thread asks.
  std::atomic<bool> underWay{false};  // what castUnderWay() answers

  Block beginReverse, disconnect, beginCast, moderator, ready, failed, reverseFailed;
  BoolBlock readyToCast;

 private:
  Log& log_;
};

class FakeOverlays : public views::OverlayService {
 public:
  explicit FakeOverlays(Log& log) : log_(log) {}
  void showLoading(views::LoadingFinishBlock b) override { loadingBlock = std::move(b), log_.add("loading show"); }
  // Leaves loadingBlock stored and uncalled; a test that wants the finish must call it itself.
  void hideLoading() override { log_.add("loading hide"); }
  // Error and info messages get the same "toast " prefix, so the log does not tell them apart.
  void showErrorMessage(const std::string& t) override { log_.add("toast " + t); }
  void showInfoMessage(const std::string& t) override { log_.add("toast " + t); }
  views::LoadingFinishBlock loadingBlock;

 private:
  Log& log_;
};

class FakeApproval : public views::ApprovalWaitOverlay {
 public:
  explicit FakeApproval(Log& log) : log_(log) {}
  void show(views::AuthorFinishBlock b) override { block = std::move(b), log_.add("approval show"); }
  void setTitle(const std::string& t) override { log_.add("approval title " + t); }
  // Hiding ends the wait with false, after its own line is logged, so anything the block logs
  // comes later. Before the first show there is no block and only the line is written.
  void hide() override {
    log_.add("approval hide");
    if (block) block(false);
  }
  views::AuthorFinishBlock block;

 private:
  Log& log_;
};

// The invitation overlay over the real prompt (its 10 s on the dispatch clock): logs what the
// screen asks and what the prompt presents.
class PromptInvitation : public views::InvitationOverlay {
 public:
  // The hooks capture this object, so it must still exist whenever the prompt presents or
  // dismisses.
  explicit PromptInvitation(Log& log) : log_(log) {
    views::InvitationPrompt::ViewHooks hooks;
    hooks.present = [this] { log_.add("invitation present"); };
    hooks.dismiss = [this] { log_.add("invitation dismiss"); };
    prompt = views::InvitationPrompt::create(std::move(hooks));
  }
  // As the widget's: from any thread, the work on the main queue in call order.
  void show(const std::string& name, views::InvitationFinishBlock b) override {
    log_.add("invitation show '" + name + "'");
    // The task holds its own reference to the prompt, not to this object. The "invitation show"
    // line is written at the call, while "invitation present" can only follow once the main queue
    // runs.
    dispatch::mainQueue()->async([p = prompt, b = std::move(b)]() mutable { p->show(std::move(b)); });
  }
  void hide() override {
    log_.add("invitation hide");
    dispatch::mainQueue()->async([p = prompt] { p->hide(); });
  }
  std::shared_ptr<views::InvitationPrompt> prompt;

 private:
  Log& log_;
};

// Answers a create at once with `screens`, or fails it when `fail` is set.
class FakeDisplays : public ConnectedVirtualDisplay {
 public:
  explicit FakeDisplays(Log& log) : log_(log) {}
  // The size is ignored and the answer comes before this returns, so set `screens` and `fail`
  // beforehand. With `fail` set, `ready` is not called even if `failed` is empty.
  void createXXWithSize(double, double, ScreenListBlock ready, std::function<void()> failed,
                        bool noticeTellsNews) override {
    log_.add(noticeTellsNews ? "display create (the notice tells)" : "display create");
    if (fail) {
      if (failed) failed();
    } else if (ready) {
      ready(screens);
    }
  }
  // The block is never called and `screens` stays as it was.
  void deleteDisplayWithBlock(ScreenListBlock) override { log_.add("display delete"); }
  bool extendedScreenIsMonitorOnly() override { return monitorOnly; }
  ScreenList screens;
  bool fail = false;
  bool monitorOnly = false;

 private:
  Log& log_;
};

class FakePicker : public ConnectedWindowPicker {
 public:
  explicit FakePicker(Log& log) : log_(log) {}
  // Coordinates are cut toward zero: a rect of 10.9, 20, 300, 200.5 logs "picker 10,20,300,200".
  // Nothing is picked until the test calls `picked`.
  void getAppWindow(const views::Rect& f, std::function<void(const views::AppWindowInfo&)> p) override {
    log_.add("picker " + std::to_string(int(f.x)) + "," + std::to_string(int(f.y)) + "," + std::to_string(int(f.width)) +
             "," + std::to_string(int(f.height)));
    picked = std::move(p);
  }
  std::function<void(const views::AppWindowInfo&)> picked;

 private:
  Log& log_;
};

class FakeCastScreen : public ConnectedCastScreen {
 public:
  explicit FakeCastScreen(Log& log) : log_(log) {}
  // Only the number of screens is logged, not which ones: type 1 on the main screen with window 0
  // and two screens gives "push type 1 main window 0 screens 2".
  void pushCastScreen(const CastSource& source, std::function<void()> stop) override {
    log_.add("push type " + std::to_string(source.castType) + (source.isMainScreen ? " main" : " last") + " window " +
             std::to_string(source.windowId) + " screens " + std::to_string(source.screens.size()));
    stopScreen = std::move(stop);
  }
  std::function<void()> stopScreen;

 private:
  Log& log_;
};

}  // namespace pivra::test::connected
