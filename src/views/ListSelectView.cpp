/*
 * Builds a pop-up list of clickable rows and reports the chosen entry. The list first settles its
 * width from the titles, then its frame, then creates one child row per entry. A click travels
 * from the row's mouse release through clickItem to a relay in the list, which calls the creator's
 * block. Frames are computed with a bottom-left origin and flipped just before they reach Qt, so a
 * parent's height must be final before its children are placed.
 */
#include "views/ListSelectView.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPointer>

#include <cmath>

#include "views/Images.h"
#include "views/NSLabel.h"
#include "views/PanelPaint.h"

namespace pivra::views {
namespace {

QRect toQRect(const Rect& topLeft) {
  // Rounds to the nearest pixel, halves away from zero: 10.5 becomes 11.
  return QRect(static_cast<int>(std::lround(topLeft.x)), static_cast<int>(std::lround(topLeft.y)),
               static_cast<int>(std::lround(topLeft.width)), static_cast<int>(std::lround(topLeft.height)));
}

// The chooser's soft shadow: black at 10 %, 4 below, blur 4.
void paintRounded(QWidget* w, const QColor& color) { paintRoundedFill(w, kListSelectCornerRadius, color); }

const QColor kHoverGrey = QColor::fromRgbF(230.0f / 255, 230.0f / 255, 230.0f / 255, 1);

// The width that fits every title of the model in its row (the given one when it does).
double widthForTitles(double given, const std::vector<ListSelectEntry>& model) {
  const QFontMetricsF metrics(listSelectTitleFont());
  double width = given;
  // Each result is the starting width of the next call, so a wide title's demand carries through
  // to the end.
  for (const ListSelectEntry& e : model)
    width = listSelectWidthFor(width, e.image.has_value(), metrics.horizontalAdvance(QString::fromStdString(e.title)));
  return width;
}

}  // namespace

// Used both to measure in widthForTitles and to draw in the rows. The two must stay the same font,
// or the computed width would not match the drawn titles.
QFont listSelectTitleFont() {
  QFont font = QApplication::font();
  font.setPixelSize(static_cast<int>(kListSelectFontSize));
  return font;
}

Rect bottomLeftFrameOf(const QWidget* widget) {
  const QRect g = widget->geometry();
  const double parentHeight = widget->parentWidget() ? widget->parentWidget()->height() : 0;
  // The flip is its own inverse, so it also serves in this direction. In a parent 600 high, a
  // control at y 100 with height 30 gets y 600 - 100 - 30 = 470.
  return flipToTopLeft({double(g.x()), double(g.y()), double(g.width()), double(g.height())}, parentHeight);
}

ListSelectItemView::ListSelectItemView(const Rect& frame, ListSelectEntry entry, ListSelectBlock block, QWidget* parent)
    : QWidget(parent), model_(std::move(entry)), block_(std::move(block)) {
  // Without a parent the row's own height stands in, so a frame at y 0 stays at y 0.
  const double parentHeight = parent ? parent->height() : frame.height;
  setGeometry(toQRect(flipToTopLeft(frame, parentHeight)));

  if (model_.image) {
    icon_ = new QLabel(this);
    icon_->setScaledContents(true);
    icon_->setPixmap(imageNamed(QString::fromStdString(*model_.image)));
    place(icon_, listSelectIconFrame());
  }
  title_ = new NSLabel(this);
  place(title_, listSelectTitleFrame(model_.image.has_value(), frame.width));
  title_->setFont(listSelectTitleFont());
  title_->setTextColor(Qt::black);
  title_->setBackgroundColor(Qt::transparent);
  title_->setText(QString::fromStdString(model_.title));
  // The labels let the mouse through, so that press, release and hover are handled by the row as a
  // whole.
  title_->setAttribute(Qt::WA_TransparentForMouseEvents);

  check_ = new QLabel(this);
  check_->setScaledContents(true);
  check_->setPixmap(imageNamed(QString::fromUtf8(kListSelectCheckImage)));
  place(check_, listSelectCheckFrame(frame.width));
  check_->setVisible(showsCheckMark(model_));
  // icon_ is null for an entry without an image.
  for (QLabel* l : {icon_, check_})
    if (l) l->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ListSelectItemView::place(QWidget* child, const Rect& bottomLeft) {
  // Uses the row's current height, so the row's geometry has to be set before any child is placed.
  child->setGeometry(toQRect(flipToTopLeft(bottomLeft, height())));
}

void ListSelectItemView::clickItem() {
  // The block may close the list (and this row with it): work on copies.
  ListSelectBlock block = block_;
  ListSelectEntry entry = model_;
  // No member may be touched after this call, since the row may already be deleted.
  if (block) block(entry);
}

void ListSelectItemView::paintEvent(QPaintEvent*) { paintRounded(this, background_); }

void ListSelectItemView::mousePressEvent(QMouseEvent* e) {
  // Any other button clears the mark, so a right press during a left one cancels the click.
  pressed_ = e->button() == Qt::LeftButton;
  e->accept();
}

void ListSelectItemView::mouseReleaseEvent(QMouseEvent* e) {
  // Qt sends the release to the pressed widget even when the pointer has left it. The rectangle
  // test lets the user drag off the row to give up the click.
  const bool click = pressed_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  pressed_ = false;
  e->accept();
  // Comes last, after the state is reset and the event accepted, because the block may delete this
  // row.
  if (click) clickItem();
}

void ListSelectItemView::enterEvent(QEnterEvent*) {
  background_ = kHoverGrey;
  update();
}

void ListSelectItemView::leaveEvent(QEvent*) {
  background_ = Qt::white;
  update();
}

ListSelectView::ListSelectView(const Rect& frame, std::vector<ListSelectEntry> model, ListSelectBlock block,
                               QWidget* parent)
    : QWidget(parent), model_(std::move(model)), block_(std::move(block)) {
  // A title the given width cannot hold widens the list rather than being cut.
  Rect given = frame;
  // Measured before listSelectFrame runs, so the frame and the rows all get the widened width.
  given.width = widthForTitles(frame.width, model_);
  frame_ = listSelectFrame(given, model_.size());
  const double parentHeight = parent ? parent->height() : frame_.height;
  // Must precede the rows: each one flips its frame against this widget's height.
  setGeometry(toQRect(flipToTopLeft(frame_, parentHeight)));
  addPanelShadow(this);
  QPointer<ListSelectView> self(this);
  for (size_t i = 0; i < model_.size(); ++i) {
    // The row's argument is ignored and the entry is taken from the list's model by index, which
    // stays valid as the model is not changed after construction. The guarded pointer turns null
    // if the list is destroyed, and the local copies outlive a block that deletes the list.
    auto relay = [self, i](const ListSelectEntry&) {
      if (!self || !self->block_) return;
      ListSelectBlock block = self->block_;
      ListSelectEntry entry = self->model_[i];
      block(entry);
    };
    // The list is the Qt parent and deletes the rows; rows_ only refers to them.
    auto* row = new ListSelectItemView(listSelectRowFrame(i, model_.size(), frame_.width), model_[i], relay, this);
    rows_.push_back(row);
  }
}

void ListSelectView::paintEvent(QPaintEvent*) { paintRounded(this, Qt::white); }

}  // namespace pivra::views
