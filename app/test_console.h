// TestConsole: the on-screen log viewer of test builds. While open it keeps
// the texts of the engine's log messages (the latest maxLogCount of them,
// oldest first) and shows them in the full-screen list of the UI package
// "base/embed/ui/DebugLog" (component "ui://DebugLog/Main": buttons
// "btn_clear" and "btn_open", list "list" whose default item holds the text
// field "n0", controller "log" with page 0 hiding the log and page 1
// showing it).
//
// The application host creates one at StartGame, calls Open every frame
// while its printLog switch is on and Close otherwise, closes it on quit and
// drops it on a restart; an open console also closes itself on the
// application's quitting event. The view is made at the first Open and
// reused by later ones (one disposed from outside is not made again, so the
// console then shows nothing); texts gathered stay across Close and Open,
// but nothing is collected while closed. An error message switches the log page on when
// errorAutoOpen is set. Messages logged while one is being handled (by the
// UI toolkit while the list is refilled, say) are dropped.
//
// Main thread only. The engine hands log messages to subscribers on the
// thread that logged them; messages from other threads are kept aside under
// a lock and handled, in order, at the next Open on the main thread, so the
// view is only ever touched there. At most kMaxWaiting of them wait: when
// the main thread falls behind, later ones are dropped and counted, and the
// console shows "N log messages dropped" where they would have been.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/host_collaborators.h"
#include "engine/log.h"

namespace engine {
class Engine;
}  // namespace engine

namespace ui {
class Button;
class Component;
class Controller;
class List;
}  // namespace ui

namespace roomshell {

class TestConsole : public DebugConsole {
 public:
  static constexpr const char* kPackagePath = "base/embed/ui/DebugLog";
  static constexpr const char* kViewUrl = "ui://DebugLog/Main";

  // Number of log texts kept.
  int maxLogCount = 20;
  // Messages of other threads waiting for the main thread, at most.
  static constexpr size_t kMaxWaiting = 1000;
  // An error message switches the log page on.
  bool errorAutoOpen = false;

  TestConsole();
  ~TestConsole() override;
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;

  void Open() override;
  void Close() override;
  // The engine's log-message event while open.
  void HandleLog(const std::string& logString, const std::string& stackTrace, engine::LogType type);

  // The log page is shown (controller page 1).
  bool IsOn() const { return isOn; }
  bool IsOpen() const { return _open; }
  const std::vector<std::string>& logs() const { return log_list; }
  // The view, once made; null before the first Open.
  const std::shared_ptr<ui::Component>& view() const { return _log_view; }

 private:
  // What the log subscription reaches: the console while it is open, and
  // the messages of other threads waiting for the main thread. Shared with
  // the subscription, which the engine may still call for a moment after it
  // has been cancelled.
  struct Inbox {
    struct Message {
      std::string text, stack_trace;
      engine::LogType type;
    };
    std::thread::id main_thread;
    TestConsole* console = nullptr;  // main thread only
    std::mutex mutex;
    bool accepting = false;        // guarded by mutex
    std::vector<Message> waiting;  // guarded by mutex
    size_t dropped = 0;            // guarded by mutex: past kMaxWaiting
  };

  bool CreateView();
  void EventRegister();
  void FillList();
  void Clear();
  void OnOpenClicked();
  void HandleWaiting();
  bool ViewUsable() const;

  bool isOn = false;
  std::vector<std::string> log_list;
  std::shared_ptr<ui::Component> _log_view;
  std::shared_ptr<ui::Button> buttonClear;
  std::shared_ptr<ui::Button> buttonOpen;
  std::shared_ptr<ui::List> list;
  std::shared_ptr<ui::Controller> log_controller;
  bool _open = false;
  bool _init = false;
  bool _handlingLog = false;
  int _subscription = 0;
  // Close's subscription to the application's quitting event.
  engine::Engine* _quitting_engine = nullptr;
  int _quitting = 0;
  std::shared_ptr<Inbox> _inbox;
};

}  // namespace roomshell
