#pragma once
// The update controller's Qt side: a dimming cover that lies over a whole window and takes its
// clicks, and the three cards centred on it. The behaviour is the Qt-free
// UpdateVersionController's; this view draws what it is told and forwards the cards' clicks.
//
// Entry points for the home window and the about panel:
//   auto* vc = new UpdateVersionViewController();         // one per process, kept
//   vc->getVersionUpdateInfo(block);                       // the query (block on the main queue)
//   vc->showOver(homeView); vc->setUpdateVersionType(1);   // the new-version card over the window
//   vc->downloadLatestVersion(url, progress);              // the about panel's download
//   vc->setFilePushPort(port);                             // "is a push running / tell me when it ends"
//                                                          // (unset: the process's file pushes)
// Once a download is done and checked the application quits (QCoreApplication::quit); the file
// is opened from the application delegate's termination hook, after TEARDOWN.
//
// Main thread only.

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

#include "update/UpdateVersionController.h"
#include "update/ui/UpdateCards.h"

namespace pivra::views {
class BlockingEventsView;
}

namespace pivra::update {

class UpdateVersionViewController : public QWidget {
  Q_OBJECT
 public:
  // The application's parts: quit through Qt, the desktop's opener, the signature check, the
  // process's file pushes (a finished download waits for a running one).
  explicit UpdateVersionViewController(QWidget* parent = nullptr);
  // Null members of `deps` are the application's parts; an unset `terminate` quits Qt.
  explicit UpdateVersionViewController(UpdateVersionController::Dependencies deps, QWidget* parent = nullptr);
  ~UpdateVersionViewController() override;

  // Lays the view over the whole of `parent` (following its size) and on top of its children.
  void showOver(QWidget* parent);
  bool isShownOver() const { return parentWidget() != nullptr && isVisible(); }

  void getVersionUpdateInfo(VersionInfoBlock block, VersionCheckFailureBlock failed = nullptr) {
    controller_->getVersionUpdateInfo(std::move(block), std::move(failed));
  }
  void setUpdateVersionType(UpdateVersionType type) { controller_->setUpdateVersionType(type); }
  UpdateVersionType updateVersionType() const { return controller_->updateVersionType(); }
  bool downloadLatestVersion(const std::string& url, DownloadProgressBlock progress,
                             DownloadFailureBlock failed = nullptr) {
    return controller_->downloadLatestVersion(url, std::move(progress), std::move(failed));
  }
  void update() { controller_->update(); }
  void close() { controller_->close(); }
  void closeApp() { controller_->closeApp(); }
  void setFilePushPort(std::shared_ptr<FilePushPort> port) { controller_->setFilePushPort(std::move(port)); }

  UpdateVersionController& controller() const { return *controller_; }

  // The parts (each card is made at its first read).
  views::BlockingEventsView* cover() const { return cover_; }
  LatestVersionView* latestVersionView();
  DiscoverNewVersionView* discoverNewVersionView();
  VersionUpdateView* versionUpdateView();
  bool hasCard(const QWidget* card) const;

  // What the controller asks of the screen (through its port).
  void addCard(QWidget* card);
  void removeFromParent();
  void tellDownloadNotOpened(const std::string& file, const std::string& reason, std::function<void()> dismissed);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  class Screen;
  void centreCards();

  std::shared_ptr<UpdateVersionController> controller_;
  std::shared_ptr<Screen> screen_;
  views::BlockingEventsView* cover_ = nullptr;
  QPointer<LatestVersionView> latestVersionView_;
  QPointer<DiscoverNewVersionView> discoverNewVersionView_;
  QPointer<VersionUpdateView> versionUpdateView_;
  QPointer<QWidget> followed_;
  uint64_t terminationHook_ = 0;
};

}  // namespace pivra::update
