/*
 * Runs the code entry from typing to hand-over. Each user edit passes through
 * controlTextDidChange, which rewrites the field with the filtered text and enables the connect
 * button only when something is left. Enter and the button both end in clickConnectBtn, which
 * passes the code to the block, empties the field and hides the overlay. The overlay is hidden and
 * not destroyed by its own code, so showOver can bring the same object back. Sizes are worked out
 * in resizeEvent from the texts' measured widths.
 */
#include "home/ui/HomeEnterView.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "home/HomeInputFilter.h"
#include "views/FlatButton.h"
#include "views/Images.h"
#include "views/JPFont.h"
#include "views/LocalizedQString.h"
#include "views/SmallViews.h"

namespace pivra::home {

namespace {

const QColor kAccent(55, 114, 251);
QColor accent(double alpha) {
  QColor c = kAccent;
  c.setAlphaF(alpha);
  return c;
}

// The least width; cardWidth may widen the card for longer texts. The height is fixed.
constexpr int kCardWidth = 360;
constexpr int kCardHeight = 210;

}  // namespace

HomeEnterView::HomeEnterView(QWidget* parent) : QWidget(parent) {
  enterView_ = new views::FilledView(Qt::white, 8, this, views::FilledView::Clicks::ToParent);

  titleLab_ = new QLabel(enterView_);
  // QLabel otherwise guesses the format and could read a translated text as markup.
  titleLab_->setTextFormat(Qt::PlainText);
  titleLab_->setAlignment(Qt::AlignCenter);
  titleLab_->setText(views::LocalizedQString("home_inputCode_title"));
  titleLab_->setFont(views::JPFont::getJPFontWithFontSize(18));
  QPalette tp = titleLab_->palette();
  tp.setColor(QPalette::WindowText, QColor(51, 51, 51));
  titleLab_->setPalette(tp);

  textField_ = new QLineEdit(enterView_);
  textField_->setFont(views::JPFont::getJPFontWithFontSize(16));
  textField_->setPlaceholderText(views::LocalizedQString("home_inputCode_text"));
  textField_->setAttribute(Qt::WA_MacShowFocusRect, false);
  textField_->setStyleSheet(
      "QLineEdit { background: white; border: 1px solid rgb(195,195,195); border-radius: 4px; padding-left: 8px; }");
  QPalette fp = textField_->palette();
  fp.setColor(QPalette::Text, kAccent);
  fp.setColor(QPalette::PlaceholderText, QColor(102, 102, 102));
  textField_->setPalette(fp);

  connectBtn_ = new views::FlatButton(enterView_);
  connectBtn_->setTitle(views::LocalizedQString("home_connect"));
  connectBtn_->setTitleFont(views::JPFont::getJPFontWithFontSize(14));
  connectBtn_->setTextColor(Qt::white);
  connectBtn_->setBorderWidth(0);
  connectBtn_->setCornerRadius(4);
  // The field starts empty, so there is nothing to connect with yet.
  setConnectEnabled(false);

  closeBtn_ = new QPushButton(enterView_);
  closeBtn_->setIcon(QIcon(views::imageNamed(QStringLiteral("icon_close"))));
  closeBtn_->setIconSize(QSize(20, 20));
  closeBtn_->setFlat(true);
  closeBtn_->setCursor(Qt::PointingHandCursor);
  closeBtn_->setStyleSheet("QPushButton { border: none; background: transparent; }");

  // Only the user's edits are filtered; text set here is left as it is.
  connect(textField_, &QLineEdit::textEdited, this, [this](const QString& t) { controlTextDidChange(t); });
  connect(textField_, &QLineEdit::returnPressed, this, [this] { insertNewline(); });
  connect(connectBtn_, &views::FlatButton::clicked, this, [this] { clickConnectBtn(); });
  connect(closeBtn_, &QPushButton::clicked, this, [this] { clickCloseBtn(); });
  hide();
}

// Keeps the look and the state together: full accent when enabled, 40 percent opacity when not.
void HomeEnterView::setConnectEnabled(bool enabled) {
  connectBtn_->setButtonColor(accent(enabled ? 1.0 : 0.4));
  connectBtn_->setEnabled(enabled);
}

// Does nothing without a host. A changed parent is set before show, because setParent hides the
// widget. The focus is also set here, as an overlay that is already visible gets no new show
// event.
void HomeEnterView::showOver(QWidget* host) {
  if (!host) return;
  if (parentWidget() != host) setParent(host);
  setGeometry(host->rect());
  raise();
  show();
  textField_->setFocus(Qt::OtherFocusReason);
}

void HomeEnterView::controlTextDidChange(const QString& text) {
  const std::string typed = text.toStdString();
  const std::string filtered = filterCodeFieldText(typed);
  if (filtered != typed) {
    // The caret stays where the person typed (setText alone would put it at the end).
    const size_t caret = codeFieldCaret(typed, static_cast<size_t>(textField_->cursorPosition()));
    // The caret was worked out above because setText moves the cursor. setText does not emit
    // textEdited, so this rewrite does not call the handler again.
    textField_->setText(QString::fromStdString(filtered));
    textField_->setCursorPosition(static_cast<int>(caret));
  }
  // Judged by the filtered text: input of which nothing survives the filter leaves the button
  // disabled.
  setConnectEnabled(!filtered.empty());
}

bool HomeEnterView::insertNewline() {
  if (textField_->text().isEmpty()) return false;
  // Shows the button at full accent while the block runs; clearField dims it again afterwards.
  connectBtn_->setButtonColor(kAccent);
  clickConnectBtn();
  return true;
}

// The code is copied out first, so emptying the field cannot affect what the block received. An
// empty field leaves the overlay open, while a missing block still lets it be emptied and hidden.
void HomeEnterView::clickConnectBtn() {
  const QString code = textField_->text();
  if (code.isEmpty()) return;
  // The block may drop this overlay; it is then deleted later, so the steps below are safe.
  if (connectBlock_) connectBlock_(code);
  clearField();
  removeFromSuperview();
}

// The typed text is kept, so the overlay shows it again if it is reopened.
void HomeEnterView::clickCloseBtn() { removeFromSuperview(); }

void HomeEnterView::clearField() {
  textField_->setText(QString());
  // Needed because setText does not emit textEdited, so the handler that normally updates the
  // button does not run.
  setConnectEnabled(false);
}

void HomeEnterView::removeFromSuperview() { hide(); }

// The card is wide enough for its title and for the field's placeholder, whole, up to the
// window's width less a margin.
int HomeEnterView::cardWidth() const {
  const QFontMetricsF title(titleLab_->font()), field(textField_->font());
  const QMargins m = textField_->textMargins();
  // The field's frame and padding (the style sheet's 1 px border and 8 px left padding) and the
  // line edit's own 2 px text margin on each side.
  const double fieldChrome = 2 + 8 + 2 * 2 + m.left() + m.right() + 4;
  // The title needs 20 on each side for its label plus 34 on each side to keep the centred text
  // clear of the close button; the field needs 30 on each side. With no text margins, a title 300
  // wide asks for 408 and a placeholder 250 wide for 250 + 18 + 60 = 328, so the card becomes 408.
  const double wanted = std::max({double(kCardWidth), std::ceil(title.horizontalAdvance(titleLab_->text())) + 40 + 2 * 34,
                                  std::ceil(field.horizontalAdvance(textField_->placeholderText()) + fieldChrome) + 60});
  // The cap is the overlay's width less 40, but never under 360. A wanted 408 becomes 390 in an
  // overlay 430 wide, and 360 in one 380 wide.
  return static_cast<int>(std::min(wanted, std::max(double(kCardWidth), double(width() - 40))));
}

// Centres the card, then places its children in card coordinates. An overlay of 800 by 600 with a
// 360 card puts the card at 220, 195. The close button keeps 10 from the right edge at any card
// width.
void HomeEnterView::resizeEvent(QResizeEvent*) {
  const int cw = cardWidth();
  enterView_->setGeometry((width() - cw) / 2, (height() - kCardHeight) / 2, cw, kCardHeight);
  titleLab_->setGeometry(20, 24, cw - 40, 30);
  textField_->setGeometry(30, 70, cw - 60, 38);
  connectBtn_->setGeometry(30, 130, cw - 60, 38);
  closeBtn_->setGeometry(cw - 34, 10, 24, 24);
}

void HomeEnterView::showEvent(QShowEvent*) { textField_->setFocus(Qt::OtherFocusReason); }

// Fills with black at 20 percent, leaving the corners outside the radius of 10 unpainted.
void HomeEnterView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath dim;
  dim.addRoundedRect(QRectF(rect()), 10, 10);
  p.fillPath(dim, QColor::fromRgbF(0, 0, 0, 0.2));
}

// Clicks on the dimmed area go no further.
void HomeEnterView::mousePressEvent(QMouseEvent* e) { e->accept(); }
void HomeEnterView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }
void HomeEnterView::mouseDoubleClickEvent(QMouseEvent* e) { e->accept(); }
// An ignored wheel event travels on to the parent widget, so without this the host beneath would
// receive it.
void HomeEnterView::wheelEvent(QWheelEvent* e) { e->accept(); }

}  // namespace pivra::home
