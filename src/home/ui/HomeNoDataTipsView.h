#pragma once
// The no-receiver tips panel: a white panel with a soft shadow that lies over the receiver list
// and the no-receiver views and tells why no receiver may be found; its close button hides it.
// The home window shows it from the "see why" link beside the list's title.
//
// Main thread only.

#include <QLabel>
#include <QPushButton>

#include <functional>

#include "views/SmallViews.h"

namespace pivra::home::ui {

class HomeNoDataTipsView : public views::HomeLeftBaseView {
  Q_OBJECT
 public:
  explicit HomeNoDataTipsView(QWidget* parent = nullptr);

  // "home_noDevice"
  QLabel* viewNodeviceLab() const { return viewNodeviceLab_; }
  // "home_noDevice_reason"
  QLabel* reasonLab() const { return reasonLab_; }
  QPushButton* closeBtn() const { return closeBtn_; }
  void setCloseHandler(std::function<void()> handler) { close_ = std::move(handler); }

 protected:
  void resizeEvent(QResizeEvent*) override;
  // Clicks on the panel go no further.
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QLabel* viewNodeviceLab_ = nullptr;
  QLabel* reasonLab_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  std::function<void()> close_;
};

}  // namespace pivra::home::ui
