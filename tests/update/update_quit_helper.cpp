// The update's whole road in a process of its own, with the application's event loop and its
// delegate: the stand-in home window is shown, the version query runs against the server at
// argv[1] (CA file argv[2], public key file argv[3]), the new-version card is laid over the
// window, its update button is clicked, and the download quits the application; the
// termination opens the file through an opener that only prints it. Screenshots go to argv[4].
//
// Prints, one per line: "card", "label <text>" for each text of the card's progress label,
// "alert <text>" when the file failed its check (the alert is then accepted), "drain" when
// termination waits for TEARDOWN, "opened <path>", "exit".
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "frame/AppDelegate.h"
#include "platform/defaults/defaults.h"
#include "protocol/NetServiceInfo.h"
#include "platform/dispatch/qt/main_queue_qt.h"
#include "update/UpdateSettings.h"
#include "update/ui/UpdateVersionViewController.h"

using namespace pivra;

namespace {

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

std::string readFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  dispatch::bindMainQueueToQt();
  const QString shots = QString::fromLocal8Bit(argv[4]);

  auto& settings = defaults::Defaults::standard();
  settings.setString(update::kUpdateServiceURLKey, argv[1]);
  settings.setString(update::kUpdateCAFileKey, argv[2]);
  settings.setString(update::kUpdatePublicKeyKey, readFile(argv[3]));

  auto& delegate = frame::AppDelegate::shareAppDelegate();
  frame::AppDelegate::Hooks hooks;
  hooks.systemTrayAvailable = [] { return false; };
  hooks.sessionWritesPending = [] {
    say(QStringLiteral("drain"));
    return false;
  };
  delegate.setHooks(hooks);
  // A session is open, as in the application casting: the termination tears it down first.
  NetServiceInfo::sharedManager().setRtspStatusType(SessionStatusConnected);
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&delegate] { delegate.applicationWillTerminate(); });
  delegate.applicationDidFinishLaunching();
  QWidget* home = delegate.showWindow();
  if (!home) return 3;

  update::UpdateVersionController::Dependencies deps;
  deps.opener = [](const std::filesystem::path& p) {
    say(QStringLiteral("opened ") + QString::fromStdString(p.string()));
    return true;
  };
  auto* vc = new update::UpdateVersionViewController(deps);

  // Each text the progress label shows, as it changes.
  QString lastLabel;
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* card = vc->discoverNewVersionView();
    if (card->progressLabel() && card->progressLabel()->text() != lastLabel) {
      lastLabel = card->progressLabel()->text();
      say(QStringLiteral("label ") + lastLabel);
      if (lastLabel.contains(QLatin1Char('.'))) home->grab().save(shots + QStringLiteral("/update_app_downloading.png"));
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (box && box->isVisible()) {
        say(QStringLiteral("alert ") + box->text().replace(QLatin1Char('\n'), QLatin1Char(' ')));
        box->accept();
      }
    }
  });
  watch.start();

  vc->getVersionUpdateInfo([&](bool newer, const update::OptionalText&, const update::OptionalText&,
                               const update::OptionalText&) {
    if (!newer) {
      say(QStringLiteral("no newer version"));
      QCoreApplication::exit(4);
      return;
    }
    vc->showOver(home);
    vc->setUpdateVersionType(update::kUpdateVersionTypeNewVersion);
    say(QStringLiteral("card"));
    QTimer::singleShot(200, [&] {
      home->grab().save(shots + QStringLiteral("/update_app_new_version.png"));
      auto* button = vc->discoverNewVersionView()->updateBtn();
      QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    });
  });
  QTimer::singleShot(60000, [] { QCoreApplication::exit(5); });

  const int rc = app.exec();
  say(QStringLiteral("exit"));
  return rc;
}
