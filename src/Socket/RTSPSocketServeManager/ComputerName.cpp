/*
 * Looks for a PRETTY_HOSTNAME value line by line and turns to gethostname() if the file cannot be
 * read or gives no non-empty value.
 */
#include "Socket/RTSPSocketServeManager/ComputerName.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <string_view>

namespace pivra {

namespace {

// machine-info is an environment-style file: KEY=VALUE, the value optionally quoted with
// backslash escapes.
std::string unquote(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char quote = v.front();
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // In double quotes a\$b becomes a$b; in single quotes the backslash stays.
      if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return std::string(v);
}

}  // namespace

std::string hostPrettyName(const std::filesystem::path& machineInfo) {
  std::ifstream in(machineInfo);
  std::string line;
  constexpr std::string_view key = "PRETTY_HOSTNAME=";
  while (in && std::getline(in, line)) {
    if (std::string_view(line).substr(0, key.size()) == key) {
      std::string value = unquote(std::string_view(line).substr(key.size()));
      // An empty value does not end the search, so a later line can still supply one.
      if (!value.empty()) return value;
    }
  }
  // Zero-filled and passed one byte short, so the name stays terminated even when cut off.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

}  // namespace pivra
