/*
 * Builds the about panel once, with its result areas hidden, and afterwards changes them through
 * Port, which forwards the version check's results to the widgets. A check ends in one of two
 * displays, newer version or latest version, and each hides the other's widgets and restyles the
 * shared update button. Clicks go the other way, out through the updateVersionBlock and
 * clickEndView callbacks. What hangs from the panel's bottom edge is placed by layoutBottom, which
 * has to run again whenever the height changes or a progress track appears.
 */
#include "home/ui/HomeAboutView.h"

#include <QApplication>
#include <QVBoxLayout>

#include "home/ui/HomePanelLook.h"
#include "pivra_version.h"
#include "update/ui/DownloadProgressView.h"
#include "views/SmallViews.h"
#include "views/FlatButton.h"
#include "views/Images.h"
#include "views/JPFont.h"
#include "views/LocalizedQString.h"
#include "views/NSLabel.h"

namespace pivra::home {

namespace {

constexpr int kTrackHeight = 32;
// Distance from the panel's bottom to the track's lower edge. The button takes the lowest 16 + 36
// = 52, which leaves a gap of 13 between the two.
constexpr int kTrackBottom = 65;
constexpr int kButtonHeight = 36;
constexpr int kNoticeHeight = 20;
const QColor kNoticeRed(222, 62, 62);

}  // namespace

// Callers share ownership of the port and may keep it longer than the panel lives, so each method
// checks the view pointer first and does nothing once the panel is gone.
class HomeAboutView::Port final : public settings::HomeAboutViewPort {
 public:
  explicit Port(HomeAboutView* v) : v_(v) {}
  void showNewerVersion(const std::string& title, const std::string& notes, const std::string& buttonTitle) override {
    if (!v_) return;
    v_->noNewUpdateLabel_->hide();
    v_->theUpdateTitle_->setText(QString::fromStdString(title));
    v_->theUpdateTitle_->show();
    // Set as plain text, so any markup in the notes is shown literally.
    v_->theUpdateContent_->setPlainText(QString::fromStdString(notes));
    v_->theUpdateBg_->show();
    views::FlatButton* b = v_->updateBtn_;
    b->setTitle(QString::fromStdString(buttonTitle));
    // Turns the outlined button into a filled one. Whatever is changed here must also be set by
    // setPanelButtonLook, since showLatestVersion relies on that to undo it.
    b->setButtonColor(kPanelAccent);
    b->setActiveButtonColor(kPanelAccent.darker(115));
    b->setTextColor(Qt::white);
    b->setActiveTextColor(Qt::white);
    b->setBorderWidth(0);
  }
  void showLatestVersion(const std::string& note, const std::string& buttonTitle) override {
    if (!v_) return;
    v_->theUpdateTitle_->hide();
    v_->theUpdateBg_->hide();
    v_->noNewUpdateLabel_->setText(QString::fromStdString(note));
    v_->noNewUpdateLabel_->show();
    setPanelButtonLook(v_->updateBtn_);
    v_->updateBtn_->setTitle(QString::fromStdString(buttonTitle));
  }
  // The frame's own hidden flag is the record of which result is showing. isHidden ignores the
  // parents' state, so the answer stays true while the whole panel is hidden; isVisible would turn
  // false then.
  bool newerVersionShown() const override { return v_ && !v_->theUpdateBg_->isHidden(); }
  void setUpdateButtonTitle(const std::string& title) override {
    if (v_) v_->updateBtn_->setTitle(QString::fromStdString(title));
  }
  void showDownload(const update::DownloadDisplayState& state) override {
    if (v_) v_->showDownload(state);
  }
  void showNotice(const std::string& text) override {
    if (!v_) return;
    v_->noticeLabel_->setText(QString::fromStdString(text));
    // An empty text takes the notice away, so the same call both sets and clears it.
    v_->noticeLabel_->setVisible(!text.empty());
  }

 private:
  // A QPointer turns null when the widget is destroyed, and the checks above depend on that.
  QPointer<HomeAboutView> v_;
};

HomeAboutView::HomeAboutView(QWidget* parent) : HomePanel(parent) {
  setObjectName(QStringLiteral("HomeAboutView"));
  port_ = std::make_shared<Port>(this);
  build();
  hide();
}

// Gives up only the panel's own reference; a port still held elsewhere stays valid and its calls
// do nothing.
HomeAboutView::~HomeAboutView() { port_.reset(); }

std::shared_ptr<settings::HomeAboutViewPort> HomeAboutView::port() const { return port_; }

void HomeAboutView::build() {
  const int w = kPanelWidth - 32;

  backBtn_ = new ImageButton("返回", 20, this);
  backBtn_->setObjectName(QStringLiteral("backBtn"));
  backBtn_->setGeometry(12, 14, 24, 24);
  connect(backBtn_, &QPushButton::clicked, this, [this] { clickBack(); });
  closeBtn_ = panelCloseButton(this);
  connect(closeBtn_, &QPushButton::clicked, this, [this] { clickhiddenView(); });
  aboutLab_ = panelLabel(this, QRect(44, 12, w - 56, 28), views::LocalizedQString("setting_about"), 18, kPanelInk, true, true);

  auto* logo = new QLabel(this);
  logo->setGeometry((kPanelWidth - 64) / 2, 58, 64, 64);
  // The program's own icon (the "application window" glyph is the window tile's).
  logo->setObjectName(QStringLiteral("logo"));
  logo->setPixmap(views::applicationIcon().pixmap(QSize(64, 64), qApp->devicePixelRatio()));
  logo->setAlignment(Qt::AlignCenter);
  pivraLabel_ = panelLabel(this, QRect(16, 130, w, 26), QStringLiteral("Pivra Cast"), 18, kPanelInk, true, true);
  versionLab_ = panelLabel(this, QRect(16, 158, w, 20), QStringLiteral("V") + QStringLiteral(PIVRA_VERSION_TEXT), 14,
                           kPanelGrey, true, true);
  logoLabel_ = panelLabel(this, QRect(16, 180, w, 18), QStringLiteral("© Pivra"), 12, kPanelGrey, true, true);

  // The result areas: hidden until the first result.
  noNewUpdateLabel_ = panelLabel(this, QRect(16, 220, w, 22), QString(), 14, kPanelInk, true, true);
  noNewUpdateLabel_->hide();
  theUpdateTitle_ = panelLabel(this, QRect(16, 214, w, 22), QString(), 14, kPanelAccent, true);
  theUpdateTitle_->hide();
  theUpdateBg_ = new QFrame(this);
  theUpdateBg_->setObjectName(QStringLiteral("theUpdateBg"));
  // The selector names this one frame because QPlainTextEdit is itself a QFrame: a bare QFrame
  // rule would also paint a background and rounded corners on the notes inside.
  theUpdateBg_->setStyleSheet(QStringLiteral("QFrame#theUpdateBg { background: rgb(247,248,250); border-radius: 4px; }"));
  auto* box = new QVBoxLayout(theUpdateBg_);
  box->setContentsMargins(6, 6, 6, 6);
  theUpdateContent_ = new QPlainTextEdit(theUpdateBg_);
  theUpdateContent_->setReadOnly(true);
  theUpdateContent_->setFrameShape(QFrame::NoFrame);
  theUpdateContent_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: rgb(102,102,102); }"));
  QFont notes = theUpdateContent_->font();
  notes.setPixelSize(13);
  theUpdateContent_->setFont(notes);
  box->addWidget(theUpdateContent_);
  theUpdateBg_->hide();
  // The zero y is provisional here and for the update button; layoutBottom moves both.
  noticeLabel_ = panelLabel(this, QRect(16, 0, w, kNoticeHeight), QString(), 12, kNoticeRed, false, true);
  noticeLabel_->setObjectName(QStringLiteral("updateNoticeLabel"));
  noticeLabel_->hide();

  updateBtn_ = panelButton(this, QRect(16, 0, w, kButtonHeight), views::LocalizedQString("setting_detectUpdates"));
  updateBtn_->setObjectName(QStringLiteral("updateBtn"));
  connect(updateBtn_, &views::FlatButton::clicked, this, [this] { clickUpdateVersion(); });
  // Must come after the notes frame, notice and button exist, since layoutBottom uses them
  // unchecked. The height at this point is the 520 set by HomePanel's constructor.
  layoutBottom();
}

// Stacks the rows upwards from the bottom edge. At height 520 the button is at 468, the track at
// 423 and the notice at 397, and the notes run from 242 for 397 - 6 - 242 = 149. Below a height of
// 411 the notes stay at their minimum of 40.
void HomeAboutView::layoutBottom() {
  const int w = kPanelWidth - 32;
  const int trackTop = height() - kTrackBottom - kTrackHeight;
  const int noticeTop = trackTop - 6 - kNoticeHeight;
  theUpdateBg_->setGeometry(16, 242, w, std::max(40, noticeTop - 6 - 242));
  noticeLabel_->move(16, noticeTop);
  updateBtn_->move(16, height() - 16 - kButtonHeight);
  // There is no track until a download has been reported, so the pointer may be null.
  if (QWidget* track = progress_.view()) track->move(16, trackTop);
}

void HomeAboutView::clickUpdateVersion() {
  if (updateVersionBlock) updateVersionBlock();
}

void HomeAboutView::clickBack() { hide(); }

// Clears the latest-version note, so it is not there when the panel is next opened; a newer
// version's title and notes stay. The callback runs last, when this panel is already hidden. Going
// back, by contrast, leaves the note and does not run the callback.
void HomeAboutView::clickhiddenView() {
  noNewUpdateLabel_->hide();
  hide();
  if (clickEndView) clickEndView();
}

// The lambda builds the track as a child of this panel, without a position. When show reports that
// it made one, the bottom rows are laid out so that the track gets its place; later reports skip
// that.
void HomeAboutView::showDownload(const update::DownloadDisplayState& state) {
  const bool made = progress_.show(state, [this] {
    return new update::DownloadProgressView(QSize(static_cast<int>(update::kDownloadTrackWidth), kTrackHeight),
                                            kPanelInk, views::TextAlignment::Left,
                                            views::FilledView::Clicks::PassThrough, this);
  });
  if (made) layoutBottom();
}

}  // namespace pivra::home
