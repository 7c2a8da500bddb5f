/*
 * Opens a new sd-bus connection on each call, which the caller owns and must release.
 */
#include "platform/workspace/session_bus_connect.h"

namespace pivra::workspace {

sd_bus* openSessionBus(const std::string& address, int* error) {
  sd_bus* bus = nullptr;
  int r;
  if (address.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (error) *error = r;
  if (r < 0) {
    // Null is accepted here, as when the open itself failed.
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace pivra::workspace
