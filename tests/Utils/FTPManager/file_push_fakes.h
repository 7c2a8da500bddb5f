/*
 * Keeps an ordered log of what a file push asks of its screen and plays the user's part in answer.
 * A call such as showInfo() adds a text line, and a call that brings a callback also stores it,
 * for the test to fire through answerPanel(), cancelApprovalWait() or clickSheetButton(). One
 * mutex guards the log, the stored callbacks and the sheet state, so the push and the test may run
 * on different threads. Stored callbacks run with the mutex released, since they may call back
 * into the view and lock it again.
 */
#pragma once
// A recording connected-screen view for the file push: every call becomes an effect line, and
// the open panel and the sheet's button are answered by the test.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Utils/FTPManager/FilePushPorts.h"

namespace pivra::ftp::testing {

class RecordingPushView : public FilePushView {
 public:
  // What the open panel answers; nothing: the user closes it.
  std::optional<std::string> pick;
  // Answer the panel at once (else the test calls answerPanel()).
  bool answerAtOnce = true;

  void hideLoading() override { add("hideLoading"); }
  void showApprovalWait(const std::string& titleKey, std::function<void(bool)> finished) override {
    add("approvalWait:" + titleKey);
    std::lock_guard<std::mutex> lock(m_);
    approvalFinished_ = std::move(finished);
  }
  // Ends the wait from the program's side: the stored callback gets false, where
  // cancelApprovalWait() gives it true.
  void hideApprovalWait() override {
    add("hideApprovalWait");
    std::function<void(bool)> f;
    {
      std::lock_guard<std::mutex> lock(m_);
      f = std::move(approvalFinished_);
    }
    if (f) f(false);
  }
  void showInfo(const std::string& key) override { add("toast:" + key); }
  void pickFile(const std::vector<std::string>& types, std::function<void(std::optional<std::string>)> picked) override {
    add("openPanel:" + std::to_string(types.size()));
    {
      std::lock_guard<std::mutex> lock(m_);
      types_ = types;
      // Copied, not moved: the parameter is still called below, and answerPanel() can fire the
      // stored copy later.
      picked_ = picked;
    }
    if (answerAtOnce) picked(pick);
  }
  void answerPanel(std::optional<std::string> path) {
    std::function<void(std::optional<std::string>)> f;
    {
      std::lock_guard<std::mutex> lock(m_);
      f = picked_;
    }
    if (f) f(std::move(path));
  }
  void showUploadSheet(const std::string& messageKey, const std::string& buttonKey,
                       std::function<void(int64_t)> ended) override {
    add("sheet:" + messageKey + "/" + buttonKey);
    std::lock_guard<std::mutex> lock(m_);
    sheetEnded_ = std::move(ended);
    sheetOpen_ = true;
  }
  // Texts go to a list of their own and leave no effect line, so progress updates don't disturb
  // checks on the order of effects.
  void setUploadSheetText(const std::string& text) override {
    std::lock_guard<std::mutex> lock(m_);
    sheetTexts_.push_back(text);
  }
  // Closing from the program's side does not run the sheet's callback; clickSheetButton() does.
  void closeUploadSheet() override {
    add("closeSheet");
    std::lock_guard<std::mutex> lock(m_);
    sheetOpen_ = false;
  }
  // The user clicks the approval-wait overlay's cancel, or the sheet's button.
  void cancelApprovalWait() {
    std::function<void(bool)> f;
    {
      std::lock_guard<std::mutex> lock(m_);
      f = std::move(approvalFinished_);
    }
    if (f) f(true);
  }
  void clickSheetButton(int64_t code = 1000) {
    std::function<void(int64_t)> f;
    {
      std::lock_guard<std::mutex> lock(m_);
      f = sheetEnded_;
      sheetOpen_ = false;
    }
    // Logged before the callback runs, so whatever the click sets off stands after it in the log.
    add("sheetButton");
    if (f) f(code);
  }

  std::vector<std::string> effects() const {
    std::lock_guard<std::mutex> lock(m_);
    return effects_;
  }
  bool has(const std::string& e) const {
    const auto v = effects();
    for (const auto& x : v) {
      if (x == e) return true;
    }
    return false;
  }
  size_t count(const std::string& e) const {
    size_t n = 0;
    // The comparison adds 1 for an equal line and 0 for another.
    for (const auto& x : effects()) n += x == e;
    return n;
  }
  std::vector<std::string> sheetTexts() const {
    std::lock_guard<std::mutex> lock(m_);
    return sheetTexts_;
  }
  std::vector<std::string> types() const {
    std::lock_guard<std::mutex> lock(m_);
    return types_;
  }
  bool sheetOpen() const {
    std::lock_guard<std::mutex> lock(m_);
    return sheetOpen_;
  }
  // Forgets the log and the sheet texts; stored callbacks, the panel's types and the sheet's open
  // state stay.
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    effects_.clear();
    sheetTexts_.clear();
  }

 private:
  // Takes the mutex itself, which is not recursive: call it before locking or after unlocking, or
  // the thread blocks on itself.
  void add(std::string e) {
    std::lock_guard<std::mutex> lock(m_);
    effects_.push_back(std::move(e));
  }
  mutable std::mutex m_;
  std::vector<std::string> effects_;
  std::vector<std::string> sheetTexts_;
  std::vector<std::string> types_;
  std::function<void(bool)> approvalFinished_;
  std::function<void(std::optional<std::string>)> picked_;
  std::function<void(int64_t)> sheetEnded_;
  bool sheetOpen_ = false;
};

}  // namespace pivra::ftp::testing
