#pragma once
// The download's progress display of the new-version card and the about panel: a grey track
// with rounded corners, the green fill from its left edge and the progress text centred on it.
// It is made at the first shown state and dropped when a state hides it; a later report makes
// it afresh.
//
// Main thread only.

#include <QColor>
#include <QPointer>
#include <QSize>

#include <functional>

#include "update/DownloadDisplay.h"
#include "views/NSLabel.h"
#include "views/SmallViews.h"

namespace pivra::update {

class DownloadProgressView : public views::FilledView {
  Q_OBJECT
 public:
  DownloadProgressView(QSize size, const QColor& textColor, views::TextAlignment textAlignment,
                       views::FilledView::Clicks clicks, QWidget* parent);
  QWidget* fill() const { return fill_; }
  views::NSLabel* label() const { return label_; }
  // The fill's width and the text, centred on the track.
  void setState(const DownloadDisplayState& state);

 private:
  views::FilledView* fill_ = nullptr;
  views::NSLabel* label_ = nullptr;
};

// The display's life: hidden and dropped with a hidden state, made by `make` (which places it)
// at the first shown one.
class DownloadProgress {
 public:
  // True when the display was made now.
  bool show(const DownloadDisplayState& state, const std::function<DownloadProgressView*()>& make);
  DownloadProgressView* view() const { return view_; }
  QWidget* fill() const { return view_ ? view_->fill() : nullptr; }
  views::NSLabel* label() const { return view_ ? view_->label() : nullptr; }

 private:
  QPointer<DownloadProgressView> view_;
};

}  // namespace pivra::update
