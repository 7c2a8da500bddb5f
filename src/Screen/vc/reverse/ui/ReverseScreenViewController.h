#pragma once
// The reverse window: the receiver's picture drawn fitted above a 50-point white bar that holds
// the receiver's four buttons, mouse and scroll input sent back, and the window that ends the
// reverse cast when it closes. The logic lives in ReverseScreenCore; these classes draw and
// forward events.

#include <QPointer>
#include <QWidget>

#include <memory>

#include "Screen/vc/reverse/ReverseScreenCore.h"
#include "frame/AppDelegate.h"

class QToolButton;

namespace pivra::reverse {

class ReverseScreenViewController : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBarHeight = 50;

  // Made in code: a white view of 800 x 600 points, set up at once.
  explicit ReverseScreenViewController(QWidget* parent = nullptr, NetServiceInfo& info = NetServiceInfo::sharedManager(),
                                       ReverseSessionPortPtr port = nullptr);
  ~ReverseScreenViewController() override;

  const std::shared_ptr<ReverseScreenCore>& core() const { return core_; }
  QWidget* bottomView() const { return bottomView_; }
  QWidget* foldView() const { return foldView_; }
  QToolButton* buttonWithTag(int tag) const;
  // Where the picture is drawn now (empty while there is none).
  QRectF pictureRect() const;

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  // The bar's buttons tell what they do when the pointer rests on them.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class LayerHost;
  void viewDidLoad();
  void setupDisplayLayer();
  void sendEventToServceWithEvent(ReverseMouseEvent event, const QPointF& position);

  std::shared_ptr<ReverseScreenCore> core_;
  std::shared_ptr<LayerHost> layerHost_;
  QWidget* bottomView_ = nullptr;
  QWidget* foldView_ = nullptr;
  bool appeared_ = false;
};

// The reverse window: titled with the receiver's name (it shows that receiver's screen; "Pivra
// Cast" while the name is unknown), white, centred; closing it posts
// "KReverseWindowWillCloseNotification".
class ReverseScreenWindowController final : public frame::WindowController {
 public:
  explicit ReverseScreenWindowController(NetServiceInfo& info = NetServiceInfo::sharedManager(),
                                         ReverseSessionPortPtr port = nullptr);
  ~ReverseScreenWindowController() override;
  ReverseScreenWindowController(const ReverseScreenWindowController&) = delete;
  ReverseScreenWindowController& operator=(const ReverseScreenWindowController&) = delete;

  QWidget* window() override;
  ReverseScreenViewController* contentViewController() const { return content_; }

  // Makes the reverse window the kept window, brings it to the front and hides the home window.
  void showAsKeptWindow();

 private:
  class Window;
  void windowDidLoad(NetServiceInfo& info);

  QPointer<QWidget> window_;
  QPointer<ReverseScreenViewController> content_;
};

// The window controller "ReverseScreenWindowController" of the reverse screen.
std::unique_ptr<ReverseScreenWindowController> instantiateReverseScreenWindowController();

}  // namespace pivra::reverse
