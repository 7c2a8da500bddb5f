#pragma once
// The file push's progress sheet: a card attached to the top edge of the connected screen,
// centred, 420 points wide and as high as its texts need, with the message, the progress line
// under it and one button at its bottom right. The sheet covers the whole screen while it is
// up, so clicks beside the card reach nothing beneath, as under a sheet. Its button and Escape
// answer through onButton (once per click); the owner closes the sheet.
//
// Main thread only.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace pivra {

class UploadSheetView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSheetWidth = 420;

  // Laid over all of `screen`.
  explicit UploadSheetView(QWidget* screen);

  void setMessage(const QString& text);
  QString message() const { return message_->text(); }
  // The line under the message; its place is kept while it is empty.
  void setInformativeText(const QString& text);
  QString informativeText() const { return info_->text(); }
  void setButtonTitle(const QString& title);
  void setOnButton(std::function<void()> block) { onButton_ = std::move(block); }

  QWidget* card() const { return card_; }
  QLabel* messageLabel() const { return message_; }
  QLabel* informativeLabel() const { return info_; }
  QPushButton* button() const { return button_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  void layoutCard();
  void pressButton();

  QWidget* card_ = nullptr;
  QLabel* message_ = nullptr;
  QLabel* info_ = nullptr;
  QPushButton* button_ = nullptr;
  std::function<void()> onButton_;
};

}  // namespace pivra
