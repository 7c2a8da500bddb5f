#pragma once
// The display-server choice made at start, and the Wayland backends behind the capture,
// pointer, window-list, display and permission interfaces. A Wayland session
// (XDG_SESSION_TYPE=wayland with WAYLAND_DISPLAY set) uses the desktop portal and PipeWire, and
// GNOME's own screen cast for the extended screen; every other session keeps X11.

#include "platform/permissions/permissions.h"
#include "platform/x11/capture/screen_grabber.h"
#include "platform/x11/display_backend.h"
#include "platform/x11/pointer/pointer_injector.h"
#include "platform/x11/windows/window_list.h"

namespace pivra::wayland {

enum class DisplayServer { X11, Wayland };
// From the environment of the session.
DisplayServer displayServerOfSession();
const char* displayServerName(DisplayServer server);

// Installs the Wayland backends as the process's own (display backend, pointer injector, screen
// grabber factory, window list factory, permission checker). Called once at start when the
// session is Wayland; returns the server chosen.
DisplayServer chooseDisplayServerBackends();
// The Qt platform the windows should use, or null to leave Qt's own choice: on a Wayland
// session with Xwayland ($DISPLAY) the windows go through Xwayland ("xcb"), since a Wayland
// client cannot bring its own window back from the task bar or to the front, which the kept
// window needs (a cast minimises the home window and its end brings it back). A platform the
// user named (QT_QPA_PLATFORM) stands.
const char* preferredQtPlatform();
void installWaylandBackends();

x11::ScreenGrabberPtr createWaylandScreenGrabber();
// The display backend of the Wayland session (one per process).
std::shared_ptr<x11::DisplayBackend> sharedWaylandDisplayBackend();
x11::PointerInjectorPtr createPortalPointerInjector();
x11::WindowListPtr createWaylandWindowList();
std::shared_ptr<permissions::PermissionChecker> makeWaylandPermissionChecker();

}  // namespace pivra::wayland
