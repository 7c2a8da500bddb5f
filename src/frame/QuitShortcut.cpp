#include "frame/QuitShortcut.h"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPointer>

#include "platform/log/log.h"

namespace pivra::frame {
namespace {

// An application-wide filter rather than a QShortcut: a shortcut needs a visible widget to
// hang on, and the application's windows come and go (the home window hides while the
// reverse window is up).
class QuitKeys final : public QObject {
 public:
  using QObject::QObject;
  std::function<void()> quit;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::ShortcutOverride) return false;
    auto* key = static_cast<QKeyEvent*>(e);
    if (!isQuit(*key)) return false;
    // The override only claims the keys, so no widget takes them for itself; the press quits.
    if (e->type() == QEvent::ShortcutOverride) {
      e->accept();
      return true;
    }
    if (!key->isAutoRepeat() && quit) {
      LOG_INFO("quit from the keyboard");
      quit();
    }
    return true;
  }

 private:
  // Ctrl+Q, whatever the platform theme says (some bind Quit to nothing), and the theme's own
  // Quit keys where it has others.
  static bool isQuit(const QKeyEvent& key) {
    const Qt::KeyboardModifiers mods = key.modifiers() & ~Qt::KeypadModifier;
    if (key.key() == Qt::Key_Q && mods == Qt::ControlModifier) return true;
    return key.matches(QKeySequence::Quit);
  }
};

QPointer<QuitKeys>& installed() {
  static QPointer<QuitKeys> keys;
  return keys;
}

}  // namespace

void installQuitShortcut(std::function<void()> quit) {
  auto* app = QCoreApplication::instance();
  if (!app) return;
  if (!installed()) {
    installed() = new QuitKeys(app);
    app->installEventFilter(installed());
  }
  installed()->quit = std::move(quit);
}

}  // namespace pivra::frame
