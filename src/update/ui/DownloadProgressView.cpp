/*
 * Draws the progress track and manages its lifetime, so that each display state either updates the
 * existing widget, makes a new one or drops it.
 */
#include "update/ui/DownloadProgressView.h"

#include <cmath>

namespace pivra::update {

DownloadProgressView::DownloadProgressView(QSize size, const QColor& textColor, views::TextAlignment textAlignment,
                                           views::FilledView::Clicks clicks, QWidget* parent)
    : views::FilledView(QColor(241, 243, 245), 4, parent, clicks) {
  setObjectName(QStringLiteral("progressBgView"));
  resize(size);
  fill_ = new views::FilledView(QColor(44, 186, 160), 0, this);
  fill_->setObjectName(QStringLiteral("progressView"));
  label_ = new views::NSLabel(this);
  label_->setObjectName(QStringLiteral("progressLabel"));
  label_->setBackgroundColor(QColor(Qt::transparent));
  label_->setTextColor(textColor);
  QFont system = label_->font();
  system.setPixelSize(12);
  label_->setFont(system);
  label_->setTextAlignment(textAlignment);
  // Clicks on the text fall through to the track, so the whole display follows the click mode
  // passed to the constructor.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void DownloadProgressView::setState(const DownloadDisplayState& state) {
  fill_->setGeometry(0, 0, static_cast<int>(std::lround(state.fillWidth)), height());
  label_->setText(QString::fromStdString(state.label));
  // The size is read after the text is set, since the centring depends on the new text's extent.
  const QSize s = label_->intrinsicContentSize();
  label_->setGeometry((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
  fill_->show();
  label_->show();
  label_->raise();
}

bool DownloadProgress::show(const DownloadDisplayState& state, const std::function<DownloadProgressView*()>& make) {
  if (!state.shown) {
    if (view_) {
      // deleteLater() leaves the widget alive until the event loop runs again, so it is hidden
      // first. Clearing view_ then makes the next shown state build a new display instead of
      // reusing the one about to go.
      view_->hide();
      view_->deleteLater();
    }
    view_ = nullptr;
    return false;
  }
  const bool made = !view_;
  if (made) {
    view_ = make();
    view_->show();
    view_->raise();
  }
  // A new display gets its state here as well, so make only has to create and place it.
  view_->setState(state);
  return made;
}

}  // namespace pivra::update
