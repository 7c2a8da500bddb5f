/*
 * Draws a progress sheet over a whole screen widget: a white card with a message, an informative
 * line and one button. Every text setter, and every resize, runs layoutCard(), which measures the
 * current texts again and places the card and its children. The card paints its own face, while
 * the sheet around it paints the shadow and swallows clicks. The button and Escape both end in
 * pressButton(), which runs the owner's block and leaves the sheet open.
 */
#include "Screen/vc/connected/ui/UploadSheetView.h"

#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "views/JPFont.h"

namespace pivra {

namespace {

constexpr int kPadding = 20;
constexpr int kTextGap = 6;
constexpr int kButtonGap = 16;
constexpr int kButtonHeight = 28;
constexpr int kButtonLeast = 96;
constexpr double kCornerRadius = 6;
const QColor kInk(51, 51, 51);
const QColor kGrey(102, 102, 102);

// The card: white, its top edge on the screen's top, rounded below.
class SheetCard : public QWidget {
 public:
  explicit SheetCard(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The top edge lies 6 above the widget, so the upper rounded corners are clipped away and the
    // card seems to hang from the screen's top. The half-pixel insets keep the 1-wide border
    // inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.5, -kCornerRadius, -0.5, -0.5);
    path.addRoundedRect(r, kCornerRadius, kCornerRadius);
    p.setPen(QPen(QColor(200, 200, 200), 1));
    p.setBrush(Qt::white);
    p.drawPath(path);
  }
};

QLabel* textLabel(QWidget* parent, double size, bool bold, const QColor& color) {
  auto* l = new QLabel(parent);
  // Plain text keeps a message holding something like "<b>" from being read as markup.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont f = views::JPFont::getJPFontWithFontSize(size);
  f.setBold(bold);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  return l;
}

}  // namespace

UploadSheetView::UploadSheetView(QWidget* screen) : QWidget(screen) {
  setFocusPolicy(Qt::StrongFocus);
  card_ = new SheetCard(this);
  message_ = textLabel(card_, 14, true, kInk);
  info_ = textLabel(card_, 12, false, kGrey);
  button_ = new QPushButton(card_);
  button_->setFont(views::JPFont::getJPFontWithFontSize(13));
  button_->setCursor(Qt::PointingHandCursor);
  button_->setStyleSheet(
      "QPushButton { background: white; color: rgb(55,114,251); border: 1px solid rgb(55,114,251);"
      " border-radius: 4px; padding: 0px 12px; }"
      "QPushButton:pressed { background: rgb(232,239,254); }");
  connect(button_, &QPushButton::clicked, this, [this] { pressButton(); });
  if (screen) setGeometry(screen->rect());
  layoutCard();
}

void UploadSheetView::setMessage(const QString& text) {
  message_->setText(text);
  layoutCard();
}

void UploadSheetView::setInformativeText(const QString& text) {
  info_->setText(text);
  layoutCard();
}

void UploadSheetView::setButtonTitle(const QString& title) {
  button_->setText(title);
  layoutCard();
}

void UploadSheetView::pressButton() {
  // The owner may close (delete later) the sheet from the block.
  auto block = onButton_;
  // With no block set, a press does nothing.
  if (block) block();
}

void UploadSheetView::layoutCard() {
  const int inner = kSheetWidth - 2 * kPadding;
  const int messageHeight = std::max(message_->heightForWidth(inner), QFontMetrics(message_->font()).height());
  // An empty progress line keeps its place, so the card does not grow at the first percentage.
  const int infoHeight = std::max(info_->heightForWidth(inner), QFontMetrics(info_->font()).height());
  const QFontMetricsF buttonText(button_->font());
  // Text width plus padding (2 * 12), borders (2) and 8 spare, held between 96 and the inner width
  // of 380: text 50 wide needs 84 and gets 96, text 100 wide gets 134.
  const int buttonWidth =
      std::min(inner, std::max(kButtonLeast, static_cast<int>(std::ceil(buttonText.horizontalAdvance(button_->text()))) + 2 * 12 + 2 + 8));
  const int height = kPadding + messageHeight + kTextGap + infoHeight + kButtonGap + kButtonHeight + kPadding;
  card_->setGeometry((width() - kSheetWidth) / 2, 0, kSheetWidth, height);
  message_->setGeometry(kPadding, kPadding, inner, messageHeight);
  // QRect::bottom() is top + height - 1, hence the + 1.
  info_->setGeometry(kPadding, message_->geometry().bottom() + 1 + kTextGap, inner, infoHeight);
  button_->setGeometry(kSheetWidth - kPadding - buttonWidth, height - kPadding - kButtonHeight, buttonWidth, kButtonHeight);
  // The shadow is painted by the sheet outside the card, so it must be redrawn when the card
  // changes size.
  update();
}

void UploadSheetView::resizeEvent(QResizeEvent*) { layoutCard(); }

// Escape, unused by the idle button, climbs through the card to keyPressEvent().
void UploadSheetView::showEvent(QShowEvent*) { button_->setFocus(Qt::OtherFocusReason); }

void UploadSheetView::paintEvent(QPaintEvent*) {
  // The card's soft shadow below it.
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card = QRectF(card_->geometry()).translated(0, 3);
  // The six faint layers overlap, so the shadow is darkest beside the card and fades over 6
  // pixels, or 9 below because of the shift by 3.
  for (int i = 6; i >= 1; --i) {
    QPainterPath path;
    path.addRoundedRect(card.adjusted(-i, -i, i, i), kCornerRadius + i, kCornerRadius + i);
    p.fillPath(path, QColor(0, 0, 0, 5));
  }
}

void UploadSheetView::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    e->accept();
    pressButton();
    return;
  }
  QWidget::keyPressEvent(e);
}

// Clicks beside the card stay here.
void UploadSheetView::mousePressEvent(QMouseEvent* e) { e->accept(); }
// QWidget's own handlers ignore these events, which would pass them to the parent screen.
void UploadSheetView::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }
void UploadSheetView::mouseDoubleClickEvent(QMouseEvent* e) { e->accept(); }
void UploadSheetView::wheelEvent(QWheelEvent* e) { e->accept(); }

}  // namespace pivra
