#pragma once
// The about panel: the product's name, its version and the maker's line, and the update
// controls: the button that checks for a newer version (and downloads one once it is shown), the
// two result areas (the newer version's title and plain-text notes, or the latest-version note)
// and the download's progress display. It lies over the settings panel, 276 points wide at the
// home window's left edge. The behaviour is the Qt-free HomeVersionCheck's; this view draws
// what it is told.
//
// Main thread only.

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <memory>

#include "home/settings/HomeVersionCheck.h"
#include "home/ui/HomePanelLook.h"
#include "update/ui/DownloadProgressView.h"
#include "views/NSLabel.h"

namespace pivra::views {
class FlatButton;
}  // namespace pivra::views

namespace pivra::home {

class HomeAboutView : public HomePanel {
  Q_OBJECT
 public:
  explicit HomeAboutView(QWidget* parent = nullptr);
  ~HomeAboutView() override;

  // The update button's handler (the home window's check and download).
  std::function<void()> updateVersionBlock;
  // Run after the close control has hidden this panel (the home window hides the settings panel).
  std::function<void()> clickEndView;

  // What the version check drives.
  std::shared_ptr<settings::HomeAboutViewPort> port() const;

  void clickUpdateVersion();
  void clickBack();
  void clickhiddenView();

  views::NSLabel* aboutLab() const { return aboutLab_; }
  views::NSLabel* pivraLabel() const { return pivraLabel_; }
  views::NSLabel* versionLab() const { return versionLab_; }
  views::NSLabel* logoLabel() const { return logoLabel_; }
  views::FlatButton* updateBtn() const { return updateBtn_; }
  QPushButton* backBtn() const { return backBtn_; }
  QPushButton* closeBtn() const { return closeBtn_; }
  views::NSLabel* noNewUpdateLabel() const { return noNewUpdateLabel_; }
  views::NSLabel* theUpdateTitle() const { return theUpdateTitle_; }
  QFrame* theUpdateBg() const { return theUpdateBg_; }
  QPlainTextEdit* theUpdateContent() const { return theUpdateContent_; }
  // The progress display (made at the first report, gone at 100).
  QWidget* progressBgView() const { return progress_.view(); }
  QWidget* progressView() const { return progress_.fill(); }
  views::NSLabel* progressLabel() const { return progress_.label(); }
  // The note of a failed check or download, above the progress display (hidden without one).
  views::NSLabel* noticeLabel() const { return noticeLabel_; }

 private:
  class Port;
  friend class Port;
  void build();
  // The notes, the progress display and the button follow the panel's height.
  void layoutBottom() override;
  void showDownload(const update::DownloadDisplayState& state);

  std::shared_ptr<Port> port_;
  views::NSLabel* aboutLab_ = nullptr;
  views::NSLabel* pivraLabel_ = nullptr;
  views::NSLabel* versionLab_ = nullptr;
  views::NSLabel* logoLabel_ = nullptr;
  views::FlatButton* updateBtn_ = nullptr;
  QPushButton* backBtn_ = nullptr;
  QPushButton* closeBtn_ = nullptr;
  views::NSLabel* noNewUpdateLabel_ = nullptr;
  views::NSLabel* theUpdateTitle_ = nullptr;
  QFrame* theUpdateBg_ = nullptr;
  QPlainTextEdit* theUpdateContent_ = nullptr;
  views::NSLabel* noticeLabel_ = nullptr;
  update::DownloadProgress progress_;
};

}  // namespace pivra::home
