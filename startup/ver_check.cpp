/*
 * Drives the start-up screen and game restarts. Start builds the view and launches CheckNet, which
 * waits on the bootstrap task taken from StartupCollaborators; that task reports back through
 * ShowTip, whose OK action starts a retry or the next step. ResetGame reaches CheckNet too, but
 * through __WaitReset, which first tears down the Lua host, fonts, packages and resources. The
 * view and its report are dropped together, report first, and ShowTip, IsOkShown and ClickOk cope
 * with having no view.
 */
#include "startup/ver_check.h"

#include "app/game_application.h"
#include "common/errors.h"
#include "engine/game_object.h"
#include "engine/log.h"
#include "startup/startup_collaborators.h"
#include "startup/version_view_report.h"
#include "ui/button.h"
#include "ui/component.h"
#include "ui/controller.h"
#include "ui/font_cache.h"
#include "ui/package.h"
#include "ui/root.h"
#include "ui/text_field.h"

namespace roomshell {

namespace {

VerCheck* g_instance = nullptr;

ui::Controller* State(ui::Component* view) {
  return view != nullptr ? view->GetController("state") : nullptr;
}

// Passing the conversion as a member pointer lets one helper serve every part type; a missing
// view, missing child or wrong type yields null.
template <class T>
T* Child(ui::Component* view, const char* name, T* (ui::Element::*as)()) {
  ui::Element* child = view != nullptr ? view->GetChild(name) : nullptr;
  return child != nullptr ? (child->*as)() : nullptr;
}

}  // namespace

StartupCollaborators& StartupCollaborators::Get() {
  static StartupCollaborators collaborators;
  return collaborators;
}

// Defined here because the header only forward-declares VersionViewReport, and destroying the
// unique_ptr to it needs the complete type.
VerCheck::VerCheck() = default;
VerCheck::~VerCheck() = default;

VerCheck* VerCheck::Instance() { return g_instance; }

void VerCheck::Awake() {
  g_instance = this;
  // A scene built without the shell's set reaches this component all the same.
  auto& slot = HostCollaborators::Get().startup;
  if (!slot) slot = []() -> StartupFlow* { return VerCheck::Instance(); };
}

void VerCheck::Start() {
  CreateVersionView();
  StartCoroutine(CheckNet());
}

void VerCheck::Update() {
  if (_version_view && _version_view->isDisposed()) {
    // Disposed from elsewhere: nothing is shown any more.
    _report.reset();
    _version_view.reset();
  }
  // Writes a progress value that was held back once its interval has passed, even if the slider no
  // longer moves.
  if (_report) _report->Flush();
}

void VerCheck::OnDestroy() {
  // Clears the pointer only if it is still this component's, so a later instance that has awoken
  // stays registered.
  if (g_instance == this) g_instance = nullptr;
  DisposeVersionView();
}

void VerCheck::CreateVersionView() {
  if (const auto& read = StartupCollaborators::Get().read_asset_config) read(kEmbedBasePath);
  ui::Package::AddPackage(kPackagePath);
  // The old view goes before its replacement is created, so if creation throws below, no view is
  // left.
  DisposeVersionView();
  std::shared_ptr<ui::Element> created = ui::Package::CreateObjectFromURL(kViewUrl);
  auto view = std::dynamic_pointer_cast<ui::Component>(created);
  if (!view) {
    throw common::InvalidDataException(std::string("UI package ") + kPackagePath + " has no " +
                                       kViewUrl + " component");
  }
  ui::Root& root = ui::Root::Instance();
  view->AddRelation(&root, ui::RelationType::Size);
  root.AddChildAt(view, 0);
  view->MakeFullScreen();
  _version_view = std::move(view);
  _report = std::make_unique<VersionViewReport>(_version_view);
}

void VerCheck::DisposeVersionView() {
  // The report goes first: its destructor writes the last progress, and its listeners fall silent
  // before the view is disposed.
  _report.reset();
  if (_version_view) {
    _version_view->Dispose();
    _version_view.reset();
  }
}

engine::Task VerCheck::CheckNet() {
  const auto& bootstrap = StartupCollaborators::Get().secure_bootstrap;
  if (!bootstrap) {
    engine::Log::Warning("[VerCheck] no secure bootstrap is built in; start-up stops here");
    co_return;
  }
  co_yield bootstrap(*this);
}

void VerCheck::ShowTip(const std::string& text, std::function<void()> callback) {
  ui::Component* view = _version_view.get();
  ui::Controller* state = State(view);
  ui::TextField* tip = Child(view, "tex_tip", &ui::Element::asTextField);
  ui::Button* ok = Child(view, "btn_ok", &ui::Element::asButton);
  if (state == nullptr || tip == nullptr || ok == nullptr) {
    engine::Log::Warning("[VerCheck] no version view to show the message: " + text);
    return;
  }
  state->set_selectedIndex(1);
  tip->set_text(text);
  std::weak_ptr<ui::Component> weak_view = _version_view;
  // Set replaces the previous message's action. The handler holds the view weakly, since the
  // view's own button stores it and a strong pointer would form a cycle.
  ok->onClick.Set([weak_view, callback = std::move(callback)] {
    if (auto shown = weak_view.lock()) {
      // The page returns to 0 before the callback runs; the other way round, a message shown by
      // the callback would be hidden at once.
      if (ui::Controller* s = State(shown.get())) s->set_selectedIndex(0);
    }
    if (callback) callback();
  });
}

void VerCheck::ResetGame() {
  CreateVersionView();
  StartCoroutine(__WaitReset());
}

engine::Task VerCheck::__WaitReset() {
  if (GameApplication* app = GameApplication::Instance(); app && app->gameObject()) {
    if (auto lua_host = app->gameObject()->GetComponent<LuaHost>()) {
      engine::GameObject::Destroy(lua_host);
    }
  }
  // The Lua state goes with its host component: nothing else to collect.
  ui::FontCache::Clear();
  ui::Package::RemoveAllPackages();
  if (const auto& destroy = StartupCollaborators::Get().destroy_all_resources) destroy();
  // The view made by ResetGame came from packages that have just been removed, so the package is
  // added and the view built again.
  CreateVersionView();
  co_yield engine::NextFrame{};
  StartCoroutine(CheckNet());
}

bool VerCheck::IsOkShown() const {
  ui::Component* view = _version_view.get();
  ui::Controller* state = State(view);
  ui::Button* ok = Child(view, "btn_ok", &ui::Element::asButton);
  // A null view gives a null state, so the test stops before view is dereferenced.
  return state != nullptr && state->selectedIndex() == 1 && ok != nullptr &&
         ok->IsShownOnScreen() && !view->isDisposed();
}

bool VerCheck::ClickOk() {
  if (!IsOkShown()) return false;
  Child(_version_view.get(), "btn_ok", &ui::Element::asButton)->FireClick();
  return true;
}

}  // namespace roomshell
