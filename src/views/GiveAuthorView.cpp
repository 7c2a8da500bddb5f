#include "views/GiveAuthorView.h"

#include <QApplication>
#include <QFontMetricsF>

#include <algorithm>

#include "platform/log/log.h"
#include "views/FlatButton.h"
#include "views/LocalizedQString.h"
#include "views/MainThread.h"
#include "views/NSLabel.h"
#include "views/OverlayWindow.h"
#include "views/SmallViews.h"
#include "views/WindowFront.h"

namespace pivra::views {
namespace {

const QColor kAccent(55, 114, 251);
constexpr int kBoxWidth = 250, kBoxHeight = 150;
constexpr int kInset = 30;

QPointer<GiveAuthorView>& sharedPointer() {
  static QPointer<GiveAuthorView> view;
  return view;
}

// The question of the invitation that waits, for a widget made again meanwhile: the
// receiver's name and what follows it.
struct Question {
  QString name;
  QString rest;
};
Question& currentQuestion() {
  static Question question;
  return question;
}

QSize naturalSize(const FlatButton* b) {
  const QSizeF t = b->titleSize();
  return QSize(int(t.width()) + 24, int(t.height()) + 12);
}

class QtInvitation final : public InvitationOverlay {
 public:
  void show(const std::string& receiverName, InvitationFinishBlock block) override {
    GiveAuthorView::show(receiverName, std::move(block));
  }
  void hide() override { GiveAuthorView::hide(); }
};

}  // namespace

GiveAuthorView::GiveAuthorView() : BlockingEventsView(nullptr) {
  setLayerBackgroundColor(QColor::fromRgbF(0, 0, 0, 0.15));
  initUI();
}

const std::shared_ptr<InvitationPrompt>& GiveAuthorView::sharedPrompt() {
  // The hooks reach whichever widget is the overlay at the time.
  static const std::shared_ptr<InvitationPrompt> prompt = [] {
    InvitationPrompt::ViewHooks hooks;
    hooks.present = [] { sharedIntance()->present(); };
    hooks.dismiss = [] {
      if (GiveAuthorView* v = sharedPointer().data()) v->removeFromHost();
    };
    return InvitationPrompt::create(std::move(hooks));
  }();
  return prompt;
}

void GiveAuthorView::initUI() {
  bgView_ = new FilledView(Qt::white, 10, this, FilledView::Clicks::Swallow);
  QFont f = QApplication::font();
  f.setPixelSize(18);
  title_ = new NSLabel(bgView_);
  title_->setFont(f);
  title_->setTextColor(kAccent);
  title_->setBackgroundColor(Qt::white);
  title_->setTextAlignment(TextAlignment::Center);
  auto makeButton = [&](const char* key) {
    auto* b = new FlatButton(bgView_);
    b->setOnAnimationDuration(0);
    b->setOffAnimationDuration(0);
    b->setTitle(LocalizedQString(key));
    b->setTitleFont(f);
    b->setTextColor(kAccent);
    b->setCornerRadius(5);
    b->setBorderWidth(0);
    return b;
  };
  agreeBtn_ = makeButton("接受");
  refuseBtn_ = makeButton("拒绝");
  connect(agreeBtn_, &FlatButton::clicked, this, [this] { clickAgree(); });
  connect(refuseBtn_, &FlatButton::clicked, this, [this] { clickCancel(); });
  layoutBox();
}

void GiveAuthorView::layoutBox() {
  // One line at its natural size. A question longer than the 250-point box (a long receiver
  // name, a longer language) widens the box up to the window's width; beyond it the name is
  // cut with an ellipsis, and what follows the name stays whole.
  const QSize a = naturalSize(agreeBtn_);
  const QSize r = naturalSize(refuseBtn_);
  const int widest = std::max({kBoxWidth, a.width() + r.width() + 3 * kInset, width()});
  const Question& q = currentQuestion();
  const QFontMetricsF fm(title_->font());
  const double nameRoom = std::max(0.0, widest - 2 * kInset - fm.horizontalAdvance(q.rest) - 2);
  title_->setText(fm.elidedText(q.name, Qt::ElideRight, nameRoom) + q.rest);
  const QSize t = title_->sizeHint();
  const int boxWidth =
      std::min(widest, std::max({kBoxWidth, t.width() + 2 * kInset, a.width() + r.width() + 3 * kInset}));
  bgView_->setGeometry((width() - boxWidth) / 2, (height() - kBoxHeight) / 2, boxWidth, kBoxHeight);
  title_->setGeometry(kInset, kInset, std::min(t.width(), boxWidth - 2 * kInset), t.height());
  agreeBtn_->setGeometry(boxWidth - kInset - a.width(), kBoxHeight - kInset - a.height(), a.width(), a.height());
  refuseBtn_->setGeometry(agreeBtn_->x() - kInset - r.width(), kBoxHeight - kInset - r.height(), r.width(), r.height());
}

void GiveAuthorView::resizeEvent(QResizeEvent*) { layoutBox(); }

GiveAuthorView* GiveAuthorView::sharedIntance() {
  auto& view = sharedPointer();
  if (!view) view = new GiveAuthorView();
  return view.data();
}

void GiveAuthorView::show(const std::string& receiverName, InvitationFinishBlock block) {
  postToMainQueue([name = receiverName, block = std::move(block)]() mutable {
    const std::string invites = LocalizedQString("邀请您投屏").toStdString();
    // One line: a line end in the name shows as a blank, as the label draws it.
    currentQuestion() = {QString::fromStdString(name).replace(QLatin1Char('\n'), QLatin1Char(' ')),
                         QString::fromStdString(invitationQuestion("", invites))};
    sharedPrompt()->show(std::move(block));
  });
}

void GiveAuthorView::hide() {
  // Never shown: nothing to hide, and no overlay to make for it (every disconnect hides it).
  postToMainQueue([] {
    if (sharedPointer() || sharedPrompt()->onShow()) sharedPrompt()->hide();
  });
}

void GiveAuthorView::followKeptWindow() {
  if (!sharedPrompt()->onShow()) return;
  GiveAuthorView* v = sharedPointer().data();
  QWidget* host = overlayWindow();
  if (!host || (v && v->parentWidget() == host)) return;
  LOG_INFO("invitation: it moves to the kept window");
  sharedIntance()->present();
}

void GiveAuthorView::clickAgree() { sharedPrompt()->clickAgree(); }
void GiveAuthorView::clickCancel() { sharedPrompt()->clickCancel(); }

void GiveAuthorView::present() {
  QWidget* host = overlayWindow();
  if (!host) {
    LOG_INFO("invitation: no kept window to show it on");
    return;
  }
  if (parentWidget() != host) setParent(host);
  // The size is taken at each showing.
  setGeometry(0, 0, host->width(), host->height());
  layoutBox();
  raise();
  QWidget::show();
  // The question must be answered in time: a kept window that a cast minimised (or one the
  // user closed) comes to the front with it.
  makeKeyAndOrderFront(host);
}

void GiveAuthorView::removeFromHost() {
  if (parentWidget()) {
    QWidget::hide();
    setParent(nullptr);
  }
}

void installQtInvitationOverlay() { setInvitationOverlay(std::make_shared<QtInvitation>()); }

}  // namespace pivra::views
