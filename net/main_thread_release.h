// MainThreadRelease: where the network threads leave the messages they are
// done with, so that the last reference to a message goes on the main
// thread. A message may own things that belong to the main thread (the
// script bridge keeps a Lua function reference in `data`), and the thread
// that drops the last reference destroys them.
//
// The send worker and the HTTP request threads defer() their references;
// NetManager.processEvents() (every frame) and killAllConnection() call
// releaseAll() on the main thread.
#pragma once

#include <memory>

#include "net/message.h"

namespace nimbra::client {

class MainThreadRelease {
 public:
  // Any thread: keeps the reference until the next releaseAll().
  static void defer(std::shared_ptr<Message> message);
  // Main thread: drops every reference deferred so far.
  static void releaseAll();
};

}  // namespace nimbra::client
