/*
 * Runs view work directly or through the dispatch main queue. A thread counts as main when either
 * dispatch or the Qt application says so.
 */
#include "views/MainThread.h"

#include <QCoreApplication>
#include <QThread>

#include "platform/dispatch/dispatch.h"

namespace pivra::views {

bool isMainThread() {
  if (dispatch::isMainThread()) return true;
  auto* app = QCoreApplication::instance();
  // Without an application object only dispatch's answer counts.
  return app && QThread::currentThread() == app->thread();
}

void runOnMainThread(std::function<void()> work) {
  if (isMainThread()) {
    work();
    return;
  }
  postToMainQueue(std::move(work));
}

void postToMainQueue(std::function<void()> work) { dispatch::mainQueue()->async(std::move(work)); }

}  // namespace pivra::views
