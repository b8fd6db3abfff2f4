// HTTPManager: the shell's minimal HTTP GET client for the game utilities'
// downloads and the share-picture service.
//
// SendRequest creates a request and sends it at once: its State goes from
// 0 (created) to 2 (running), it gets an empty Response, and a transfer runs
// as a stepped task on the runner, a hidden scene object ("HTTPManager")
// made on first use and reused for every later request (made again if the
// scene lost it). The transfer ends with State 3 (success: the response
// holds the body and IsSuccess) or 4 (an HTTP status of 400 or more, or no
// connection: IsSuccess false and Exception set to the engine's error text,
// "request failed" when it has none); then the finished handler is called
// once with the request and its response, and the engine request is
// released. Several transfers may run at once.
//
// Its URLs come from scripts (and through them from servers and other
// players), and its bodies are held in memory, so every transfer is held to
// kMaxBodyBytes (a longer body fails at the bound, with nothing kept) and
// file:// only for files under the installed or persistent data folder. It
// has no time-out of its own: the engine's no-progress rule ends a dead
// transfer, and a slow but live one finishes.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/encoding.h"
#include "common/errors.h"

namespace engine {
class Task;
}

namespace roomshell {

class HTTPResponse {
 public:
  bool IsSuccess = false;
  // The whole body, set on success.
  std::optional<common::Bytes> Data;
};

class HTTPRequest {
 public:
  static constexpr int32_t kCreated = 0;
  static constexpr int32_t kRunning = 2;
  static constexpr int32_t kSucceeded = 3;
  static constexpr int32_t kFailed = 4;

  using Handler = std::function<void(HTTPRequest&, HTTPResponse&)>;

  HTTPRequest(std::string uri, Handler handler)
      : Uri(std::move(uri)), _handler(std::move(handler)) {}

  std::string Uri;
  int32_t State = kCreated;
  std::shared_ptr<HTTPResponse> Response;
  // The failure, set with State 4.
  std::shared_ptr<common::Exception> Exception;

 private:
  friend class HTTPManager;
  Handler _handler;
};

class HTTPManager {
 public:
  static constexpr uint64_t kMaxBodyBytes = 32u << 20;

  static std::shared_ptr<HTTPRequest> SendRequest(std::string url, HTTPRequest::Handler handler);

 private:
  static engine::Task __Transfer(std::shared_ptr<HTTPRequest> request);
};

}  // namespace roomshell
