/*
 * Runs this folder's binders in a fixed order and then the added ones, which wait in a
 * process-wide list and are run again for each Lua state.
 */
#include "app/script_api.h"

#include <algorithm>

namespace roomshell {

std::vector<ScriptApi::Binder>& ScriptApi::Registered() {
  // Created on first use, so Add works even from another file's static initializer.
  static std::vector<Binder> binders;
  return binders;
}

void ScriptApi::Add(Binder binder) {
  std::vector<Binder>& binders = Registered();
  // A null binder is dropped here, which lets BindAll call each entry untested.
  if (binder != nullptr && std::find(binders.begin(), binders.end(), binder) == binders.end()) {
    binders.push_back(binder);
  }
}

void ScriptApi::BindAll(lua::LuaState& state) {
  // Engine classes first: the shell's classes hand out engine objects.
  BindEngine(state);
  BindUi(state);
  BindApplication(state);
  BindNetwork(state);
  BindResources(state);
  for (Binder binder : Registered()) binder(state);
}

}  // namespace roomshell
