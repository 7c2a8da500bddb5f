#pragma once
// The first-use extended-screen notice: a card over the connected screen that tells how to use
// the virtual display as an extended screen (and, for the one click, that it was made), with a
// "do not show again" checkbox and a close button; the card is as tall as its text needs. The checkbox is stored in the user default "CastWarning" at each click and on
// closing; closing runs onClosed (the cast goes on) and removes the notice. Clicks outside the
// controls go nowhere.
//
// Main thread only.

#include <QLabel>
#include <QWidget>

#include <functional>

namespace pivra::defaults {
class Defaults;
}
namespace pivra::views {
class NSLabel;
class FlatButton;
}  // namespace pivra::views

namespace pivra {

class CastWarningView : public QWidget {
  Q_OBJECT
 public:
  // `settings`: where "CastWarning" goes (null: the standard user defaults).
  CastWarningView(const QRect& frame, QWidget* parent, defaults::Defaults* settings = nullptr);

  void setOnClosed(std::function<void()> block) { onClosed_ = std::move(block); }
  // Also tells that the pointer and windows cannot enter the extended screen.
  void setMonitorOnly(bool monitorOnly);
  bool checked() const { return checked_; }
  void clickTips();
  void clickClose();

  QWidget* bgView() const { return bgView_; }
  views::NSLabel* title() const { return title_; }
  views::NSLabel* content() const { return content_; }
  QLabel* checkBtn() const { return checkBtn_; }
  views::NSLabel* tips() const { return tips_; }
  views::FlatButton* controlView() const { return controlView_; }
  views::FlatButton* closeBtn() const { return closeBtn_; }
  // The image the checkbox shows ("未选择" or "已选择").
  QString checkImageName() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void initUI();
  void layoutCard();
  void setCheckImage();
  void store();

  defaults::Defaults* settings_;
  std::function<void()> onClosed_;
  bool checked_ = false;
  QWidget* bgView_ = nullptr;
  views::NSLabel* title_ = nullptr;
  views::NSLabel* content_ = nullptr;
  QLabel* checkBtn_ = nullptr;
  views::NSLabel* tips_ = nullptr;
  views::FlatButton* closeBtn_ = nullptr;
  views::FlatButton* controlView_ = nullptr;
};

}  // namespace pivra
