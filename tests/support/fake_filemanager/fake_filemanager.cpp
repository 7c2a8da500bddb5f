// A file manager of our own for tests: it owns "org.freedesktop.FileManager1" on the bus it is
// given and serves the interface's three methods at /org/freedesktop/FileManager1:
//   ShowFolders(as uris, s startupId), ShowItems(as uris, s startupId),
//   ShowItemProperties(as uris, s startupId)
// Each call is answered at once and printed on a line of its own: the method, then each URI,
// separated by one blank ("ShowFolders file:///tmp/x"). Prints "ready" once it owns the name.
//
// Usage: fake_filemanager --address BUS
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int onCall(sd_bus_message* m, void*, sd_bus_error*) {
  std::string line = sd_bus_message_get_member(m);
  char** uris = nullptr;
  const char* startup = nullptr;
  if (sd_bus_message_read_strv(m, &uris) < 0 || sd_bus_message_read(m, "s", &startup) < 0) {
    return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.InvalidArgs", "expected (as, s)");
  }
  for (char** u = uris; u && *u; ++u) {
    line += ' ';
    line += *u;
    free(*u);
  }
  free(uris);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowFolders", "ass", "", onCall, 0),
    SD_BUS_METHOD("ShowItems", "ass", "", onCall, 0),
    SD_BUS_METHOD("ShowItemProperties", "ass", "", onCall, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  const char* address = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--address") == 0) address = argv[i + 1];
  if (!address) return 2;
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", kVtable,
                                 nullptr);
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.FileManager1", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake_filemanager: %s\n", std::strerror(-r));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
