#pragma once
// A connection of our own to the session bus, for the layers that speak to desktop services.
#include <systemd/sd-bus.h>

#include <string>

namespace pivra::workspace {

// The bus at `address` (a D-Bus address; empty: the user's session bus), started as a client,
// or null (with sd-bus's negative error in *error when given).
sd_bus* openSessionBus(const std::string& address, int* error = nullptr);

}  // namespace pivra::workspace
