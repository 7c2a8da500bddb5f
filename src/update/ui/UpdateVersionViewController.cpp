/*
 * Connects the update controller, which knows nothing of Qt, to the widgets that show its cards.
 * Requests from the controller arrive through a screen port and make, fill and raise cards; clicks
 * go back through blocks that hold the controller weakly. The cards are made on first use as
 * children of one view, which lies over a host window and follows its size through an event
 * filter. The constructor completes the dependencies before it creates the controller, and the
 * destructor undoes the termination hook, the filter and the screen link.
 */
#include "update/ui/UpdateVersionViewController.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMessageBox>
#include <QMouseEvent>

#include "Utils/FTPManager/FilePushActivity.h"
#include "frame/AppDelegate.h"
#include "platform/log/log.h"
#include "views/BlockingEventsView.h"
#include "views/LocalizedQString.h"

namespace pivra::update {

namespace {

// The process's file pushes, as the update waits for them.
class ProcessFilePush final : public FilePushPort {
 public:
  bool isPushRunning() const override { return ftp::FilePushActivity::shared().isPushRunning(); }
  void whenPushEnds(std::function<void()> ended) override {
    ftp::FilePushActivity::shared().whenPushEnds(std::move(ended));
  }
};

}  // namespace

// The view is held by a guarded pointer, which turns null when the widget is destroyed, so a call
// that comes later does not touch a dead view.
class UpdateVersionViewController::Screen final : public UpdateVersionScreen {
 public:
  explicit Screen(UpdateVersionViewController* vc) : vc_(vc) {}
  void showLatestVersionCard() override {
    if (vc_) vc_->addCard(vc_->latestVersionView());
  }
  void showDiscoverNewVersionCard(const std::string& notes, const std::string& versionText) override {
    if (!vc_) return;
    DiscoverNewVersionView* card = vc_->discoverNewVersionView();
    vc_->addCard(card);
    card->textView()->setPlainText(QString::fromStdString(notes));
    card->versionText()->setText(QString::fromStdString(versionText));
  }
  void showVersionUpdateCard(const std::string& versionText) override {
    if (!vc_) return;
    VersionUpdateView* card = vc_->versionUpdateView();
    vc_->addCard(card);
    card->versionLab()->setText(QString::fromStdString(versionText));
  }
  void discoverDownloadChanged(const DownloadDisplayState& state) override {
    // A change that comes before the card was shown makes the card but leaves it hidden, since
    // showing it is addCard's work.
    if (vc_) vc_->discoverNewVersionView()->showDownload(state);
  }
  void downloadCardProgressChanged(double percent) override {
    if (vc_) vc_->versionUpdateView()->setProgress(percent);
  }
  void removeFromParent() override {
    if (vc_) vc_->removeFromParent();
  }
  void tellDownloadNotOpened(const std::string& file, const std::string& reason,
                             std::function<void()> dismissed) override {
    // With the view gone there is no box to dismiss, so the continuation runs at once; a caller
    // waiting for it would otherwise never go on.
    if (vc_) vc_->tellDownloadNotOpened(file, reason, std::move(dismissed));
    else if (dismissed) dismissed();
  }

 private:
  QPointer<UpdateVersionViewController> vc_;
};

UpdateVersionViewController::UpdateVersionViewController(QWidget* parent)
    : UpdateVersionViewController(UpdateVersionController::Dependencies{}, parent) {}

UpdateVersionViewController::UpdateVersionViewController(UpdateVersionController::Dependencies deps, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("UpdateVersionViewController"));
  // The defaults have to be in place before create(), which takes the dependencies by move.
  if (!deps.terminate) deps.terminate = [] { QCoreApplication::quit(); };
  if (!deps.filePush) deps.filePush = std::make_shared<ProcessFilePush>();
  controller_ = UpdateVersionController::create(std::move(deps));
  screen_ = std::make_shared<Screen>(this);
  controller_->setScreen(screen_);

  // Made before the cards, so it starts at the bottom of the sibling order and they stack above
  // it.
  cover_ = new views::BlockingEventsView(this);
  cover_->setLayerBackgroundColor(QColor(0, 0, 0, 128));
  cover_->setGeometry(rect());

  // Qt's quit closes no window: the file is opened from the termination instead.
  std::weak_ptr<UpdateVersionController> weak = controller_;
  terminationHook_ = frame::AppDelegate::shareAppDelegate().addTerminationHook([weak] {
    if (auto c = weak.lock()) c->closeApp();
  });
  // An explicit hide keeps the view from appearing together with its parent; showOver brings it
  // up.
  hide();
}

UpdateVersionViewController::~UpdateVersionViewController() {
  frame::AppDelegate::shareAppDelegate().removeTerminationHook(terminationHook_);
  if (followed_) followed_->removeEventFilter(this);
  // Members are destroyed after this body, so the controller is still there to have its screen
  // taken away.
  controller_->setScreen({});
}

void UpdateVersionViewController::showOver(QWidget* parent) {
  if (!parent) return;
  if (followed_ && followed_ != parent) followed_->removeEventFilter(this);
  // setParent hides a widget, so the show() below is needed even if the view was visible over
  // another window. Calling again with the same parent is harmless: Qt does not install the same
  // filter twice.
  if (parentWidget() != parent) setParent(parent);
  followed_ = parent;
  parent->installEventFilter(this);
  setGeometry(parent->rect());
  show();
  raise();
}

void UpdateVersionViewController::removeFromParent() {
  hide();
  if (followed_) followed_->removeEventFilter(this);
  followed_ = nullptr;
  // Without a parent the view is no longer deleted along with the window. The cards stay its
  // children and are there for the next showOver.
  if (parentWidget()) setParent(nullptr);
}

bool UpdateVersionViewController::eventFilter(QObject* watched, QEvent* event) {
  // A widget already has its new size when its resize event is sent, so the rectangle can be read
  // before the host handles the event. The event is passed on, not consumed.
  if (watched == followed_ && event->type() == QEvent::Resize) setGeometry(followed_->rect());
  return QWidget::eventFilter(watched, event);
}

void UpdateVersionViewController::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  cover_->setGeometry(rect());
  centreCards();
}

// Cards not made yet are skipped, hidden ones are moved too. A card of 356 by 230 in a view of 800
// by 600 goes to 222, 185; in a view smaller than the card the offset turns negative and both
// sides are cut alike.
void UpdateVersionViewController::centreCards() {
  for (QWidget* card : {static_cast<QWidget*>(latestVersionView_.data()), static_cast<QWidget*>(discoverNewVersionView_.data()),
                        static_cast<QWidget*>(versionUpdateView_.data())}) {
    if (!card) continue;
    card->move((width() - card->width()) / 2, (height() - card->height()) / 2);
  }
}

// Clicks that reach the controller's own view go nowhere.
void UpdateVersionViewController::mousePressEvent(QMouseEvent* e) { e->accept(); }
void UpdateVersionViewController::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

LatestVersionView* UpdateVersionViewController::latestVersionView() {
  // The pointer also reads null after the card was deleted; a new one is then made and wired
  // again.
  if (!latestVersionView_) {
    auto* card = new LatestVersionView(this);
    // A child that was never hidden would come up with the view; addCard shows it when it is
    // wanted.
    card->hide();
    // On destruction the view gives up its controller before its base class deletes the cards, so
    // the card's blocks must not rely on the controller being alive.
    std::weak_ptr<UpdateVersionController> weak = controller_;
    card->closeBlock = [weak] {
      if (auto c = weak.lock()) c->close();
    };
    latestVersionView_ = card;
  }
  return latestVersionView_;
}

DiscoverNewVersionView* UpdateVersionViewController::discoverNewVersionView() {
  if (!discoverNewVersionView_) {
    auto* card = new DiscoverNewVersionView(this);
    card->hide();
    std::weak_ptr<UpdateVersionController> weak = controller_;
    card->closeBlock = [weak] {
      if (auto c = weak.lock()) c->close();
    };
    card->updateBlock = [weak] {
      if (auto c = weak.lock()) c->update();
    };
    discoverNewVersionView_ = card;
  }
  return discoverNewVersionView_;
}

VersionUpdateView* UpdateVersionViewController::versionUpdateView() {
  if (!versionUpdateView_) {
    auto* card = new VersionUpdateView(this);
    card->hide();
    std::weak_ptr<UpdateVersionController> weak = controller_;
    card->closeBlock = [weak] {
      if (auto c = weak.lock()) c->close();
    };
    card->cancelBlock = [weak] {
      if (auto c = weak.lock()) c->cancelDownload();
    };
    versionUpdateView_ = card;
  }
  return versionUpdateView_;
}

bool UpdateVersionViewController::hasCard(const QWidget* card) const {
  // isVisibleTo asks whether the card would be seen if this view were shown, so the answer holds
  // while the view itself is hidden.
  return card && card->parentWidget() == this && card->isVisibleTo(const_cast<UpdateVersionViewController*>(this));
}

void UpdateVersionViewController::addCard(QWidget* card) {
  // A card made since the last resize has not been placed by centreCards yet. Cards shown earlier
  // are not hidden, only covered by the raise.
  card->move((width() - card->width()) / 2, (height() - card->height()) / 2);
  card->show();
  card->raise();
}

void UpdateVersionViewController::tellDownloadNotOpened(const std::string& file, const std::string& reason,
                                                        std::function<void()> dismissed) {
  QWidget* over = isShownOver() ? window() : frame::AppDelegate::shareAppDelegate().showWindow();
  auto* box = new QMessageBox(over);
  box->setObjectName(QStringLiteral("updateNotOpenedAlert"));
  box->setIcon(QMessageBox::Warning);
  // The reason holds the download's address, which the update service chose: it goes into the
  // plain-text part too (the informative text would be read as rich text).
  box->setTextFormat(Qt::PlainText);
  box->setText(views::LocalizedQString("下载未通过校验") + QStringLiteral("\n") + QString::fromStdString(file) +
               QStringLiteral("\n\n") + QString::fromStdString(reason));
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->setStandardButtons(QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  auto once = std::make_shared<std::function<void()>>(std::move(dismissed));
  // The block is taken out of its holder before it is called, so it runs at most once even if the
  // signal comes again during the call. An empty block is skipped.
  connect(box, &QMessageBox::finished, box, [once](int) {
    if (auto f = std::exchange(*once, nullptr)) f();
  });
  // open() returns at once; the answer comes later through the finished signal, and the box then
  // deletes itself.
  box->open();
}

}  // namespace pivra::update
