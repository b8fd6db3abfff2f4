// LuaWWW: a handle to one HTTP GET made through the engine for Lua, sent the
// moment it is created. The script polls it from its own per-frame code.
//
//   isDone    the request has finished; always true after Dispose
//   progress  download fraction 0..1; 1 after Dispose
//   error     the engine's error text once the request finished without
//             success; none while it runs, after success and after Dispose
//   text      the body as text; bytes the body as bytes; none after Dispose
//   texture   the texture made from the body: the one already made if any;
//             else, after success, a new 2x2 texture into which the body is
//             decoded as an image (the decoder resizes it; a body that is no
//             image leaves it 2x2 opaque black), kept and returned; else
//             none, with nothing kept, so a later read may still succeed
//   Dispose   releases the request; a texture already made stays
//
// The URL comes from the script, which may have it from a server or another
// player, so the request is held to what a picture needs: a body of at most
// kMaxBodyBytes (a longer one fails, stopped at the bound, with nothing
// kept) and file:// only for files under the installed or persistent data
// folder. It has no time-out of its own: the engine's no-progress rule
// ends a dead transfer, and a slow but live one or a long poll finishes.
//
// Main thread only; needs a live engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/encoding.h"
#include "engine/asset_bundle_assets.h"
#include "engine/web_request.h"

namespace roomshell {

class LuaWWW {
 public:
  static constexpr uint64_t kMaxBodyBytes = 32u << 20;

  explicit LuaWWW(const std::string& url);
  ~LuaWWW();
  LuaWWW(const LuaWWW&) = delete;
  LuaWWW& operator=(const LuaWWW&) = delete;

  bool isDone() const;
  float progress() const;
  std::optional<std::string> error() const;
  std::optional<std::string> text() const;
  std::optional<common::Bytes> bytes() const;
  std::shared_ptr<engine::TextureAsset> texture();
  void Dispose();

 private:
  bool Succeeded() const;

  std::shared_ptr<engine::WebRequest> _request;
  std::shared_ptr<engine::TextureAsset> _texture;
};

}  // namespace roomshell
