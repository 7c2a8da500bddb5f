#pragma once
// The code-entry overlay: laid over the whole home window when the receiver asks for a casting
// code. The window beneath is dimmed and takes no clicks; a white card holds the title, the
// code field (digits, points and letters, upper-cased, at most 8), the connect button and a
// close button. Connecting hands the code to connectBlock, empties the field and takes the
// overlay away; closing only takes it away.
//
// Main thread only.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <functional>

namespace pivra::views {
class FlatButton;
}

namespace pivra::home {

class HomeEnterView : public QWidget {
  Q_OBJECT
 public:
  explicit HomeEnterView(QWidget* parent = nullptr);

  QLabel* titleLab() const { return titleLab_; }
  QLineEdit* textField() const { return textField_; }
  views::FlatButton* connectBtn() const { return connectBtn_; }
  QWidget* enterView() const { return enterView_; }
  QPushButton* closeBtn() const { return closeBtn_; }

  // Gets the entered code; may take the overlay away for good (it is then deleted later).
  void setConnectBlock(std::function<void(const QString&)> block) { connectBlock_ = std::move(block); }

  // Lays the overlay over the whole of `host`, on top, with its field focused.
  void showOver(QWidget* host);
  bool isShown() const { return parentWidget() && isVisible(); }

  // A user edit of the field: filtered, the connect button follows.
  void controlTextDidChange(const QString& text);
  // Enter in the field; true when it connected.
  bool insertNewline();
  void clickConnectBtn();
  void clickCloseBtn();
  // Empties the field; the connect button follows.
  void clearField();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  void setConnectEnabled(bool enabled);
  int cardWidth() const;
  void removeFromSuperview();

  QLabel* titleLab_ = nullptr;
  QLineEdit* textField_ = nullptr;
  views::FlatButton* connectBtn_ = nullptr;
  QWidget* enterView_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  std::function<void(const QString&)> connectBlock_;
};

}  // namespace pivra::home
