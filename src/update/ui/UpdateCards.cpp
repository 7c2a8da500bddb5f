/*
 * Builds the update's three cards on a shared base that paints the white panel and supplies the
 * shadow and the close button. Clicks go outwards through the card's blocks, and a block that is
 * not set makes its click do nothing. Progress comes inwards: the new-version card takes a whole
 * display state, the download card a bare percent. The child widgets are parented to their card or
 * its track, so Qt deletes them with it.
 */
#include "update/ui/UpdateCards.h"

#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "views/SmallViews.h"
#include "views/FlatButton.h"
#include "views/JPFont.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"

namespace pivra::update {
namespace {

const QColor kTextDark(51, 51, 51);
const QColor kTextGrey(102, 102, 102);
const QColor kButtonBlue(87, 143, 255);
const QColor kAccentBlue(55, 114, 251);
const QColor kFailureRed(222, 62, 62);

}  // namespace

// ---- the shared look --------------------------------------------------------------------------

UpdateCardBase::UpdateCardBase(QSize size, QWidget* parent) : QWidget(parent) {
  resize(size);
  auto* shadow = new QGraphicsDropShadowEffect(this);
  // An alpha of 51 out of 255 makes the shadow 20 % opaque.
  shadow->setColor(QColor(52, 52, 52, 51));
  shadow->setOffset(0, 10);
  shadow->setBlurRadius(10);
  setGraphicsEffect(shadow);

  closeBtn_ = views::cornerCloseButton(this, size.width());
  // The block is looked up at click time, so closeBlock may be set or replaced after construction.
  connect(closeBtn_, &QPushButton::clicked, this, [this] { clickCloseBtn(); });
}

void UpdateCardBase::clickCloseBtn() {
  if (closeBlock) closeBlock();
}

// Only the rounded shape is painted, so the corners outside it keep showing what lies behind the
// card.
void UpdateCardBase::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(rect()), 10, 10);
}

views::FlatButton* UpdateCardBase::makeBottomButton(const QRect& frame, const QColor& color, const char* titleKey) {
  auto* b = new views::FlatButton(frame, this);
  b->setCornerRadius(4);
  b->setBorderWidth(0);
  b->setButtonColor(color);
  // A factor of 115 divides the colour's brightness by 1.15: a value of 255 drops to about 222.
  // The active border below uses the same shade, so it matches the fill.
  b->setActiveButtonColor(color.darker(115));
  b->setBorderColor(color);
  b->setActiveBorderColor(color.darker(115));
  b->setTextColor(Qt::white);
  b->setActiveTextColor(Qt::white);
  b->setTitleFont(views::JPFont::getJPFontWithFontSize(14));
  b->setTitle(views::LocalizedQString(titleKey));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

views::NSLabel* UpdateCardBase::makeLabel(const QRect& frame, double fontSize, const QColor& color, bool centred) {
  auto* l = new views::NSLabel(frame, this);
  l->setBackgroundColor(QColor(Qt::transparent));
  l->setTextColor(color);
  l->setFont(views::JPFont::getJPFontWithFontSize(fontSize));
  l->setTextAlignment(centred ? views::TextAlignment::Center : views::TextAlignment::Left);
  return l;
}

// ---- the latest-version card ------------------------------------------------------------------

LatestVersionView::LatestVersionView(QWidget* parent) : UpdateCardBase(kSize, parent) {
  titleText_ = makeLabel(QRect(24, 78, 308, 30), 16, kTextDark, true);
  titleText_->setText(views::LocalizedQString("setting_CurrentlyLatestVersion"));
  // Half of the width left over goes on each side, which centres the button; a card 356 wide would
  // put it at x = 118.
  sureBtn_ = makeBottomButton(QRect((kSize.width() - 120) / 2, 160, 120, 36), kButtonBlue, "setting_determine");
  // The confirm button takes the same path as the close button, so one closeBlock serves both.
  connect(sureBtn_, &views::FlatButton::clicked, this, [this] { clickCloseBtn(); });
}

// ---- the new-version card ---------------------------------------------------------------------

DiscoverNewVersionView::DiscoverNewVersionView(QWidget* parent) : UpdateCardBase(kSize, parent) {
  titleText_ = makeLabel(QRect(16, 18, 210, 26), 16, kTextDark, false);
  // font() gives a read-only reference, so the font is copied, made bold and set again, which
  // keeps the family and size chosen in makeLabel.
  QFont bold = titleText_->font();
  bold.setBold(true);
  titleText_->setFont(bold);
  titleText_->setText(views::LocalizedQString("setting_newVersionFound"));
  versionText_ = makeLabel(QRect(16, 48, 244, 20), 13, kTextGrey, false);

  textView_ = new QPlainTextEdit(this);
  textView_->setObjectName(QStringLiteral("textView"));
  textView_->setGeometry(16, 74, 244, 85);
  textView_->setReadOnly(true);
  textView_->setFrameShape(QFrame::NoFrame);
  textView_->setFont(views::JPFont::getJPFontWithFontSize(12));
  textView_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: white; color: rgb(102,102,102); }"));
  // A text document has a margin of its own by default. Without it the notes start at x = 16, in
  // line with the labels above.
  textView_->document()->setDocumentMargin(0);

  // The notes end at 74 + 85 = 159, so this line starts two pixels below them. It stays hidden
  // until a failed state arrives.
  downloadFailedLabel_ = makeLabel(QRect(16, 161, 244, 20), 12, kFailureRed, true);
  downloadFailedLabel_->setObjectName(QStringLiteral("downloadFailedLabel"));
  downloadFailedLabel_->hide();

  updateBtn_ = makeBottomButton(QRect(16, kSize.height() - 16 - 38, 244, 38), kAccentBlue, "setting_update");
  connect(updateBtn_, &views::FlatButton::clicked, this, [this] { clickUpdateBtn(); });
}

void DiscoverNewVersionView::clickUpdateBtn() {
  if (updateBlock) updateBlock();
}

void DiscoverNewVersionView::showDownload(const DownloadDisplayState& state) {
  // Every state that is not a failure empties and hides this label, so an old failure text does
  // not stay up beside a new download.
  downloadFailedLabel_->setText(state.failed ? QString::fromStdString(state.label) : QString());
  downloadFailedLabel_->setVisible(state.failed);
  // Complete or failed: the display goes (the button is free again).
  progress_.show(state, [this] {
    // It covers the update button, so a click on it goes to the card.
    auto* track = new DownloadProgressView(QSize(static_cast<int>(kDownloadTrackWidth), 38), kTextDark,
                                           views::TextAlignment::Center, views::FilledView::Clicks::ToParent, this);
    // Position and height repeat those of updateBtn_; the two must be changed together, or part of
    // the button stays clickable during a download.
    track->move(16, kSize.height() - 16 - 38);
    return track;
  });
}

// ---- the download card ------------------------------------------------------------------------

VersionUpdateView::VersionUpdateView(QWidget* parent) : UpdateCardBase(kSize, parent) {
  titleLab_ = makeLabel(QRect(24, 40, 308, 26), 16, kTextDark, true);
  titleLab_->setText(views::LocalizedQString("setting_newVersionFound"));
  versionLab_ = makeLabel(QRect(24, 74, 308, 20), 13, kTextGrey, true);
  progressBgView_ = new views::FilledView(QColor(245, 245, 245), 4, this);
  progressBgView_->setObjectName(QStringLiteral("progressBgView"));
  progressBgView_->setGeometry(40, 118, kSize.width() - 80, 8);
  // The fill is a child of the track, so its coordinates start at the track's left edge and it is
  // clipped to the track.
  progressView_ = new views::FilledView(kButtonBlue, 4, progressBgView_);
  progressView_->setObjectName(QStringLiteral("progressView"));
  cancelBtn_ = makeBottomButton(QRect((kSize.width() - 120) / 2, 160, 120, 36), kButtonBlue, "setting_cancel");
  connect(cancelBtn_, &views::FlatButton::clicked, this, [this] { clickCancelBtn(); });
  // Gives the fill a geometry before the first percent arrives.
  layoutBar();
}

void VersionUpdateView::clickCancelBtn() {
  if (cancelBlock) cancelBlock();
}

void VersionUpdateView::setProgress(double percent) {
  progress_ = percent;
  layoutBar();
}

void VersionUpdateView::layoutBar() {
  const double w = progressBgView_ ? progressBgView_->width() : 0;
  // rightContens_ is the unfilled width at the right end. With a track of 276 and 25 percent it is
  // 276 - 69 = 207, which leaves a fill of 69.
  rightContens_ = w - progress_ / 100.0 * w;
  if (progressView_) {
    progressView_->setGeometry(0, 0, static_cast<int>(std::lround(w - rightContens_)), progressBgView_->height());
  }
}

void VersionUpdateView::resizeEvent(QResizeEvent* e) {
  UpdateCardBase::resizeEvent(e);
  layoutBar();
}

// Clicks on the card itself go nowhere.
void VersionUpdateView::mousePressEvent(QMouseEvent* e) { e->accept(); }
// An ignored mouse event is passed on to the parent widget. Accepting the release as well as the
// press keeps both halves of a click on the card.
void VersionUpdateView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }

}  // namespace pivra::update
