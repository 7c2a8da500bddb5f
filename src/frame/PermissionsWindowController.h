#pragma once
// The permission window: 632 x 477, titled and closable (neither resizable nor
// minimisable), white, centred; its content is a PermissionsViewController. Closing it only
// hides it; the controller and its window stay for the life of the process.
#include <QObject>
#include <QWidget>

#include <memory>

namespace pivra::frame {

class PermissionsViewController;

class PermissionsWindowController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kWidth = 632;
  static constexpr int kHeight = 477;

  explicit PermissionsWindowController(QObject* parent = nullptr);
  ~PermissionsWindowController() override;

  QWidget* myWindow();
  PermissionsViewController* permissionsViewController();
  // Shows the window in front, and makes it the active one.
  void showWindow();

  // Start-up's gate: a new controller held by the application, shown.
  static PermissionsWindowController* presentPermissionWindow();

 private:
  std::unique_ptr<QWidget> window_;
  PermissionsViewController* content_ = nullptr;
};

}  // namespace pivra::frame
