#pragma once
// The update controller's three cards: the latest-version note, the new-version card (notes,
// update button and its download display) and the download card (bar and cancel). Each is a
// white card with rounded corners and a soft shadow, laid out in code; its buttons call the
// card's blocks, which the controller sets. Texts from the update service are plain text.
//
// Main thread only.

#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>

#include "update/DownloadDisplay.h"
#include "update/ui/DownloadProgressView.h"
#include "views/FlatButton.h"
#include "views/NSLabel.h"

namespace pivra::update {

// What every card shares: the look, and the close control in the top right corner.
class UpdateCardBase : public QWidget {
  Q_OBJECT
 public:
  explicit UpdateCardBase(QSize size, QWidget* parent = nullptr);
  std::function<void()> closeBlock;
  QPushButton* closeBtn() const { return closeBtn_; }
  void clickCloseBtn();

 protected:
  void paintEvent(QPaintEvent*) override;
  // A bottom button in the cards' style.
  views::FlatButton* makeBottomButton(const QRect& frame, const QColor& color, const char* titleKey);
  views::NSLabel* makeLabel(const QRect& frame, double fontSize, const QColor& color, bool centred);

 private:
  QPushButton* closeBtn_ = nullptr;
};

class LatestVersionView : public UpdateCardBase {
  Q_OBJECT
 public:
  explicit LatestVersionView(QWidget* parent = nullptr);
  static constexpr QSize kSize{356, 230};
  views::NSLabel* titleText() const { return titleText_; }
  views::FlatButton* sureBtn() const { return sureBtn_; }
  views::FlatButton* bottomBtn() const { return sureBtn_; }

 private:
  views::NSLabel* titleText_ = nullptr;
  views::FlatButton* sureBtn_ = nullptr;
};

class DiscoverNewVersionView : public UpdateCardBase {
  Q_OBJECT
 public:
  explicit DiscoverNewVersionView(QWidget* parent = nullptr);
  static constexpr QSize kSize{276, 239};
  std::function<void()> updateBlock;
  void clickUpdateBtn();

  views::NSLabel* titleText() const { return titleText_; }
  views::NSLabel* versionText() const { return versionText_; }
  QPlainTextEdit* textView() const { return textView_; }
  views::FlatButton* updateBtn() const { return updateBtn_; }
  views::FlatButton* bottomBtn() const { return updateBtn_; }

  // The download display (made at the first shown state, dropped when hidden); a failed
  // state shows its text in downloadFailedLabel() above the update button instead.
  void showDownload(const DownloadDisplayState& state);
  QWidget* progressBgView() const { return progress_.view(); }
  QWidget* progressView() const { return progress_.fill(); }
  views::NSLabel* progressLabel() const { return progress_.label(); }
  views::NSLabel* downloadFailedLabel() const { return downloadFailedLabel_; }

 private:
  views::NSLabel* titleText_ = nullptr;
  views::NSLabel* versionText_ = nullptr;
  QPlainTextEdit* textView_ = nullptr;
  views::FlatButton* updateBtn_ = nullptr;
  views::NSLabel* downloadFailedLabel_ = nullptr;
  DownloadProgress progress_;
};

class VersionUpdateView : public UpdateCardBase {
  Q_OBJECT
 public:
  explicit VersionUpdateView(QWidget* parent = nullptr);
  static constexpr QSize kSize{356, 230};
  std::function<void()> cancelBlock;
  void clickCancelBtn();

  views::NSLabel* titleLab() const { return titleLab_; }
  views::NSLabel* versionLab() const { return versionLab_; }
  views::FlatButton* cancelBtn() const { return cancelBtn_; }
  views::FlatButton* bottomBtn() const { return cancelBtn_; }
  QWidget* progressBgView() const { return progressBgView_; }
  QWidget* progressView() const { return progressView_; }

  void setProgress(double percent);
  double progress() const { return progress_; }
  // The fill's distance from the track's right edge.
  double rightContens() const { return rightContens_; }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void layoutBar();
  views::NSLabel* titleLab_ = nullptr;
  views::NSLabel* versionLab_ = nullptr;
  views::FlatButton* cancelBtn_ = nullptr;
  QWidget* progressBgView_ = nullptr;
  QWidget* progressView_ = nullptr;
  double progress_ = 0;
  double rightContens_ = 0;
};

}  // namespace pivra::update
