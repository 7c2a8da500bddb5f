#pragma once
// What the update controller needs of its neighbours, kept narrow so its behaviour is driven
// against fakes: the file push (a finished download waits for a running push before the
// application quits) and the Qt screen that shows the cards.

#include <functional>
#include <memory>
#include <string>

#include "update/DownloadDisplay.h"

namespace pivra::update {

// The file push as the update sees it. Main thread.
class FilePushPort {
 public:
  virtual ~FilePushPort() = default;
  virtual bool isPushRunning() const = 0;
  // Calls `ended` once, on the main queue, when the running push has ended (soon, posted, when
  // none runs).
  virtual void whenPushEnds(std::function<void()> ended) = 0;
};
// The port of a build without file push: no push ever runs.
std::shared_ptr<FilePushPort> makeNoFilePush();

// The update controller's screen (the cover and the three cards). Main thread; texts are plain
// text, never markup.
class UpdateVersionScreen {
 public:
  virtual ~UpdateVersionScreen() = default;
  virtual void showLatestVersionCard() = 0;
  virtual void showDiscoverNewVersionCard(const std::string& releaseNotes, const std::string& versionText) = 0;
  virtual void showVersionUpdateCard(const std::string& versionText) = 0;
  // The new-version card's download display.
  virtual void discoverDownloadChanged(const DownloadDisplayState& state) = 0;
  // The download card's bar (the card is made when missing, shown or not).
  virtual void downloadCardProgressChanged(double percent) = 0;
  // Takes the controller's view out of the window it lies on.
  virtual void removeFromParent() = 0;
  // The downloaded file failed its check and will not be opened: tell the user where it is,
  // then call `dismissed` (once).
  virtual void tellDownloadNotOpened(const std::string& file, const std::string& reason,
                                     std::function<void()> dismissed) = 0;
};

}  // namespace pivra::update
