#include "app/lua_www.h"

#include <exception>

#include "engine/image_pixels.h"
#include "engine/log.h"

namespace roomshell {

LuaWWW::LuaWWW(const std::string& url) : _request(engine::WebRequest::Get(url)) {
  _request->maxBodyBytes = kMaxBodyBytes;
  _request->RestrictFileUrlsToDataFolders();
  _request->Send();
}

LuaWWW::~LuaWWW() { Dispose(); }

bool LuaWWW::Succeeded() const {
  return _request && _request->isDone() &&
         _request->result() == engine::WebRequest::Result::Success;
}

bool LuaWWW::isDone() const { return !_request || _request->isDone(); }

float LuaWWW::progress() const { return _request ? _request->downloadProgress() : 1.0f; }

std::optional<std::string> LuaWWW::error() const {
  if (!_request || !_request->isDone() || Succeeded()) return std::nullopt;
  return _request->error();
}

std::optional<std::string> LuaWWW::text() const {
  if (!_request) return std::nullopt;
  return _request->text();
}

std::optional<common::Bytes> LuaWWW::bytes() const {
  if (!_request) return std::nullopt;
  return _request->data();
}

std::shared_ptr<engine::TextureAsset> LuaWWW::texture() {
  if (_texture || !Succeeded()) return _texture;
  // The new 2x2 texture the body is decoded into: a body that is no image
  // leaves it as made, opaque black.
  engine::ImagePixels image{2, 2, engine::PixelFormat::RGBA32, common::Bytes(2 * 2 * 4, 0)};
  // Sets bytes 3, 7, 11 and 15, the alpha of the four pixels. If Decode throws, the assignment
  // below never happens and this picture is the one kept.
  for (size_t alpha = 3; alpha < image.pixels.size(); alpha += 4) image.pixels[alpha] = 0xFF;
  try {
    image = engine::ImagePixels::Decode(_request->data());
  } catch (const std::exception& e) {
    engine::Log::Warning(std::string("[LuaWWW] response is not an image: ") + e.what());
  }
  _texture = std::make_shared<engine::TextureAsset>(_request->url(), std::move(image));
  return _texture;
}

void LuaWWW::Dispose() {
  if (!_request) return;
  // Disposed explicitly, because dropping this pointer alone would not end a request that another
  // owner still shares.
  _request->Dispose();
  _request.reset();
}

}  // namespace roomshell
