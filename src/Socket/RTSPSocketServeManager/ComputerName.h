#pragma once
// The computer's name as the system shows it: the pretty host name of systemd's machine-info
// file when set, else the host name.

#include <filesystem>
#include <string>

namespace pivra {

std::string hostPrettyName(const std::filesystem::path& machineInfo = "/etc/machine-info");

}  // namespace pivra
