/*
 * Builds the settings panel from fixed coordinates and couples it in both directions to a
 * HomeSettingController. Clicks and edits go from the widgets' signals to the controller; what it
 * wants shown comes back through Bridge, which sets texts, images and the caret. Bridge uses the
 * child widgets without testing them for null, so the constructor calls setUI() only after build()
 * has made them.
 */
#include "home/ui/HomeSettingView.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "views/FlatButton.h"
#include "views/Hover.h"
#include "views/JPFont.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"
#include "views/SmallViews.h"

namespace pivra::home {

namespace {

const QColor kNameBorder(221, 221, 221);

// The white, rounded, bordered background of the name field.
class NameBackground final : public QWidget {
 public:
  explicit NameBackground(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(kNameBorder, 1));
    p.setBrush(Qt::white);
    // A pen 1 wide is centred on its path, so the path sits half a point inside. At 244 x 36 it
    // runs from 0.5 to 243.5 and the stroke covers 0 to 244 without being clipped.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  }
};

const char* choiceImage(bool chosen) { return chosen ? "已选择" : "未选择"; }

}  // namespace

// The controller's view: forwards to the widget while it exists.
class HomeSettingView::Bridge final : public settings::HomeSettingViewPort {
 public:
  explicit Bridge(HomeSettingView* v) : v_(v) {}
  // With the widget gone the name reads as empty, which a caller can't tell from an empty field.
  std::string nameText() const override { return v_ ? v_->nameLabel_->text().toStdString() : std::string(); }
  void setNameText(const std::string& text) override {
    if (v_) v_->nameLabel_->setText(QString::fromStdString(text));
  }
  void setNameCaretToStart() override {
    if (v_) v_->nameLabel_->setCursorPosition(0);
  }
  // The position counts UTF-16 units, as QLineEdit does, not the bytes of the UTF-8 text.
  void setNameCaret(size_t position) override {
    if (v_) v_->nameLabel_->setCursorPosition(static_cast<int>(position));
  }
  // Outside editing the field is a plain display: read-only, out of the focus chain and without a
  // leftover selection. The same button serves both states and changes its image from edit to
  // confirm.
  void setEditing(bool editing) override {
    if (!v_) return;
    v_->nameLabel_->setReadOnly(!editing);
    v_->nameLabel_->setFocusPolicy(editing ? Qt::StrongFocus : Qt::NoFocus);
    v_->editNameBtn_->setImageName(editing ? "黑对勾" : "修改");
    if (!editing) v_->nameLabel_->deselect();
  }
  void focusNameField() override {
    if (!v_) return;
    v_->nameLabel_->setFocus(Qt::OtherFocusReason);
    // With everything selected, the first typed character replaces the old name, provided
    // setEditing(true) came before.
    v_->nameLabel_->selectAll();
  }
  // One flag sets both images, so exactly one of the two is shown as chosen.
  void setNetworkModeStandard(bool standard) override {
    if (!v_) return;
    v_->standardBtn_->setImageName(choiceImage(standard));
    v_->weakNetworkBtn_->setImageName(choiceImage(!standard));
  }
  void setAspectRatioBox(bool on) override {
    if (!v_) return;
    v_->bevelBtn_->setImageName(on ? "icon_multi_selected" : "icon_multi_normal");
    // Here the tag follows the state of the box. In the two-way choices it is fixed when they are
    // built and tells which of the two was clicked.
    v_->bevelBtn_->tag = on ? 1 : 0;
  }
  void setCastInviteAuto(bool autoAccept) override {
    if (!v_) return;
    v_->autoConfirmBtn_->setImageName(choiceImage(autoAccept));
    v_->needAuthorBtn_->setImageName(choiceImage(!autoAccept));
  }
  void removeFromSuperview() override {
    if (v_) v_->removeFromSuperview();
  }

 private:
  QPointer<HomeSettingView> v_;
};

HomeSettingView::HomeSettingView(QWidget* parent) : HomeSettingView(settings::HomeSettingController::Dependencies{}, parent) {}

HomeSettingView::HomeSettingView(settings::HomeSettingController::Dependencies deps, QWidget* parent) : HomePanel(parent) {
  setObjectName(QStringLiteral("HomeSettingView"));
  controller_ = settings::HomeSettingController::create(std::move(deps));
  bridge_ = std::make_shared<Bridge>(this);
  controller_->setView(bridge_);
  build();
  controller_->setUI();
  hide();
}

// Should the controller still hold the bridge, its guarded pointer turns later calls into no-ops
// once the widget is destroyed.
HomeSettingView::~HomeSettingView() { bridge_.reset(); }

void HomeSettingView::build() {
  const int w = kPanelWidth - 32;

  settingLab_ = panelLabel(this, QRect(16, 14, 200, 28), views::LocalizedQString("setUp"), 18, kPanelInk, true);
  closeBtn_ = panelCloseButton(this);
  connect(closeBtn_, &QPushButton::clicked, this, [this] { controller_->clickhiddenView(); });

  // The device name.
  panelLabel(this, QRect(16, 58, w, 22), views::LocalizedQString("setting_deviceName"), 14, kPanelAccent, true);
  // Made before the field and the edit button: later siblings are stacked on top, so these are
  // drawn over the white background.
  nameLabelBgView_ = new NameBackground(this);
  nameLabelBgView_->setGeometry(16, 86, w, 36);
  nameLabel_ = new QLineEdit(this);
  nameLabel_->setObjectName(QStringLiteral("nameLabel"));
  // The field ends at 24 + 202 = 226, which leaves 4 before the edit button at 230. That button
  // ends at 254, 6 short of the background's right edge at 260.
  nameLabel_->setGeometry(24, 90, w - 8 - 34, 28);
  nameLabel_->setFrame(false);
  // The border comes from NameBackground, so the macOS focus ring is switched off.
  nameLabel_->setAttribute(Qt::WA_MacShowFocusRect, false);
  nameLabel_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: rgb(51,51,51); }"));
  QFont nameFont = nameLabel_->font();
  nameFont.setPixelSize(14);
  nameLabel_->setFont(nameFont);
  nameLabel_->setReadOnly(true);
  nameLabel_->installEventFilter(this);
  // textEdited fires for the user's typing but not for setText(), so a text the controller sets
  // through the bridge does not come back to it as another edit.
  connect(nameLabel_, &QLineEdit::textEdited, this, [this](const QString& t) {
    controller_->controlTextDidChange(t.toStdString(), static_cast<size_t>(nameLabel_->cursorPosition()));
  });
  connect(nameLabel_, &QLineEdit::returnPressed, this, [this] { controller_->doCommandBySelector("insertNewline:"); });
  editNameBtn_ = new ImageButton("修改", 20, this);
  editNameBtn_->setObjectName(QStringLiteral("editNameBtn"));
  editNameBtn_->setGeometry(16 + w - 6 - 24, 86 + 6, 24, 24);
  connect(editNameBtn_, &QPushButton::clicked, this, [this] { controller_->clickChangeDeviceName(); });

  // A choice of two: an image button and its label each, side by side where both labels fit
  // the panel's width, else one below the other. Returns the y below them.
  const auto choices = [this, w](int y, const char* firstKey, const char* secondKey, auto click,
                                 ImageButton** first, ImageButton** second) {
    constexpr int kButton = 22, kToLabel = 4, kBetween = 16, kRow = 28;
    const QString texts[] = {views::LocalizedQString(firstKey), views::LocalizedQString(secondKey)};
    const QFontMetricsF metrics(views::JPFont::getJPFontWithFontSize(14));
    int widths[2];
    // Rounded up, so that a fractional text width never yields a label narrower than its words.
    for (int i = 0; i < 2; ++i) widths[i] = static_cast<int>(std::ceil(metrics.horizontalAdvance(texts[i])));
    // The fixed parts take 68 of the 244 points, which leaves 176 for both labels. Widths 80 and
    // 90 give 238 and fit, with the second button at x = 138. Widths 80 and 100 give 248 and go
    // one below the other, each label then 218 wide.
    const int pair = 2 * (kButton + kToLabel) + widths[0] + kBetween + widths[1];
    const bool sideBySide = pair <= w;
    int x = 16;
    for (int i = 0; i < 2; ++i) {
      auto* b = new ImageButton("未选择", 18, this);
      b->tag = i == 0 ? 1 : 0;  // tag 1 is the first choice
      b->setGeometry(x, y, kButton, kButton);
      const int labelWidth = sideBySide ? widths[i] : w - kButton - kToLabel;
      auto* words = panelLabel(this, QRect(x + kButton + kToLabel, y, labelWidth, kButton), texts[i], 14, kPanelInk, true);
      views::clickWithButton(words, b);
      // The tag is read at the click and passed to the member function given as `click`, so one
      // handler serves both buttons and both choices.
      connect(b, &QPushButton::clicked, this, [this, b, click] { (controller_.get()->*click)(b->tag); });
      *(i == 0 ? first : second) = b;
      if (sideBySide) {
        x += kButton + kToLabel + widths[i] + kBetween;
      } else if (i == 0) {
        y += kRow;
      }
    }
    // In the stacked case y has already moved down one row: from 170 the result is 198 side by
    // side and 226 stacked.
    return y + kRow;
  };

  panelLabel(this, QRect(16, 140, w, 22), views::LocalizedQString("setting_projectionQuality"), 14, kPanelAccent, true);
  int y = choices(170, "setting_standardMode", "setting_weakNetworkMode",
                  &settings::HomeSettingController::clickNetworkModeBtn, &standardBtn_, &weakNetworkBtn_);

  // From here down the positions follow the choice above. With both choices side by side the box
  // is at 242 and the log button at 350; with both stacked they are at 270 and 406.
  y += 14;
  panelLabel(this, QRect(16, y, w, 22), views::LocalizedQString("setting_scaleSettings"), 14, kPanelAccent, true);
  y += 30;
  bevelBtn_ = new ImageButton("icon_multi_normal", 18, this);
  bevelBtn_->setObjectName(QStringLiteral("bevelBtn"));
  bevelBtn_->setGeometry(16, y, 22, 22);
  connect(bevelBtn_, &QPushButton::clicked, this, [this] { controller_->clickAspectRatioBtn(); });
  views::clickWithButton(
      panelLabel(this, QRect(42, y, w - 26, 22), views::LocalizedQString("setting_keepAspectRatio"), 14, kPanelInk, true),
      bevelBtn_);
  y += 28 + 14;

  panelLabel(this, QRect(16, y, w, 22), views::LocalizedQString("投屏邀请"), 14, kPanelAccent, false);
  y = choices(y + 30, "自动接受", "需要授权", &settings::HomeSettingController::clickCastInviteBtn, &autoConfirmBtn_,
              &needAuthorBtn_);

  logsBtn_ = panelButton(this, QRect(16, y + 8, w, 36), views::LocalizedQString("setting_logs"));
  logsBtn_->setObjectName(QStringLiteral("logsBtn"));
  connect(logsBtn_, &views::FlatButton::clicked, this, [this] { controller_->clickLogs(); });

  aboutBtn_ = panelButton(this, QRect(16, height() - 16 - 36, w, 36), views::LocalizedQString("setting_about"));
  aboutBtn_->setObjectName(QStringLiteral("aboutBtn"));
  connect(aboutBtn_, &views::FlatButton::clicked, this, [this] { controller_->clickAbout(); });
}

// The height at build time is not the final one, so the button is placed again after each pin. In
// a panel 600 high it goes to y = 548, leaving 16 below it.
void HomeSettingView::layoutBottom() { aboutBtn_->move(16, height() - 16 - 36); }

// The panel stays a child of the home window (which owns it) and is only hidden: it is shown
// again with its fields as they were left.
void HomeSettingView::removeFromSuperview() {
  // The hover text may still be up for the name field when the panel closes, so it is taken down
  // as well.
  views::Hover::hide();
  hide();
}

bool HomeSettingView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == nameLabel_ && event->type() == QEvent::Enter) {
    // The whole name, which the field may cut.
    views::Hover::showHoverWithTitle(nameLabel_->text(), this, nameLabel_);
  } else if (watched == nameLabel_ && event->type() == QEvent::Leave) {
    views::Hover::hide();
  }
  // The field's events are only observed. The base class decides the result, so its own filtering
  // goes on working for whatever else it watches.
  return HomePanel::eventFilter(watched, event);
}

}  // namespace pivra::home
