/*
 * Draws the receiver list as a scrolled column of rows built by hand instead of a Qt item view.
 * reloadData() throws the old rows away, asks the data source for each row's name and connect
 * block, and has layoutRows() place the new widgets. A click on a connect button runs the block
 * kept in its cell, while a press elsewhere in the row reaches selectRow() through the row's press
 * handler. rows_ holds plain pointers to widgets owned by the table, so it is emptied whenever
 * they are scheduled for deletion.
 */
#include "home/ui/HomeView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include "home/list/HomeReceiverList.h"
#include "views/Images.h"
#include "views/JPFont.h"
#include "views/LocalizedQString.h"

namespace pivra::home::ui {

namespace {

const QColor kListGrey(241, 243, 245);
const QColor kAccent(55, 114, 251);

// A plain QWidget paints no background of its own unless auto-fill is on; the palette's Window
// role then gives the colour.
void fillWith(QWidget* w, const QColor& color) {
  w->setAutoFillBackground(true);
  QPalette p = w->palette();
  p.setColor(QPalette::Window, color);
  w->setPalette(p);
}

// The cell's white card.
class CardView : public QWidget {
 public:
  explicit CardView(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The area outside the rounded corners is left unpainted, so the grey behind the card shows
    // there.
    path.addRoundedRect(QRectF(rect()), 4, 4);
    p.fillPath(path, Qt::white);
  }
};

// A one-line, read-only text: drawn as plain text, vertically centred, cut at its end with an
// ellipsis when it is wider than the field.
class TruncatingField : public QLabel {
 public:
  // Plain text keeps QLabel from treating a name that contains markup as rich text.
  explicit TruncatingField(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    // The cut is made at each paint and never stored: text() still returns the full name, and a
    // new width needs no extra work.
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, width());
    p.drawText(rect(), int(Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine), shown);
  }
};

// The receiver picture, scaled into its 22 x 22.
class PictureView : public QLabel {
 public:
  explicit PictureView(QWidget* parent) : QLabel(parent) {
    pixmap_ = views::imageNamed(QStringLiteral("设备图标"));
    setProperty("pivraImageName", QStringLiteral("设备图标"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (pixmap_.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The whole picture is stretched into the widget's rectangle, so its proportions hold only if
    // both have the same shape.
    p.drawPixmap(QRectF(rect()), pixmap_, QRectF(pixmap_.rect()));
  }

 private:
  QPixmap pixmap_;
};

}  // namespace

// ---- HomeCellView --------------------------------------------------------------------------------

HomeCellView::HomeCellView(QWidget* parent) : QWidget(parent) {
  setGeometry(0, 0, kWidth, kHeight);
  fillWith(this, kListGrey);

  bgView_ = new CardView(this);

  image_ = new PictureView(bgView_);

  nameLabel_ = new TruncatingField(bgView_);
  nameLabel_->setFont(views::JPFont::getJPFontWithFontSize(16));
  QPalette np = nameLabel_->palette();
  np.setColor(QPalette::WindowText, kAccent);
  nameLabel_->setPalette(np);
  nameLabel_->setText(views::LocalizedQString("noNetwork"));

  connectButton_ = new QPushButton(bgView_);
  connectButton_->setFlat(true);
  connectButton_->setCursor(Qt::PointingHandCursor);
  connectButton_->setFocusPolicy(Qt::NoFocus);
  connectButton_->setFont(views::JPFont::getJPFontWithFontSize(18));
  connectButton_->setText(views::LocalizedQString("home_connect"));
  connectButton_->setStyleSheet(
      "QPushButton { border: none; background: transparent; color: rgb(55,114,251); padding: 0px; }");
  connect(connectButton_, &QPushButton::clicked, this, [this] { buttonAction(); });
  // Qt holds back the resize event of a hidden widget until it is shown, so the first layout is
  // done directly, after all the children exist.
  layoutViews();
}

void HomeCellView::buttonAction() {
  // The block belongs to the cell and can lead to a reload while it is still running, so the cell
  // must outlive this call.
  if (netServiceBlcok_) netServiceBlcok_();
}

void HomeCellView::resizeEvent(QResizeEvent*) { layoutViews(); }

// At 419 x 53 the card is 43 high. The picture is at y = 10, the button at x = 323, y = 9, and the
// name at y = 12 with 323 - 10 - 45 = 268 points of width. In a very narrow cell the name's width
// stops at 0 instead of going negative.
void HomeCellView::layoutViews() {
  // The card: the cell's width, 5 in from the top and bottom.
  bgView_->setGeometry(0, 5, width(), std::max(0, height() - 10));
  const int h = bgView_->height();
  image_->setGeometry(15, (h - 22) / 2, 22, 22);
  const QRect button(bgView_->width() - 96, (h - 24) / 2, 96, 24);
  connectButton_->setGeometry(button);
  const int nameLeft = 45;
  nameLabel_->setGeometry(nameLeft, (h - 18) / 2, std::max(0, button.left() - 10 - nameLeft), 18);
}

// ---- HomeTableRowView ----------------------------------------------------------------------------

HomeTableRowView::HomeTableRowView(QWidget* parent) : QWidget(parent) {}

void HomeTableRowView::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

void HomeTableRowView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), kListGrey);
  if (!selected_) return;
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  p.setPen(kListGrey);
  p.setBrush(kListGrey);
  p.drawPath(shape);
}

// The labels and the card leave presses unhandled, so these arrive here from the whole row, while
// the connect button keeps its own left clicks. Other mouse buttons select nothing but are
// accepted too, so they go no further up.
void HomeTableRowView::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && pressed_) pressed_();
  e->accept();
}

// ---- HomeView ------------------------------------------------------------------------------------

HomeView::HomeView(QWidget* parent) : QWidget(parent) {
  fillWith(this, kListGrey);
  // Called for its effect: it makes the scroll view and the table, which resizeEvent() and
  // layoutRows() use without a null check.
  scrollView();
}

QScrollArea* HomeView::scrollView() {
  if (!scrollView_) {
    scrollView_ = new QScrollArea(this);
    scrollView_->setFrameShape(QFrame::NoFrame);
    scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // layoutRows() sets the table's size itself; a resizable scroll area would change it to fit
    // the viewport.
    scrollView_->setWidgetResizable(false);
    scrollView_->setFocusPolicy(Qt::NoFocus);
    fillWith(scrollView_, kListGrey);
    fillWith(scrollView_->viewport(), kListGrey);
    // The table is made without a parent, and setWidget() gives it to the scroll area, which
    // deletes it.
    scrollView_->setWidget(tableView());
  }
  return scrollView_;
}

QWidget* HomeView::tableView() {
  if (!tableView_) {
    tableView_ = new QWidget();
    fillWith(tableView_, kListGrey);
  }
  return tableView_;
}

void HomeView::reloadData() {
  for (auto& r : rows_) {
    r.row->hide();
    // A click on a connect button may be what led here: the widgets go after the event.
    r.row->deleteLater();
  }
  rows_.clear();
  selectedRow_ = -1;
  // The lock keeps the source alive while its rows are read. If it is gone the count is 0 and the
  // list ends up empty.
  auto list = list_.lock();
  const size_t count = list ? list->numberOfRowsInTableView() : 0;
  for (size_t i = 0; i < count; ++i) {
    auto* row = new HomeTableRowView(tableView_);
    auto* cell = new HomeCellView(row);
    const ReceiverCell content = list->cellForRow(i);
    cell->nameLabel()->setText(QString::fromStdString(content.nameText));
    cell->setNetServiceBlcok(content.netServiceBlcok);
    const int index = int(i);
    // The index is captured by value and stays right because rows are never moved or inserted,
    // only replaced all together.
    row->setPressHandler([this, index] { selectRow(index); });
    rows_.push_back({row, cell});
  }
  layoutRows();
  // Children added to a parent that is already visible stay hidden until shown. Showing them after
  // the layout keeps them from appearing at their default place.
  for (auto& r : rows_) r.row->show();
}

// An index out of range, including the -1 of no selection, gives null; selectRow() relies on this
// for its first selection.
HomeTableRowView* HomeView::rowViewAtRow(int row) const {
  return row >= 0 && row < numberOfRows() ? rows_[size_t(row)].row : nullptr;
}

HomeCellView* HomeView::viewAtRow(int row) const {
  return row >= 0 && row < numberOfRows() ? rows_[size_t(row)].cell : nullptr;
}

void HomeView::selectRow(int row) {
  // The old row is cleared before the new one is set, so pressing the selected row again leaves it
  // selected.
  if (auto* old = rowViewAtRow(selectedRow_)) old->setSelected(false);
  selectedRow_ = row;
  if (auto* now = rowViewAtRow(row)) now->setSelected(true);
}

void HomeView::resizeEvent(QResizeEvent*) {
  scrollView_->setGeometry(rect());
  layoutRows();
}

void HomeView::layoutRows() {
  // The scroll view has no frame and no scroll bars: its document is as wide as this view. Read
  // from here, not from the viewport, which a hidden scroll view resizes only once it shows.
  const int w = width();
  // The height follows the number of rows: three rows make 159, none makes 0.
  tableView_->resize(w, kRowHeight * numberOfRows());
  // The cells keep their 419 and sit in the middle of the row, under the field and its button.
  const int cellLeft = std::max(0, (w - HomeCellView::kWidth) / 2);
  for (size_t i = 0; i < rows_.size(); ++i) {
    rows_[i].row->setGeometry(0, int(i) * kRowHeight, w, kRowHeight);
    rows_[i].cell->setGeometry(cellLeft, 0, std::min(w, HomeCellView::kWidth), kRowHeight);
  }
}

}  // namespace pivra::home::ui
