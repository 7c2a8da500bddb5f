#include "platform/dispatch/qt/main_queue_qt.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "platform/dispatch/dispatch.h"

namespace pivra::dispatch {

void bindMainQueueToQt() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QThread* mainThread = app->thread();
  bindMainQueue(
      [](Block block) {
        // queued calls on one receiver are delivered in the order they were posted; after the
        // application is gone there is no main thread left to run them
        if (auto* a = QCoreApplication::instance()) {
          QMetaObject::invokeMethod(a, std::move(block), Qt::QueuedConnection);
        }
      },
      [mainThread] { return QThread::currentThread() == mainThread; });
}

}  // namespace pivra::dispatch
