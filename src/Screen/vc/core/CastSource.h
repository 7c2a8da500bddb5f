#pragma once
// What a cast shows, kept as one record. The casting screen's controller owns it and writes it
// (the connected screen's hand-over, each source switch); the capture pipeline, the encoder
// set-up and the receiver's pointer read a snapshot of it per picture, per rebuild or per
// message. A source switch is one write, so no reader ever sees half of one.
//
// Every call may come from any thread; each is whole.

#include <cstdint>
#include <memory>
#include <mutex>

#include "Screen/vc/core/CastType.h"
#include "display/ScreenModel.h"

namespace pivra {

struct CastSource {
  CastType castType = CastTypeDesktop;
  ScreenList screens;        // first the main screen, last the extended screen
  bool isMainScreen = true;  // capture and pointer use the first screen; else the last
  int64_t windowId = 0;      // X11 window id for an application window

  bool isAppWindow() const { return isAppWindowCast(castType); }
  // The screen that is captured and that the pointer lands on; null when there is none.
  ScreenModelPtr capturedScreen() const;
};

class CastSourceRecord {
 public:
  CastSourceRecord() = default;
  explicit CastSourceRecord(CastSource source) : source_(std::move(source)) {}

  CastSource snapshot() const;
  CastType castType() const;
  // The whole source in one write.
  void set(CastSource source);
  // One field each, the rest kept (the hand-over's setters).
  void setCastType(CastType type);
  void setScreens(ScreenList screens);
  void setIsMainScreen(bool isMainScreen);
  void setWindowId(int64_t windowId);

 private:
  mutable std::mutex m_;
  CastSource source_;
};
using CastSourceRecordPtr = std::shared_ptr<CastSourceRecord>;

}  // namespace pivra
