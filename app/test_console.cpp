#include "app/test_console.h"

#include <exception>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/list.h"
#include "ui/package.h"
#include "ui/root.h"
#include "ui/text_field.h"

namespace roomshell {

namespace {

// A child of `view` as the element type T, shared so that it outlives a
// dispose of the view; null when there is no such child of that type.
template <class T>
std::shared_ptr<T> ChildAs(ui::Component& view, std::string_view name) {
  ui::Element* child = view.GetChild(name);
  if (child == nullptr) return nullptr;
  return std::dynamic_pointer_cast<T>(child->shared_from_this());
}

bool Playing() {
  engine::Engine* engine = engine::Engine::TryCurrent();
  return engine != nullptr && !engine->quitRequested();
}

}  // namespace

TestConsole::TestConsole() : _inbox(std::make_shared<Inbox>()) {
  _inbox->main_thread = std::this_thread::get_id();
  _inbox->console = this;
}

TestConsole::~TestConsole() {
  Close();
  _inbox->console = nullptr;
  // Handlers of the view hold this console.
  if (_log_view) _log_view->Dispose();
}

void TestConsole::Open() {
  if (_open) {
    HandleWaiting();
    return;
  }
  _open = true;
  {
    std::lock_guard lock(_inbox->mutex);
    _inbox->accepting = true;
  }
  _subscription = engine::Log::Subscribe([inbox = _inbox](const std::string& text,
                                                          const std::string& stack_trace,
                                                          engine::LogType type) {
    if (std::this_thread::get_id() == inbox->main_thread) {
      if (inbox->console != nullptr) inbox->console->HandleLog(text, stack_trace, type);
      return;
    }
    std::lock_guard lock(inbox->mutex);
    if (!inbox->accepting) return;
    if (inbox->waiting.size() >= kMaxWaiting) {
      ++inbox->dropped;
      return;
    }
    inbox->waiting.push_back({text, stack_trace, type});
  });
  if (engine::Engine* engine = engine::Engine::TryCurrent()) {
    _quitting_engine = engine;
    _quitting = engine->SubscribeQuitting([inbox = _inbox] {
      if (inbox->console != nullptr) inbox->console->Close();
    });
  }
  // Made once: a view disposed from outside (the UI emptied on a reset)
  // stays gone, and the console shows nothing until it is dropped.
  if (!_init && !CreateView()) return;
  if (!_log_view || _log_view->isDisposed()) return;
  _log_view->MakeFullScreen();
  ui::Root::Instance().AddChild(_log_view);
}

bool TestConsole::CreateView() {
  // The package may come from a release; one that cannot be read or lacks
  // the view leaves the console without a screen until the next Open.
  try {
    ui::Package::AddPackage(kPackagePath);
    std::shared_ptr<ui::Element> view = ui::Package::CreateObjectFromURL(kViewUrl);
    _log_view = std::dynamic_pointer_cast<ui::Component>(view);
  } catch (const std::exception& e) {
    engine::Log::Warning(std::string("[TestConsole] cannot make the console: ") + e.what());
    _log_view = nullptr;
  }
  if (!_log_view) {
    engine::Log::Warning(std::string("[TestConsole] no view ") + kViewUrl);
    return false;
  }
  _log_view->MakeFullScreen();
  // Tied once: every tie moves the view again on each resize of the root.
  _log_view->AddRelation(&ui::Root::Instance(), ui::RelationType::Size);
  buttonClear = ChildAs<ui::Button>(*_log_view, "btn_clear");
  buttonOpen = ChildAs<ui::Button>(*_log_view, "btn_open");
  if (buttonOpen) buttonOpen->set_visible(false);
  list = ChildAs<ui::List>(*_log_view, "list");
  log_controller = _log_view->GetControllerShared("log");
  EventRegister();
  _init = true;
  return true;
}

void TestConsole::EventRegister() {
  if (buttonClear) buttonClear->onClick.Set([this] { Clear(); });
  if (buttonOpen) buttonOpen->onClick.Set([this] { OnOpenClicked(); });
}

void TestConsole::Close() {
  _open = false;
  if (_subscription != 0) {
    engine::Log::Unsubscribe(_subscription);
    _subscription = 0;
  }
  if (_quitting != 0 && engine::Engine::TryCurrent() == _quitting_engine) {
    _quitting_engine->UnsubscribeQuitting(_quitting);
  }
  _quitting = 0;
  _quitting_engine = nullptr;
  {
    std::lock_guard lock(_inbox->mutex);
    _inbox->accepting = false;
    _inbox->waiting.clear();
    _inbox->dropped = 0;
  }
  if (_init && _log_view && !_log_view->isDisposed()) _log_view->RemoveFromParent();
}

void TestConsole::Clear() {
  log_list.clear();
  FillList();
}

void TestConsole::OnOpenClicked() {
  isOn = !isOn;
  if (log_controller) log_controller->set_selectedIndex(isOn ? 1 : 0);
  // To the top of the root, unless the console is closed and off screen.
  if (_open && _log_view && !_log_view->isDisposed()) {
    ui::Root::Instance().RemoveChild(_log_view.get());
    ui::Root::Instance().AddChild(_log_view);
  }
}

bool TestConsole::ViewUsable() const {
  return _log_view && !_log_view->isDisposed() && list && !list->isDisposed();
}

void TestConsole::HandleWaiting() {
  std::vector<Inbox::Message> waiting;
  size_t dropped = 0;
  {
    std::lock_guard lock(_inbox->mutex);
    waiting.swap(_inbox->waiting);
    dropped = std::exchange(_inbox->dropped, 0);
  }
  for (const Inbox::Message& m : waiting) HandleLog(m.text, m.stack_trace, m.type);
  if (dropped > 0) {
    HandleLog(std::to_string(dropped) + " log messages dropped", "", engine::LogType::Warning);
  }
}

void TestConsole::HandleLog(const std::string& logString, const std::string& stackTrace,
                            engine::LogType type) {
  (void)stackTrace;  // not kept
  if (!_open || !_log_view || _handlingLog || !Playing()) return;
  if (!ViewUsable()) {
    Close();
    return;
  }
  _handlingLog = true;
  struct ClearMark {
    bool& mark;
    ~ClearMark() { mark = false; }
  } clear_mark{_handlingLog};
  log_list.push_back(logString);
  if (type == engine::LogType::Error && errorAutoOpen) {
    isOn = true;
    if (log_controller) log_controller->set_selectedIndex(1);
  }
  if (static_cast<int64_t>(log_list.size()) > maxLogCount) log_list.erase(log_list.begin());
  FillList();
}

void TestConsole::FillList() {
  if (!_open || !_init || !ViewUsable()) return;
  list->RemoveChildrenToPool();
  for (const std::string& text : log_list) {
    std::shared_ptr<ui::Element> item = list->GetFromPool();
    if (!item) break;
    ui::Component* com = item->asCom();
    if (com == nullptr) {
      item->Dispose();
      continue;
    }
    list->AddChild(item);
    if (ui::Element* n0 = com->GetChild("n0"); n0 != nullptr && n0->asTextField() != nullptr)
      n0->asTextField()->set_text(text);
  }
}

}  // namespace roomshell
