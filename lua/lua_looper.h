// LuaLooper: the per-frame driver of a Lua program. Every frame it calls the
// Lua global "Update" with the frame's delta time (scaled seconds) when the
// program defines one at that moment; an error is logged with its traceback
// and the next frame calls again. It holds its state and its host component
// weakly: once the host is destroyed (even before the end of that frame) or
// the state is closed, it does nothing. Added by LuaClient.
#pragma once

#include <memory>

#include "engine/component.h"
#include "lua/lua_state.h"

namespace lua {

class LuaLooper : public engine::Component {
 public:
  LuaLooper(std::weak_ptr<LuaState> state, std::weak_ptr<engine::Component> host)
      : state_(std::move(state)), host_(std::move(host)) {}

  void Update() override;

 private:
  std::weak_ptr<LuaState> state_;
  std::weak_ptr<engine::Component> host_;
};

}  // namespace lua
