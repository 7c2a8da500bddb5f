#pragma once
// One of the computer's screens as the display engine, the casting screen and the connected
// screen name them. Lists of these come in screen order: the main screen first, a newly added
// virtual display normally last.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pivra {

struct ScreenModel {
  std::string name;        // the screen's name as the window server gives it
  uint32_t displayID = 0;  // the window server's id of the screen
};
using ScreenModelPtr = std::shared_ptr<ScreenModel>;
using ScreenList = std::vector<ScreenModelPtr>;
using ScreenListBlock = std::function<void(const ScreenList&)>;

}  // namespace pivra
