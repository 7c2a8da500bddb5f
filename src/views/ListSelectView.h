#pragma once
// The small pop-up chooser opened next to a control: a white rounded panel with one row per
// entry, top to bottom in the model's order (optional icon, title, check mark on the entry
// whose "selected" is "yes"). A click on
// a row hands a copy of that row's entry to the creator's block; the creator closes the list
// (deleteLater() or hide it). Built once; there is no reload.
//
// Frames given to these views have a bottom-left origin in their parent (y upward), as the
// chooser is laid out; bottomLeftFrameOf() gives a control's frame in that form.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <vector>

#include "views/core/ViewGeometry.h"
#include "views/core/controls/ListSelectModel.h"

namespace pivra::views {

class NSLabel;

using ListSelectBlock = std::function<void(const ListSelectEntry&)>;

// The widget's frame in its parent, bottom-left origin.
Rect bottomLeftFrameOf(const QWidget* widget);
// The rows' title font (the system font of size 14).
QFont listSelectTitleFont();

class ListSelectItemView : public QWidget {
  Q_OBJECT
 public:
  ListSelectItemView(const Rect& frame, ListSelectEntry entry, ListSelectBlock block, QWidget* parent);

  const ListSelectEntry& model() const { return model_; }
  // The click: the block with (a copy of) the entry.
  void clickItem();

  QLabel* iconView() const { return icon_; }  // null without "image"
  NSLabel* titleLabel() const { return title_; }
  QLabel* checkMark() const { return check_; }
  QColor backgroundColor() const { return background_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void place(QWidget* child, const Rect& bottomLeft);

  ListSelectEntry model_;
  ListSelectBlock block_;
  QLabel* icon_ = nullptr;
  NSLabel* title_ = nullptr;
  QLabel* check_ = nullptr;
  QColor background_ = Qt::white;
  bool pressed_ = false;
};

class ListSelectView : public QWidget {
  Q_OBJECT
 public:
  // `frame`: bottom-left origin in `parent`; its origin and width are used, its height is
  // replaced (see listSelectFrame). The width grows when a title would not fit its row.
  ListSelectView(const Rect& frame, std::vector<ListSelectEntry> model, ListSelectBlock block, QWidget* parent);

  const std::vector<ListSelectEntry>& model() const { return model_; }
  // The list's frame in its parent, bottom-left origin.
  Rect frame() const { return frame_; }
  const std::vector<ListSelectItemView*>& rows() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::vector<ListSelectEntry> model_;
  ListSelectBlock block_;
  Rect frame_;
  std::vector<ListSelectItemView*> rows_;
};

}  // namespace pivra::views
