// Showing a folder in the desktop's file viewer: the FileManager1 interface that file managers
// (Nautilus, Dolphin, Nemo, Caja, Thunar...) serve on the session bus, else xdg-open.
#include <systemd/sd-bus.h>

#include <cstdint>

#include "platform/log/log.h"
#include "platform/text/text.h"
#include "platform/workspace/session_bus_connect.h"
#include "platform/workspace/workspace.h"

namespace pivra::workspace {

namespace {

// In microseconds, so ten seconds.
constexpr uint64_t kCallTimeoutUsec = 10'000'000;  // D-Bus activation of a file manager

// True only when ShowFolders was answered without an error. Each step runs only while r is not
// negative, so the first failure skips the rest and r still holds its code at the cleanup.
bool askFileManager(const std::filesystem::path& folder, const std::string& busAddress) {
  sd_bus* bus = openSessionBus(busAddress);
  if (!bus) {
    LOG_INFO("no session bus: the folder goes to xdg-open");
    return false;
  }
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  const std::string uri = fileURI(folder);
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         "org.freedesktop.FileManager1", "ShowFolders");
  // sd-bus finds the end of a string array by its null entry.
  const char* uris[] = {uri.c_str(), nullptr};
  if (r >= 0) r = sd_bus_message_append_strv(call, const_cast<char**>(uris));
  if (r >= 0) r = sd_bus_message_append(call, "s", "");
  if (r >= 0) r = sd_bus_call(bus, call, 0, &error, &reply);
  if (r < 0) {
    LOG_INFO("no file manager on the session bus ({}): the folder goes to xdg-open",
             error.name ? error.name : std::to_string(r));
  }
  // The frees below accept null and an unset error, so a call that failed early takes the same way
  // out.
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

}  // namespace

std::string fileURI(const std::filesystem::path& path) { return "file://" + text::percentEncodePath(path.string()); }

ShownBy showFolderInFileViewer(const std::filesystem::path& folder, const std::string& busAddress) {
  const std::filesystem::path absolute = folder.is_absolute() ? folder : std::filesystem::absolute(folder);
  if (askFileManager(absolute, busAddress)) {
    LOG_INFO("folder shown by the file manager");
    return ShownBy::FileManager1;
  }
  // XdgOpen says that xdg-open was started, not that it showed the folder.
  return openFile(absolute) ? ShownBy::XdgOpen : ShownBy::Nothing;
}

}  // namespace pivra::workspace
