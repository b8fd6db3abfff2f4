// LuaLooper: the per-frame driver of a Lua program. Every frame it calls the
// Lua global "Update" with the frame's delta time (scaled seconds) when the
// program defines one at that moment; an error is logged with its traceback
// and the next frame calls again. It holds its state weakly, so once the
// host closes the state it does nothing. Added by LuaClient.
#pragma once

#include <memory>

#include "engine/component.h"
#include "lua/lua_state.h"

namespace lua {

class LuaLooper : public engine::Component {
 public:
  explicit LuaLooper(std::weak_ptr<LuaState> state) : state_(std::move(state)) {}

  void Update() override;

 private:
  std::weak_ptr<LuaState> state_;
};

}  // namespace lua
