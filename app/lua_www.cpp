#include "app/lua_www.h"

#include <exception>

#include "engine/image_pixels.h"
#include "engine/log.h"

LuaWWW::LuaWWW(const std::string& url) : _request(engine::WebRequest::Get(url)) {
  _request->maxBodyBytes = kMaxBodyBytes;
  _request->timeout = kTimeoutSeconds;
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
  try {
    _texture = std::make_shared<engine::TextureAsset>(
        _request->url(), engine::ImagePixels::Decode(_request->data()));
  } catch (const std::exception& e) {
    // A body that is no image leaves no texture; the script sees none.
    engine::Log::Warning(std::string("[LuaWWW] response is not an image: ") + e.what());
  }
  return _texture;
}

void LuaWWW::Dispose() {
  if (!_request) return;
  _request->Dispose();
  _request.reset();
}
