#include "frame/ApplicationHooks.h"

#include "Socket/RTSPSocketServeManager/RTSPSocketServeManager.h"
#include "frame/AppDelegate.h"
#include "frame/PermissionsViewController.h"
#include "frame/PermissionsWindowController.h"
#include "media/AudioManager.h"
#include "views/Images.h"
#include "views/JPFont.h"

namespace pivra::frame {

void installApplicationHooks() {
  auto& delegate = AppDelegate::shareAppDelegate();
  AppDelegate::Hooks h = AppDelegate::defaultHooks();
  h.loadJPFont = [] { views::JPFont::loadJPFont(); };
  h.statusImage = [] { return views::imageNamed(QStringLiteral("icon_status")); };
  // Nothing to show: all granted, or missing only what the window told at an earlier start and
  // no restart can change.
  h.monitoringForAuthorization = [] { return !PermissionsViewController::permissionWindowDueAtStart(); };
  h.showPermissionWindow = [] { PermissionsWindowController::presentPermissionWindow(); };
  h.resetAudio = [] {
    // A quit during a cast ends it without its tear-down: its mute is undone here.
    AudioManager::sharedManager().undoCastMute();
    AudioManager::sharedManager().resetAudio();
  };
  h.sessionWritesPending = [] {
    const auto& socket = RTSPSocketServeManager::sharedInstance()->asyncSocket();
    return socket && socket->hasPendingWrites();
  };
  delegate.setHooks(std::move(h));
}

}  // namespace pivra::frame
