// Virtual displays on spare RandR outputs. A spare output has no CRTC, can be driven by a CRTC
// that is free, is not a non-desktop one (a headset), and is disconnected, or connected only
// because we drove it before (our lasting mark). By default only the virtual kinds are used:
// the dummy driver's outputs and drivers' VIRTUAL outputs.
//
// Making one, under a server grab: a CVT reduced-blanking mode of the size, added to the
// output; the owner mark; the screen grown; the CRTC set right of everything shown. Then an
// EDID, so the display's name and product read back as ours (the server drops the EDID of a
// disconnected output at its next probe, so it goes on after the CRTC, once connected).
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "platform/log/log.h"
#include "platform/x11/x11_display_impl.h"

namespace pivra::x11::detail {

namespace {

// Only s is upper-cased, so the prefix has to be given in capitals: "Virtual-1" matches "VIRTUAL",
// while a prefix with a small letter could match nothing. The cast to unsigned char keeps toupper
// defined for bytes above 127.
bool startsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The name in the reply has no terminating zero, so its length must come from the reply as well.
std::string outputName(xcb_randr_get_output_info_reply_t* info) {
  return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info)),
                     size_t(xcb_randr_get_output_info_name_length(info)));
}

// The index counts 32-bit words, not bytes: with 8 bytes, index 1 is the last that can be read and
// index 2 gives 0. A missing value therefore looks like a stored 0, and a caller that must tell
// them apart checks the size first, as ownerOf does. The bytes carry no alignment promise, hence
// memcpy.
uint32_t readCard32(const std::vector<uint8_t>& bytes, size_t index) {
  if (bytes.size() < (index + 1) * 4) return 0;
  uint32_t v;
  std::memcpy(&v, bytes.data() + index * 4, 4);
  return v;
}

// The outputs and CRTCs are copies, but namedModes still reads the modes and their names out of
// the reply, so the reply has to live as long as this struct is used.
struct Resources {
  Reply<xcb_randr_get_screen_resources_current_reply_t> reply;
  xcb_timestamp_t configTimestamp = 0;
  std::vector<xcb_randr_output_t> outputs;
  std::vector<xcb_randr_crtc_t> crtcs;
};

// Asks for the configuration the server already knows, which spares a slow new probe of the
// hardware. The config timestamp goes into the later requests, so that the server can turn down a
// change based on an outdated picture.
std::optional<Resources> currentResources(xcb_connection_t* c, xcb_window_t root) {
  Resources r;
  r.reply.reset(xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
  if (!r.reply) return std::nullopt;
  r.configTimestamp = r.reply->config_timestamp;
  auto* o = xcb_randr_get_screen_resources_current_outputs(r.reply.get());
  r.outputs.assign(o, o + xcb_randr_get_screen_resources_current_outputs_length(r.reply.get()));
  auto* k = xcb_randr_get_screen_resources_current_crtcs(r.reply.get());
  r.crtcs.assign(k, k + xcb_randr_get_screen_resources_current_crtcs_length(r.reply.get()));
  return r;
}

struct NamedMode {
  xcb_randr_mode_t id;
  std::string name;
};

// The modes the resources list, each with its name.
std::vector<NamedMode> namedModes(const Resources& r) {
  auto* modes = xcb_randr_get_screen_resources_current_modes(r.reply.get());
  const int n = xcb_randr_get_screen_resources_current_modes_length(r.reply.get());
  const uint8_t* names = xcb_randr_get_screen_resources_current_names(r.reply.get());
  std::vector<NamedMode> out;
  out.reserve(size_t(std::max(n, 0)));
  // The server sends all names as one run of characters without separators, so each name starts
  // where the lengths before it end: after names of 5 and 8 characters the third starts at 13.
  // Skipping a mode without adding its length would shift every later name.
  size_t nameOffset = 0;
  for (int i = 0; i < n; ++i) {
    out.push_back({modes[i].id, std::string(reinterpret_cast<const char*>(names) + nameOffset, modes[i].name_len)});
    nameOffset += modes[i].name_len;
  }
  return out;
}

// The result is empty when the request fails, for instance because the CRTC has gone, so callers
// test it before reading.
Reply<xcb_randr_get_crtc_info_reply_t> crtcInfo(xcb_connection_t* c, xcb_randr_crtc_t crtc, xcb_timestamp_t ts) {
  return Reply<xcb_randr_get_crtc_info_reply_t>(xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, ts), nullptr));
}

// Sets one CRTC; mode 0 and no outputs turn it off.
bool setCrtc(xcb_connection_t* c, xcb_randr_crtc_t crtc, xcb_timestamp_t ts, int32_t x, int32_t y, xcb_randr_mode_t mode,
             uint16_t rotation, const std::vector<xcb_randr_output_t>& outputs) {
  auto ck = xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, ts, int16_t(x), int16_t(y), mode, rotation,
                                      uint32_t(outputs.size()), outputs.data());
  Reply<xcb_generic_error_t> err;
  xcb_generic_error_t* e = nullptr;
  Reply<xcb_randr_set_crtc_config_reply_t> r(xcb_randr_set_crtc_config_reply(c, ck, &e));
  err.reset(e);
  // A refusal can come in two ways: as an X error, with no reply, or as a normal reply whose
  // status is not success, which is how an outdated config timestamp is reported. Both must be
  // tested before the change counts as made.
  if (err || !r) {
    LOG_WARN("RandR refused the CRTC {} configuration (error {})", crtc, err ? int(err->error_code) : -1);
    return false;
  }
  if (r->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
    LOG_WARN("RandR refused the CRTC {} configuration (status {})", crtc, int(r->status));
    return false;
  }
  return true;
}

// Waits until the server has dealt with the request, which makes it a round trip. It works only
// with cookies of the _checked calls; the error of an unchecked request would go to the event
// queue instead.
bool checked(xcb_connection_t* c, xcb_void_cookie_t ck) {
  Reply<xcb_generic_error_t> err(xcb_request_check(c, ck));
  return !err;
}

}  // namespace

bool isVirtualKindOutput(const std::string& name) {
  return startsWithNoCase(name, "DUMMY") || startsWithNoCase(name, "VIRTUAL");
}

// Decides from the gathered facts alone, without asking the server. Any owner mark rules the
// output out, even that of a dead process, so such an output becomes usable again only after
// sweepStaleOutputsLocked has removed the mark. An output whose connection state is unknown is
// refused too.
bool isSpareOutput(const OutputFacts& o, bool anyDisconnectedOutput) {
  if (o.hasCrtc || !o.freePossibleCrtc || o.nonDesktop || o.ownerMarked) return false;
  if (!isVirtualKindOutput(o.name) && !anyDisconnectedOutput) return false;
  if (o.connection == XCB_RANDR_CONNECTION_DISCONNECTED) return true;
  // Connected with no CRTC: ours from before, or someone's monitor switched off.
  return o.connection == XCB_RANDR_CONNECTION_CONNECTED && o.usedMarked;
}

// Reads back the pair driveOutputLocked writes: the process id first, then the token. No value, or
// one shorter than a word, means no owner.
std::optional<std::pair<uint32_t, uint32_t>> X11Impl::ownerOf(xcb_randr_output_t output) {
  auto bytes = outputProperty(output, ownerAtom, 32);
  if (bytes.size() < 4) return std::nullopt;
  return std::make_pair(readCard32(bytes, 0), readCard32(bytes, 1));
}

std::optional<OwnedDisplay> X11Impl::createOnSpareOutputLocked(const VirtualDisplayConfig& config,
                                                               const VirtualDisplayMode& want) {
  // The grab lasts until this method returns, so no other client can take a CRTC or an output
  // between the look at the resources and the change that relies on it.
  ServerGrab grab(conn);
  auto res = currentResources(conn, root);
  if (!res) return std::nullopt;

  // CRTCs that nothing uses.
  std::vector<xcb_randr_crtc_t> freeCrtcs;
  for (auto crtc : res->crtcs) {
    auto info = crtcInfo(conn, crtc, res->configTimestamp);
    if (info && info->mode == 0 && xcb_randr_get_crtc_info_outputs_length(info.get()) == 0) freeCrtcs.push_back(crtc);
  }
  if (freeCrtcs.empty()) return std::nullopt;

  struct Candidate {
    xcb_randr_output_t output;
    xcb_randr_crtc_t crtc;
    std::string name;
    bool marked;  // carries our lasting mark already
  };
  std::vector<Candidate> candidates;
  for (auto o : res->outputs) {
    Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(conn, xcb_randr_get_output_info(conn, o, res->configTimestamp), nullptr));
    if (!info) continue;
    OutputFacts facts;
    facts.name = outputName(info.get());
    facts.hasCrtc = info->crtc != 0;
    facts.connection = info->connection;
    // 0 is RandR's "none", so it serves as "not found" here and also ends the search below at the
    // first free CRTC this output can use.
    xcb_randr_crtc_t crtc = 0;
    auto* possible = xcb_randr_get_output_info_crtcs(info.get());
    const int count = xcb_randr_get_output_info_crtcs_length(info.get());
    for (int i = 0; i < count && !crtc; ++i)
      if (std::find(freeCrtcs.begin(), freeCrtcs.end(), possible[i]) != freeCrtcs.end()) crtc = possible[i];
    facts.freePossibleCrtc = crtc != 0;
    if (facts.hasCrtc || !facts.freePossibleCrtc) continue;  // no need to ask for its properties
    // A missing property reads as 0, so an output whose driver does not say is taken for an
    // ordinary one.
    facts.nonDesktop = readCard32(outputProperty(o, nonDesktopAtom, 32), 0) != 0;
    facts.ownerMarked = ownerOf(o).has_value();
    // The presence of the mark counts here, not its value.
    facts.usedMarked = !outputProperty(o, usedAtom, 32).empty();
    if (isSpareOutput(facts, config.anyDisconnectedOutput)) candidates.push_back({o, crtc, facts.name, facts.usedMarked});
  }

  const ModeTimings t = cvtReducedBlanking(want.width, want.height, want.refreshRate > 0 ? want.refreshRate : 60.0);
  // Several candidates may name the same free CRTC. That does no harm, since they are tried one at
  // a time and the first success returns; a failed try takes back its mode and marks before the
  // next one starts.
  for (const auto& c : candidates) {
    if (auto d = driveOutputLocked(config, t, c.output, c.crtc, c.name, c.marked, res->configTimestamp)) return d;
  }
  return std::nullopt;
}

// Works in an order where each step needs the one before: create the mode, add it to the output
// with the marks, grow the screen, set the CRTC, then write the EDID and size. From the moment the
// mode exists, a failure up to the CRTC goes through undo; what follows the CRTC is optional and
// does not fail the call.
std::optional<OwnedDisplay> X11Impl::driveOutputLocked(const VirtualDisplayConfig& config, const ModeTimings& t,
                                                       xcb_randr_output_t output, xcb_randr_crtc_t crtc,
                                                       const std::string& name, bool marked, uint32_t configTimestamp) {
  OwnedDisplay d;
  d.kind = DisplayKind::virtualOutput;
  d.token = newToken();
  TokenReservation reservation(d.token);  // a sweep elsewhere in this process leaves it alone
  d.name = name;
  d.config = config;
  d.output = output;
  d.crtc = crtc;

  // Process 4321 with token 7 and a 1920 by 1080 mode gets the prefix followed by
  // "4321-7-1920x1080". The sweep finds a dead run's modes by this form, so the two must change
  // together. The token also keeps names apart, as the server refuses a second mode of the same
  // name.
  const std::string modeName = std::string(kNamePrefix) + std::to_string(getpid()) + "-" + std::to_string(d.token) + "-" +
                               std::to_string(t.width) + "x" + std::to_string(t.height);
  xcb_randr_mode_info_t mi{};
  mi.width = uint16_t(t.width);
  mi.height = uint16_t(t.height);
  mi.dot_clock = uint32_t(t.dotClock);
  mi.hsync_start = uint16_t(t.hsyncStart);
  mi.hsync_end = uint16_t(t.hsyncEnd);
  mi.htotal = uint16_t(t.htotal);
  mi.vsync_start = uint16_t(t.vsyncStart);
  mi.vsync_end = uint16_t(t.vsyncEnd);
  mi.vtotal = uint16_t(t.vtotal);
  mi.name_len = uint16_t(modeName.size());
  mi.mode_flags = (t.hsyncPositive ? XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_HSYNC_NEGATIVE) |
                  (t.vsyncPositive ? XCB_RANDR_MODE_FLAG_VSYNC_POSITIVE : XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE);
  Reply<xcb_randr_create_mode_reply_t> created(xcb_randr_create_mode_reply(
      conn, xcb_randr_create_mode(conn, root, mi, uint32_t(modeName.size()), modeName.data()), nullptr));
  if (!created) {
    LOG_WARN("RandR refused the mode {}", modeName);
    return std::nullopt;
  }
  d.mode = created->mode;

  // The order matters: ownerOf reads word 0 as the process id and word 1 as the token.
  const uint32_t owner[2] = {uint32_t(getpid()), d.token};
  const uint32_t used = 1;
  // May run only once d.mode is set. The used mark is removed only if this call put it there,
  // because an earlier one still tells that we drove the output before. The mode comes off the
  // output before it is destroyed, since the server refuses to destroy a mode that is in use.
  auto undo = [&] {
    xcb_randr_delete_output_property(conn, output, ownerAtom);
    if (!marked) xcb_randr_delete_output_property(conn, output, usedAtom);
    xcb_randr_delete_output_mode(conn, output, d.mode);
    xcb_randr_destroy_mode(conn, d.mode);
  };
  // Stops at the first refusal. The owner mark is on the output before its CRTC is set, so if the
  // process dies in between, a later sweep can still recognise the output.
  if (!checked(conn, xcb_randr_add_output_mode_checked(conn, output, d.mode)) ||
      !checked(conn, xcb_randr_change_output_property_checked(conn, output, ownerAtom, XCB_ATOM_CARDINAL, 32,
                                                              XCB_PROP_MODE_REPLACE, 2, owner)) ||
      !checked(conn, xcb_randr_change_output_property_checked(conn, output, usedAtom, XCB_ATOM_CARDINAL, 32,
                                                              XCB_PROP_MODE_REPLACE, 1, &used))) {
    LOG_WARN("RandR refused to give the output {} our mode", name);
    undo();
    return std::nullopt;
  }

  auto extent = contentExtent();
  auto cur = rootSize();
  if (!extent || !cur) {
    undo();
    return std::nullopt;
  }
  // Placed at the right edge of the content, top aligned. With a screen of 1920 by 1200, content
  // of 1920 by 1080 and a new display of 1280 by 720, x is 1920, the width becomes 1920 + 1280 =
  // 3200 and the height stays 1200. The maximum with the current size means the screen never
  // shrinks here.
  d.rect = {extent->first, 0, t.width, t.height};
  const uint32_t newW = std::max<uint32_t>(cur->width, uint32_t(d.rect.x) + t.width);
  const uint32_t newH = std::max<uint32_t>({cur->height, uint32_t(extent->second), t.height});
  const bool grown = newW != cur->width || newH != cur->height;
  // The screen has to grow first, because the server refuses a CRTC that reaches beyond it. If the
  // CRTC then fails, the old size is put back.
  if ((grown && !setScreenSize(newW, newH)) ||
      !setCrtc(conn, crtc, configTimestamp, d.rect.x, d.rect.y, d.mode, XCB_RANDR_ROTATION_ROTATE_0, {output})) {
    if (grown) setScreenSize(cur->width, cur->height);
    undo();
    LOG_WARN("The output {} could not be driven", name);
    return std::nullopt;
  }

  // The display already runs at this point, so a refused EDID costs only its name and product and
  // is merely logged.
  const auto edid = buildEdid(config, t);
  if (edidAtom && !checked(conn, xcb_randr_change_output_property_checked(conn, output, edidAtom, XCB_ATOM_INTEGER, 8,
                                                                          XCB_PROP_MODE_REPLACE, uint32_t(edid.size()),
                                                                          edid.data())))
    LOG_WARN("RandR refused the EDID of {}", name);
  // The physical size, where the driver lets it be set (the dummy driver's size properties).
  const auto w = outputProperty(output, widthMmAtom, 32), h = outputProperty(output, heightMmAtom, 32);
  if (!w.empty() && !h.empty()) {
    // The old pair is read before the next call overwrites it and is kept with the display.
    d.previousMillimeters = std::make_pair(readCard32(w, 0), readCard32(h, 0));
    // Adding 0.5 before the cut to an integer rounds to the nearest millimetre: 597.6 becomes 598.
    // A negative size is raised to 0 first, as converting it to unsigned would be undefined.
    setOutputMillimeters(output, {uint32_t(std::max(0.0, config.widthMillimeters) + 0.5),
                                  uint32_t(std::max(0.0, config.heightMillimeters) + 0.5)});
  }
  reservation.keep();
  return d;
}

// Sends both requests without waiting for an answer, so a refusal does not show here.
void X11Impl::setOutputMillimeters(xcb_randr_output_t output, std::pair<uint32_t, uint32_t> mm) {
  xcb_randr_change_output_property(conn, output, widthMmAtom, XCB_ATOM_INTEGER, 32, XCB_PROP_MODE_REPLACE, 1, &mm.first);
  xcb_randr_change_output_property(conn, output, heightMmAtom, XCB_ATOM_INTEGER, 32, XCB_PROP_MODE_REPLACE, 1, &mm.second);
}

// Only turns the CRTC off; the mode, the marks and the screen size stay as they are.
void X11Impl::releaseOutputLocked(const OwnedDisplay& d) {
  auto res = currentResources(conn, root);
  if (!res) return;
  // The CRTC that drives the output now (the user may have rearranged the screens), and only
  // when it drives nothing else.
  Reply<xcb_randr_get_output_info_reply_t> info(
      xcb_randr_get_output_info_reply(conn, xcb_randr_get_output_info(conn, d.output, res->configTimestamp), nullptr));
  if (!info || !info->crtc) return;
  auto ci = crtcInfo(conn, info->crtc, res->configTimestamp);
  // With a second output on the same CRTC, turning it off would darken that screen as well.
  if (!ci || xcb_randr_get_crtc_info_outputs_length(ci.get()) != 1) return;
  if (!setCrtc(conn, info->crtc, res->configTimestamp, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {}))
    LOG_WARN("Could not turn off the CRTC of {}", d.name);
}

// Moves the display sideways only. A CRTC request replaces the whole configuration, so the current
// y, mode, rotation and outputs are read first and sent back unchanged. The screen must already be
// wide enough for the new place, or the server refuses it.
bool X11Impl::placeOutput(const OwnedDisplay& d, int32_t x) {
  auto res = currentResources(conn, root);
  if (!res) return false;
  auto info = crtcInfo(conn, d.crtc, res->configTimestamp);
  if (!info) return false;
  auto* outs = xcb_randr_get_crtc_info_outputs(info.get());
  std::vector<xcb_randr_output_t> outputs(outs, outs + xcb_randr_get_crtc_info_outputs_length(info.get()));
  return setCrtc(conn, d.crtc, res->configTimestamp, x, info->y, info->mode, info->rotation, outputs);
}

// Goes over the outputs first and then over the modes that are left. The count returned covers
// outputs only, not modes removed in the second pass.
int X11Impl::sweepStaleOutputsLocked() {
  ServerGrab grab(conn);
  auto res = currentResources(conn, root);
  if (!res) return 0;
  int removed = 0;
  std::set<xcb_randr_mode_t> destroyed;
  // Taken once, before anything is removed. The second pass walks the same list, so destroyed
  // records the ids already gone and keeps them from being destroyed twice.
  const std::vector<NamedMode> allModes = namedModes(*res);
  for (auto o : res->outputs) {
    auto owner = ownerOf(o);
    if (!owner || ownerAlive(owner->first, owner->second)) continue;
    Reply<xcb_randr_get_output_info_reply_t> info(
        xcb_randr_get_output_info_reply(conn, xcb_randr_get_output_info(conn, o, res->configTimestamp), nullptr));
    if (!info) continue;
    const std::string name = outputName(info.get());
    if (info->crtc) {
      auto ci = crtcInfo(conn, info->crtc, res->configTimestamp);
      // Only a CRTC that drives nothing but this output is ours to turn off.
      if (ci && xcb_randr_get_crtc_info_outputs_length(ci.get()) == 1)
        setCrtc(conn, info->crtc, res->configTimestamp, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {});
    }
    // The dead run's modes on it.
    const std::string prefix = std::string(kNamePrefix) + std::to_string(owner->first) + "-";
    auto* modes = xcb_randr_get_output_info_modes(info.get());
    const int nModes = xcb_randr_get_output_info_modes_length(info.get());
    for (const NamedMode& m : allModes) {
      // The dash that ends the prefix matters: process 12 looks for "12-" and so does not catch
      // the modes of process 123.
      if (m.name.compare(0, prefix.size(), prefix) != 0) continue;
      // A run may have driven several outputs, so a mode this one does not list is left for the
      // output that does, or for the second pass.
      if (std::find(modes, modes + nModes, m.id) == modes + nModes) continue;
      xcb_randr_delete_output_mode(conn, o, m.id);
      xcb_randr_destroy_mode(conn, m.id);
      destroyed.insert(m.id);
    }
    // The used mark is left on purpose: the server may go on reporting the output as connected,
    // and isSpareOutput then accepts it only with that mark.
    xcb_randr_delete_output_property(conn, o, ownerAtom);
    if (edidAtom) xcb_randr_delete_output_property(conn, o, edidAtom);
    LOG_INFO("Removed the virtual display on {} left by an earlier run (pid {})", name, owner->first);
    ++removed;
  }
  // Modes of gone runs that no output holds any more (a crash between the steps).
  for (const NamedMode& m : allModes) {
    auto owner = parseOwnName(m.name);
    if (owner && !ownerAlive(owner->first, owner->second) && !destroyed.count(m.id))
      xcb_randr_destroy_mode(conn, m.id);  // one still on an output is refused, harmlessly
  }
  // Only a removed output can leave unused room on the screen; stray modes take up none.
  if (removed) shrinkToMonitors();
  return removed;
}

}  // namespace pivra::x11::detail
