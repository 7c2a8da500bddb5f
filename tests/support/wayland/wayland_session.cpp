/*
 * Drives a running GNOME Wayland session for tests and reports on it. CompositorInput ties
 * Mutter's remote-desktop and screen-cast sessions together, so one object both sends input and
 * takes pictures of the monitor. The dialog helpers work in a circle: take a picture, find the
 * light box in it, click at offsets from that box, then take pictures until the box is gone.
 * enterWaylandSession sets the variables Wayland and D-Bus clients read, so it must run before
 * anything that should connect to that session. The rest starts the picture client, follows
 * PipeWire links, collects logs and writes PNGs.
 */
#include "support/wayland/wayland_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/wayland/mutter_display_config.h"
#include "support/wayland/test_picture.h"

namespace pivra::test::wayland {

namespace pw = pivra::wayland;
using namespace std::chrono_literals;

namespace {
constexpr const char* kRdName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
// 0x110 is 272, the Linux input code of the left button, so a click shows up as "button 272" in
// the test client's lines.
constexpr int kBtnLeft = 0x110;
}  // namespace

// All three variables are checked before the first setenv, so a false result leaves the
// environment as it was. An empty variable counts as a missing one.
bool enterWaylandSession() {
  const char* runtime = std::getenv("PIVRA_WAYLAND_RUNTIME_DIR");
  const char* display = std::getenv("PIVRA_WAYLAND_DISPLAY");
  const char* bus = std::getenv("PIVRA_WAYLAND_BUS");
  if (!runtime || !display || !bus || !*runtime || !*display || !*bus) return false;
  ::setenv("XDG_RUNTIME_DIR", runtime, 1);
  ::setenv("WAYLAND_DISPLAY", display, 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus, 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  return true;
}

// ---- compositor input ------------------------------------------------------------------------

std::unique_ptr<CompositorInput> CompositorInput::open() {
  // The order matters: the remote-desktop session exists first, the cast is bound to its id, the
  // monitor is added, and only then does Start run both. An early return destroys the half-built
  // object, and the destructor ends what had begun.
  auto self = std::make_unique<CompositorInput>();
  self->bus_ = pw::SessionBus::open();
  if (!self->bus_) return nullptr;
  auto monitors = pw::mutterLogicalMonitors(*self->bus_);
  if (!monitors || monitors->empty()) return nullptr;
  // The first logical monitor is the one recorded, and its size is what monitorWidth and
  // monitorHeight report.
  const pw::LogicalMonitor& main = monitors->front();
  self->width_ = main.width;
  self->height_ = main.height;
  auto rd = self->bus_->call(kRdName, kRdPath, "org.gnome.Mutter.RemoteDesktop", "CreateSession");
  if (!rd.ok || rd.values.empty()) return nullptr;
  self->rdPath_ = rd.values[0].string().value_or("");
  // The id joins the cast to this remote-desktop session. Absolute pointer moves name a stream of
  // the joined cast, so without it moveTo would have no stream to refer to.
  const std::string id = self->bus_->property(kRdName, self->rdPath_, kRdSession, "SessionId").string().value_or("");
  self->cast_ = pw::MutterScreenCastSession::create(self->bus_, id, /*disableAnimations=*/true);
  if (!self->cast_ || !self->cast_->recordMonitor(main.connector, pw::kMutterCursorHidden)) return nullptr;
  if (!self->bus_->call(kRdName, self->rdPath_, kRdSession, "Start").ok) return nullptr;
  // The node id read below is needed to connect to PipeWire, so the stream can't be opened before
  // the node is known.
  if (!self->cast_->waitForNode(30s)) return nullptr;
  const auto info = self->cast_->stream();
  self->streamPath_ = info.path;
  self->stream_ = pw::PipewireStream::connect({.nodeId = info.nodeId, .name = "pivra-test-screenshot"});
  if (!self->stream_) return nullptr;
  // Starts the clock for describe(), which counts from here until a first picture is taken.
  self->seenAt_ = std::chrono::steady_clock::now();
  return self;
}

CompositorInput::~CompositorInput() {
  // The reader goes first, while its source still exists; then the remote-desktop session is
  // stopped and the cast released. rdPath_ is empty when open() failed before a session was made,
  // and then there is nothing to stop.
  stream_.reset();
  if (bus_ && !rdPath_.empty()) bus_->call(kRdName, rdPath_, kRdSession, "Stop");
  cast_.reset();
}

bool CompositorInput::moveTo(double x, double y) {
  // x and y are positions within the recorded stream, which is why its path goes along. True means
  // the call was accepted, not that a client has already seen the motion.
  return bus_->call(kRdName, rdPath_, kRdSession, "NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
               return sd_bus_message_append(m, "sdd", streamPath_.c_str(), x, y);
             }).ok;
}

bool CompositorInput::click(double x, double y) {
  if (!moveTo(x, y)) return false;
  std::this_thread::sleep_for(150ms);  // the compositor picks the surface under the pointer first
  // 1 presses and 0 releases, with 30 ms after each so the two don't fall together. A failed press
  // ends the click without a release.
  for (int state : {1, 0}) {
    auto r = bus_->call(kRdName, rdPath_, kRdSession, "NotifyPointerButton",
                        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", kBtnLeft, state); });
    if (!r.ok) return false;
    std::this_thread::sleep_for(30ms);
  }
  return true;
}

bool CompositorInput::key(uint32_t keysym, bool pressed) {
  // A D-Bus boolean ("b") is passed to sd-bus as an int, hence 1 or 0 rather than the bool itself.
  const bool ok = bus_->call(kRdName, rdPath_, kRdSession, "NotifyKeyboardKeysym", [&](sd_bus_message* m) {
                    return sd_bus_message_append(m, "ub", keysym, pressed ? 1 : 0);
                  }).ok;
  // The pause follows each press and each release, so typing ten characters takes at least 300 ms.
  std::this_thread::sleep_for(15ms);
  return ok;
}

// Stops at the first character outside 0x20 to 0x7e or the first failed call; what came before it
// has already been typed.
bool CompositorInput::type(const std::string& text, bool thenReturn) {
  // Printable ASCII keysyms are the characters themselves; the compositor adds Shift.
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e || !key(c, true) || !key(c, false)) return false;
  // 0xff0d is the Return keysym. An empty text with thenReturn set sends Return alone.
  return !thenReturn || (key(0xff0d, true) && key(0xff0d, false));
}

bool CompositorInput::chord(const std::vector<uint32_t>& keysyms) {
  bool ok = true;
  // key() stands before "&& ok" so that it runs even after a failure. The other way round, one
  // failed call would skip the later ones, releases included, and leave keys held down.
  for (uint32_t k : keysyms) ok = key(k, true) && ok;
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) ok = key(*it, false) && ok;
  return ok;
}

std::optional<pw::StreamFrame> CompositorInput::screenshot(std::chrono::milliseconds timeout) {
  // Asks for a picture newer than seen_, so on a screen where nothing changes this can run into
  // the timeout; current() suits that case.
  return newest(seen_, timeout);
}

std::optional<pw::StreamFrame> CompositorInput::current(std::chrono::milliseconds timeout) { return newest(0, timeout); }

std::optional<pw::StreamFrame> CompositorInput::newest(uint64_t after, std::chrono::milliseconds timeout) {
  if (!stream_->waitForFrame(after, timeout)) return std::nullopt;
  pw::StreamFrame f;
  if (!stream_->copyNewestFrame(f)) return std::nullopt;
  // The time moves only when the picture number does, so reading the same picture again with
  // current() doesn't hide a stalled stream. The comparison has to come before seen_ is
  // overwritten. Both screenshot() and current() advance seen_.
  if (f.sequence != seen_) seenAt_ = std::chrono::steady_clock::now();
  seen_ = f.sequence;
  return f;
}

std::string CompositorInput::describe() const {
  const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - seenAt_);
  std::ostringstream out;
  out << "the compositor's picture stream " << (stream_->failed() ? "FAILED" : "runs") << ": picture "
      << stream_->frameSequence() << " is the newest; ";
  // 0 stands for "none taken yet". Otherwise the two numbers can be compared: newest 40 with 37
  // taken means pictures came that the test never fetched.
  if (seen_ == 0)
    out << "none was taken, " << quiet.count() << " ms since the stream opened";
  else
    out << "picture " << seen_ << " was the newest taken, " << quiet.count() << " ms ago";
  return out.str();
}

// ---- the PipeWire graph ------------------------------------------------------------------------

std::optional<uint32_t> screenCastSourceOf(int pid) {
  // Follows the graph in three steps: process to client, client to node, node to link. For
  // example, pid 4242 owns client 51, client 51 owns node 60, and a link from 45 into 60 makes the
  // answer 45.
  ChildProcess dump({"pw-dump"});
  std::string text;
  while (auto line = dump.readLine(std::chrono::seconds(10))) text += *line + "\n";
  if (dump.stop() != 0) return std::nullopt;
  // With exceptions turned off, broken JSON gives a discarded value, which is not an array and so
  // ends at the next check.
  const auto all = nlohmann::json::parse(text, nullptr, false);
  if (!all.is_array()) return std::nullopt;
  // A missing "info" or "props" becomes an empty object, so objects without them simply don't
  // match.
  auto props = [](const nlohmann::json& o) { return o.value("info", nlohmann::json::object()).value("props", nlohmann::json::object()); };
  // Ids are accepted as JSON integers or as text, so 84 and "84" compare equal; other types give
  // none.
  auto number = [](const nlohmann::json& v) -> std::optional<int64_t> {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) return std::strtoll(v.get<std::string>().c_str(), nullptr, 10);
    return std::nullopt;
  };
  // The process's clients (the properties its library sends), their nodes, and the links into them.
  std::vector<int64_t> clients, nodes;
  for (const auto& o : all)
    if (o.value("type", "") == "PipeWire:Interface:Client" && number(props(o).value("application.process.id", nlohmann::json())) == pid)
      clients.push_back(o.value("id", int64_t(-1)));
  for (const auto& o : all) {
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto client = number(props(o).value("client.id", nlohmann::json()));
    if (client && std::count(clients.begin(), clients.end(), *client)) nodes.push_back(o.value("id", int64_t(-1)));
  }
  // The first link whose input is one of the process's nodes decides; its output side is the
  // source that feeds the stream.
  for (const auto& o : all) {
    if (o.value("type", "") != "PipeWire:Interface:Link") continue;
    const auto info = o.value("info", nlohmann::json::object());
    const auto in = number(info.value("input-node-id", nlohmann::json()));
    const auto out = number(info.value("output-node-id", nlohmann::json()));
    if (in && out && std::count(nodes.begin(), nodes.end(), *in)) return uint32_t(*out);
  }
  return std::nullopt;
}

bool destroyPipewireObject(uint32_t id) {
  // Whatever pw-cli prints goes to the test's own output, and its exit status decides the result.
  ChildProcess cli({"pw-cli", "destroy", std::to_string(id)}, {}, true);
  while (auto line = cli.readLine(std::chrono::seconds(10))) std::printf("pw-cli: %s\n", line->c_str());
  return cli.stop() == 0;
}

std::string sessionReport(const CompositorInput* input, int lines) {
  std::ostringstream out;
  out << "---- the Wayland session ----\n";
  if (input) out << input->describe() << "\n";
  const char* runtime = std::getenv("PIVRA_WAYLAND_RUNTIME_DIR");
  if (!runtime || !*runtime) return out.str();
  // scripts/test-peers.sh keeps each process's log beside the session's runtime folder.
  const std::filesystem::path dir = std::filesystem::path(runtime).parent_path();
  // With the error code, a folder that can't be opened gives an empty list instead of an
  // exception, so the report still comes out.
  std::error_code ec;
  std::vector<std::filesystem::path> logs;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".log") logs.push_back(e.path());
  // Directory order is unspecified; sorting keeps the reports of different runs comparable.
  std::sort(logs.begin(), logs.end());
  for (const auto& log : logs) {
    std::ifstream in(log);
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
      tail.push_back(std::move(line));
      if (int(tail.size()) > lines) tail.pop_front();
    }
    out << "-- the end of " << log.filename().string() << ":\n";
    for (const auto& line : tail) out << line << "\n";
  }
  return out.str();
}

// ---- the portal's dialogs ------------------------------------------------------------------

uint32_t pixelAt(const pw::StreamFrame& f, int x, int y) {
  // Outside the picture the answer is 0, the same as a black pixel, so callers needn't check
  // bounds but can't tell the two apart.
  if (x < 0 || y < 0 || x >= f.width || y >= f.height) return 0;
  // stride counts bytes and may be larger than width * 4. The bytes lie in the order B, G, R, X,
  // so p[2] is red.
  const uint8_t* p = f.bgrx.data() + size_t(y) * f.stride + size_t(x) * 4;
  return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

int matchingTiles(const pw::StreamFrame& f, int tolerance) {
  int ok = 0;
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      // Odd eighths are the tile centres, far from edges blurred by the encoder: a 1920 x 1080
      // frame is sampled at x 240, 720, 1200, 1680 and y 135, 405, 675, 945.
      const int x = f.width * (2 * col + 1) / 8, y = f.height * (2 * row + 1) / 8;
      const uint32_t want = kTestTileColours[row * 4 + col], got = pixelAt(f, x, y);
      bool same = true;
      // Each channel must be within the tolerance by itself: 0xE0 with tolerance 24 accepts 0xC8
      // to 0xF8.
      for (int s : {0, 8, 16})
        if (std::abs(int((want >> s) & 0xFF) - int((got >> s) & 0xFF)) > tolerance) same = false;
      ok += same;
    }
  }
  return ok;
}

// Takes the longest run of body-coloured pixels in each row and joins the rows whose run is wide
// enough into one box. Pixels inside `ignore` break a run.
std::optional<DialogBox> findDialog(const pw::StreamFrame& f, std::optional<DialogBox> ignore) {
  // The dialog's body is #FAFAFA (libadwaita's window colour); nothing else on our screens is.
  auto body = [&](int x, int y) {
    if (ignore && x >= ignore->x && x < ignore->x + ignore->width && y >= ignore->y && y < ignore->y + ignore->height)
      return false;
    const uint32_t c = pixelAt(f, x, y);
    for (int s : {0, 8, 16}) {
      const int v = int((c >> s) & 0xFF);
      // 0xFA is 250, so each channel may be off by 3 either way.
      if (v < 247 || v > 253) return false;
    }
    return true;
  };
  int top = -1, bottom = -1, left = 0, right = 0;
  for (int y = 0; y < f.height; y += 1) {
    int run = 0, best = 0, bestStart = 0, start = 0;
    for (int x = 0; x < f.width; ++x) {
      if (body(x, y)) {
        if (run == 0) start = x;
        // The strict comparison keeps the leftmost of equally long runs.
        if (++run > best) {
          best = run;
          bestStart = start;
        }
      } else {
        run = 0;
      }
    }
    // Runs under 300 px are too narrow for the dialog. The first wide row fixes top, left and
    // right; later ones only move the bottom, so rows cut up by text or buttons don't end the box.
    if (best >= 300) {
      if (top < 0) {
        top = y;
        left = bestStart;
        right = bestStart + best;
      }
      bottom = y;
    }
  }
  // Less than 100 px of height is not taken for a dialog. A body from row 300 to 700 and x 700 to
  // 1150 gives a box at 700, 254, sized 450 x 446 with the header bar.
  if (top < 0 || bottom - top < 100) return std::nullopt;
  // The header bar (46 px) lies above the body.
  return DialogBox{left, top - 46, right - left, bottom - top + 46};
}

namespace {

std::optional<DialogBox> waitForDialog(CompositorInput& input, std::chrono::milliseconds wait,
                                       std::optional<pw::StreamFrame>* seen = nullptr) {
  const auto until = std::chrono::steady_clock::now() + wait;
  // The deadline is checked only between rounds, so a round already begun can run past it by a few
  // seconds.
  while (std::chrono::steady_clock::now() < until) {
    auto f = input.current(1s);
    if (f) {
      if (auto d = findDialog(*f, input.ignoredArea())) {
        // The dialog fades in: wait until two pictures agree on where it is.
        std::this_thread::sleep_for(300ms);
        auto g = input.current(1s);
        if (g) {
          // Only the position has to agree. The second box is returned, and `seen` gets the
          // picture it was found in; on failure `seen` is left alone.
          if (auto d2 = findDialog(*g, input.ignoredArea()); d2 && d2->x == d->x && d2->y == d->y) {
            if (seen) *seen = g;
            return d2;
          }
        }
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

void save(const std::optional<pw::StreamFrame>& f, const std::string& path) {
  // No picture or an empty path means nothing to write; callers pass an empty path when they have
  // no prefix.
  if (f && !path.empty()) writePng(path, f->bgrx.data(), f->width, f->height, f->stride);
}

bool waitGone(CompositorInput& input, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto f = input.current(1s);
    // A missing picture proves nothing, so the dialog counts as gone only when a picture arrives
    // without it.
    if (f && !findDialog(*f, input.ignoredArea())) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace

// Returns early only when a dialog is found; a test that expects none spends the whole wait.
bool dialogShows(CompositorInput& input, std::chrono::milliseconds wait) { return waitForDialog(input, wait).has_value(); }

bool answerShareDialog(CompositorInput& input, const std::string& pngPrefix, std::chrono::milliseconds wait) {
  std::optional<pw::StreamFrame> seen;
  auto d = waitForDialog(input, wait, &seen);
  if (!d) return false;
  save(seen, pngPrefix.empty() ? "" : pngPrefix + "-dialog.png");
  // The first row of the list, then Share in the header bar. On a loaded machine the dialog can
  // take a click as a mere hover (the row not picked, Share still off): pick and share again,
  // where the dialog is then. Picking the picked row again keeps it picked.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      auto again = waitForDialog(input, 2s);
      if (!again) return true;  // it went just after the last look
      d = again;
    }
    // Clicks are measured from the found box. With the box at 700, 254 and 450 wide, the row is
    // clicked at 790, 429 and Share at 1102, 276.
    const int bodyTop = d->y + 46;
    input.click(d->x + 90, bodyTop + 129);
    std::this_thread::sleep_for(300ms);
    // The first attempt's picture under its usual name; a later one's beside it, for a failure's reader.
    const std::string suffix = attempt == 0 ? "-picked.png" : "-picked-again-" + std::to_string(attempt) + ".png";
    save(input.current(1s), pngPrefix.empty() ? "" : pngPrefix + suffix);
    input.click(d->x + d->width - 48, d->y + 22);
    // The clicks' own results are ignored; the dialog's going is the proof that Share was taken.
    if (waitGone(input, 10s)) return true;
  }
  return false;
}

bool refuseShareDialog(CompositorInput& input, const std::string& pngPrefix, std::chrono::milliseconds wait) {
  std::optional<pw::StreamFrame> seen;
  auto d = waitForDialog(input, wait, &seen);
  if (!d) return false;
  save(seen, pngPrefix.empty() ? "" : pngPrefix + "-dialog.png");
  // Cancel sits at the left end of the header bar, as Share at its right.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt clicks the place found at the start; the dialog is not searched for again.
    input.click(d->x + 48, d->y + 22);
    if (waitGone(input, 3s)) return true;
  }
  return false;
}

bool answerRemoteDesktopDialog(CompositorInput& input, bool allowInteraction, const std::string& pngPrefix,
                               std::chrono::milliseconds wait) {
  std::optional<pw::StreamFrame> seen;
  auto d = waitForDialog(input, wait, &seen);
  if (!d) return false;
  save(seen, pngPrefix.empty() ? "" : pngPrefix + "-dialog.png");
  const int bodyTop = d->y + 46;
  // One monitor is chosen already; the switch for remote interaction is off by default.
  if (allowInteraction) {
    // This click toggles, so it stays outside the loop below: a second one would turn the switch
    // off again.
    input.click(d->x + d->width - 71, bodyTop + 175);
    std::this_thread::sleep_for(300ms);
  }
  save(input.current(1s), pngPrefix.empty() ? "" : pngPrefix + "-answered.png");
  // Share again if the first click was taken as a hover; the switch is not clicked twice.
  for (int attempt = 0; attempt < 3; ++attempt) {
    input.click(d->x + d->width - 48, d->y + 22);
    if (waitGone(input, 10s)) return true;
  }
  return false;
}

// ---- our test client ---------------------------------------------------------------------------

std::unique_ptr<TestPictureClient> TestPictureClient::start(std::chrono::milliseconds timeout) {
  auto c = std::unique_ptr<TestPictureClient>(new TestPictureClient());
  c->child_ = std::make_unique<ChildProcess>(std::vector<std::string>{PIVRA_WAYLAND_TEST_CLIENT});
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Passes on only the time left, so all the lines read together keep within `timeout`. Null
    // from here also drops the child.
    auto line = c->child_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) break;
    // rfind from position 0 tests the prefix only, and substr(6) cuts "ready " off: "ready 1920
    // 1080" gives 1920 and 1080. Lines before it are dropped.
    if (line->rfind("ready ", 0) == 0) {
      std::istringstream in(line->substr(6));
      in >> c->width >> c->height;
      return c;
    }
  }
  return nullptr;
}

std::optional<std::string> TestPictureClient::nextEvent(std::chrono::milliseconds timeout) {
  // Reads the same line stream as waitForPress, so a line taken by one is lost to the other.
  return child_->readLine(timeout);
}

std::optional<std::pair<int, int>> TestPictureClient::waitForPress(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto line = child_->readLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (!line) return std::nullopt;
    int button = 0, x = 0, y = 0;
    char state[16] = {};
    // All four fields must match: "button 272 pressed 400 300" gives (400, 300), while motion
    // lines and releases are passed over. Any button counts. %15s leaves room for the terminating
    // zero in state.
    if (std::sscanf(line->c_str(), "button %d %15s %d %d", &button, state, &x, &y) == 4 &&
        std::string(state) == "pressed")
      return std::make_pair(x, y);
  }
  return std::nullopt;
}

// ---- PNG --------------------------------------------------------------------------------------

namespace {
// The CRC-32 that PNG chunks carry, one table lookup per byte. The table is filled on the first
// call and kept.
uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  static uint32_t table[256];
  static bool made = false;
  if (!made) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    made = true;
  }
  // The value is inverted on the way in and out, so an earlier result passed as `crc` continues
  // that checksum.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}
// PNG and the zlib trailer want the high byte first: 1920 is written as 00 00 07 80.
void be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s : {24, 16, 8, 0}) v.push_back(uint8_t(x >> s));
}
// The length counts the data alone, while the CRC covers the four type letters and the data.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  be32(out, uint32_t(data.size()));
  std::vector<uint8_t> td(type, type + 4);
  td.insert(td.end(), data.begin(), data.end());
  out.insert(out.end(), td.begin(), td.end());
  be32(out, crc32(td.data(), td.size()));
}
}  // namespace

bool writePng(const std::string& path, const uint8_t* bgrx, int width, int height, int stride) {
  std::vector<uint8_t> raw;
  raw.reserve(size_t(height) * (size_t(width) * 3 + 1));
  for (int y = 0; y < height; ++y) {
    // Each PNG row starts with a filter byte; 0 means the pixels are stored unfiltered.
    raw.push_back(0);
    const uint8_t* row = bgrx + size_t(y) * stride;
    for (int x = 0; x < width; ++x) {
      raw.push_back(row[x * 4 + 2]);
      raw.push_back(row[x * 4 + 1]);
      raw.push_back(row[x * 4 + 0]);
    }
  }
  std::vector<uint8_t> z{0x78, 0x01};
  // Adler-32 over the uncompressed rows, as zlib requires; the first sum starts at 1, not 0.
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored deflate block has a 16-bit length, so the rows are cut into pieces of at most 65535
  // bytes: 1920 x 1080 makes 6221880 bytes in 95 blocks. "off == 0" lets an empty picture still
  // get its one final block.
  for (size_t off = 0; off < raw.size() || off == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - off);
    const bool last = off + n >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    // The length is repeated with its bits inverted, as the format demands.
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + off, raw.begin() + off + n);
    off += n;
    if (last) break;
  }
  be32(z, (b << 16) | a);
  std::vector<uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  be32(ihdr, uint32_t(width));
  be32(ihdr, uint32_t(height));
  // 8 bits per channel and colour type 2 (RGB without alpha), then the standard compression and
  // filter methods and no interlacing.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  return bool(out);
}

}  // namespace pivra::test::wayland
