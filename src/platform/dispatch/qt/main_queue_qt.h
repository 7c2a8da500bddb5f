#pragma once
// The application's main queue: Qt's GUI thread.

namespace pivra::dispatch {

// Binds the main queue to the event loop of the QCoreApplication that exists now: blocks are
// posted to it in order, and the main thread is the application's thread.
void bindMainQueueToQt();

}  // namespace pivra::dispatch
