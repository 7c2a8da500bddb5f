#pragma once
// An in-process display backend: a list of screens kept in memory. Tests script it; sessions
// without an X server use it with creation switched off, so a create request fails at once
// instead of waiting for a display that can never come.

#include <mutex>

#include "platform/x11/display_backend.h"

namespace pivra::x11 {

class FakeDisplayBackend : public DisplayBackend, public std::enable_shared_from_this<FakeDisplayBackend> {
 public:
  // Starts with one 1920x1080 primary screen named "Built-in Display" (id 1).
  FakeDisplayBackend();

  std::optional<std::vector<OnlineDisplay>> onlineDisplays() override;
  VirtualDisplayPtr createVirtualDisplay(const VirtualDisplayConfig& config) override;
  std::optional<VirtualDisplayFailure> lastCreateFailure() const override;
  int sweepStaleVirtualDisplays() override;
  void setReconfigurationCallback(std::function<void()> callback) override;
  uint64_t layoutGeneration() override;
  bool isReal() const override { return real_; }

  // ---- scripting ----
  void addScreen(OnlineDisplay display);  // a real monitor plugged in
  void removeScreen(uint32_t id);
  void setCreateFails(bool fails);
  // Creates fail from now on, and say why.
  void setCreateFailure(VirtualDisplayFailure failure);
  void setListFails(bool fails);
  // While hidden, new virtual displays exist but are not listed yet (a slow window server).
  void setHideNewDisplays(bool hide);
  void setReal(bool real) { real_ = real; }
  // Spare outputs, used by creates before they fall back to monitors (default none, as Xvfb).
  void setSpareOutputs(int count);
  // A display of the list changes place (another client rearranged the screens).
  void moveScreen(uint32_t id, DisplayRect bounds);
  // Posts one reconfiguration report to the main queue, as the server would.
  void postReconfiguration();
  // Leaves a virtual display of a dead process in the list (swept by sweepStaleVirtualDisplays).
  void addStaleVirtualDisplay(const std::string& name);

  int createCount() const;  // successful creates
  int listReads() const;    // onlineDisplays() calls
  int removeCount() const;
  int reconfigurationReports() const;

 private:
  class Handle;
  void removeVirtual(uint32_t id);
  std::optional<DisplayRect> boundsOf(uint32_t id) const;

  mutable std::mutex mutex_;
  std::vector<OnlineDisplay> screens_;  // real ones and visible virtual ones
  std::vector<OnlineDisplay> hidden_;
  std::vector<uint32_t> stale_;
  std::function<void()> callback_;
  uint32_t nextId_ = 100;
  bool createFails_ = false;
  std::optional<VirtualDisplayFailure> failure_;      // told when creates fail
  std::optional<VirtualDisplayFailure> lastFailure_;  // of the latest create
  bool listFails_ = false;
  bool hideNew_ = false;
  bool real_ = true;
  int spareOutputs_ = 0;
  uint64_t generation_ = 0;
  int creates_ = 0;
  int removes_ = 0;
  int reports_ = 0;
  int listReads_ = 0;
};

}  // namespace pivra::x11
