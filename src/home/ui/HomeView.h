#pragma once
// The home window's receiver list: a scroll view (no scroll bars; the wheel scrolls) holding a
// one-column table of rows 53 high on the list grey. Each row is a HomeTableRowView holding a
// HomeCellView: a white rounded card with the receiver picture, the receiver's name and a
// connect button. The rows are the Qt-free HomeReceiverList's, read again at every
// reloadData(); a cell's connect button runs the block its row was given, so a receiver whose
// name has one line shows the "noNetwork" text and a button that does nothing. A click on a row
// beside its button selects the row (drawn in the list grey, so nothing shows) and picks
// nothing.
//
// These classes live in home::ui because home::HomeView is the controller's port onto the
// whole window.
//
// Main thread only.

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace pivra::home {
class HomeReceiverList;
}

namespace pivra::home::ui {

// One cell, made 419 x 53; its first state is the text of "noNetwork" and an inert button.
class HomeCellView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 419;
  static constexpr int kHeight = 53;
  explicit HomeCellView(QWidget* parent = nullptr);

  QWidget* bgView() const { return bgView_; }
  QLabel* image() const { return image_; }
  // The shown name (plain text, cut at its end with an ellipsis when it does not fit).
  QLabel* nameLabel() const { return nameLabel_; }
  QPushButton* connectButton() const { return connectButton_; }

  // The connect button's work; empty: the button does nothing.
  void setNetServiceBlcok(std::function<void()> block) { netServiceBlcok_ = std::move(block); }
  bool hasNetServiceBlcok() const { return static_cast<bool>(netServiceBlcok_); }
  // The connect button's action.
  void buttonAction();

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void layoutViews();

  QWidget* bgView_ = nullptr;
  QLabel* image_ = nullptr;
  QLabel* nameLabel_ = nullptr;
  QPushButton* connectButton_ = nullptr;
  std::function<void()> netServiceBlcok_;
};

// The row of every list line: the list grey, and the selection shape (a rounded rectangle of
// radius 10 in the list grey) while selected.
class HomeTableRowView : public QWidget {
  Q_OBJECT
 public:
  explicit HomeTableRowView(QWidget* parent = nullptr);
  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  // Set by the table: a press on the row (not on its button).
  void setPressHandler(std::function<void()> handler) { pressed_ = std::move(handler); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  bool selected_ = false;
  std::function<void()> pressed_;
};

class HomeView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 53;
  explicit HomeView(QWidget* parent = nullptr);

  QScrollArea* scrollView();
  // The table: the scroll view's document, one row under the other.
  QWidget* tableView();

  // Where the rows come from (held weakly); nothing is listed without one.
  void setDataSource(std::weak_ptr<const HomeReceiverList> list) { list_ = std::move(list); }
  // Reads the rows again; the selection goes.
  void reloadData();

  int numberOfRows() const { return int(rows_.size()); }
  HomeTableRowView* rowViewAtRow(int row) const;
  HomeCellView* viewAtRow(int row) const;
  // -1: none.
  int selectedRow() const { return selectedRow_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void layoutRows();
  void selectRow(int row);

  QScrollArea* scrollView_ = nullptr;
  QWidget* tableView_ = nullptr;
  std::weak_ptr<const HomeReceiverList> list_;
  struct Row {
    HomeTableRowView* row;
    HomeCellView* cell;
  };
  std::vector<Row> rows_;
  int selectedRow_ = -1;
};

}  // namespace pivra::home::ui
