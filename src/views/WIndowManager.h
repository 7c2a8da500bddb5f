#pragma once
// The application-window picker: a panel laid over the calling screen that lists the windows
// of other applications now on screen (a thumbnail and the owner's name per row) and hands the
// picked window's record back, once. Closing the panel with its back button hands back an
// empty record (isEmpty()), and so does a window list with no window at all (at once, with no
// panel shown).
//
// Main thread only.

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QWidget>

#include <functional>
#include <vector>

#include "platform/x11/windows/window_list.h"
#include "views/core/ViewGeometry.h"
#include "views/core/picker/AppWindowInfo.h"

namespace pivra::views {

class NSLabel;
class ApplicationListView;

using WindowOnGet = std::function<void(const AppWindowInfo&)>;

class WIndowManager {
 public:
  // vc: the calling screen's view; rect: the panel's frame in it, bottom-left origin (the
  // connected screen passes (134, 97, 423, 303), the casting screen (134, 112, 423, 252)).
  // windowOnGet is called exactly once, later (or at once when there is no window at all).
  static void getAppWindowWithVC(QWidget* vc, const Rect& rect, WindowOnGet windowOnGet);

  // The window list the picker reads: the X11 list of $DISPLAY unless one was set (tests).
  static x11::WindowListPtr windowList();
  static void setWindowList(x11::WindowListPtr list);
  // The filter the picker applies (tests may replace it; default: WindowPickerFilter{}).
  static void setFilter(WindowPickerFilter filter);
};

// One row: the thumbnail and the application's name over a hover background.
class ApplicationListCell : public QWidget {
  Q_OBJECT
 public:
  explicit ApplicationListCell(QWidget* parent = nullptr);
  void setRecord(const AppWindowInfo& record);
  // The row's height for its record at a row width: 38, or more for a title that wraps.
  int rowHeight(int rowWidth);

  QWidget* bgView() const { return bgView_; }
  QLabel* icon() const { return icon_; }
  NSLabel* title() const { return title_; }
  QColor hoverColor() const { return bgColor_; }

 signals:
  void clicked();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setUI();
  void setHover(bool on);

  QWidget* bgView_ = nullptr;
  QLabel* icon_ = nullptr;
  NSLabel* title_ = nullptr;
  QColor bgColor_ = Qt::white;
  bool pressed_ = false;
};

class ApplicationListView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 38;

  ApplicationListView(const QRect& frame, QWidget* parent);

  const std::vector<AppWindowInfo>& dataSource() const { return dataSource_; }
  // The rows, in order; reloads the table.
  void setDataSource(std::vector<AppWindowInfo> records);
  void setCloseBlock(std::function<void()> block) { closeBlock_ = std::move(block); }
  void setSelectedItemBlock(std::function<void(const AppWindowInfo&)> block) { selectedItemBlock_ = std::move(block); }

  int numberOfRows() const { return static_cast<int>(dataSource_.size()); }
  ApplicationListCell* cellAt(int row) const;
  // The table's selection moved to `row`: the block gets that row's record and the panel
  // closes. A row outside the table (-1 when the selection is cleared) is ignored.
  void selectRow(int row);
  // The back button: the panel closes, then the close block runs.
  void clickBack();

  NSLabel* title() const { return title_; }
  // Shown in place of the rows while there is none.
  NSLabel* emptyLabel() const { return empty_; }
  QLabel* backBtn() const { return backBtn_; }
  QScrollArea* scroll() const { return scroll_; }
  QWidget* table() const { return table_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void reloadData();
  void layoutPanel();
  // Each row as tall as its title needs at the width the rows get: the scroll area's, less its
  // scroll bar when the rows are taller than it.
  void fitRows();
  void removeFromSuperview();

  std::vector<AppWindowInfo> dataSource_;
  std::function<void()> closeBlock_;
  std::function<void(const AppWindowInfo&)> selectedItemBlock_;
  NSLabel* title_ = nullptr;
  NSLabel* empty_ = nullptr;
  QLabel* backBtn_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QWidget* table_ = nullptr;
  std::vector<ApplicationListCell*> cells_;
  bool closed_ = false;
};

// A window picture as a Qt image (a deep copy).
QImage toQImage(const x11::WindowImage& image);

}  // namespace pivra::views
