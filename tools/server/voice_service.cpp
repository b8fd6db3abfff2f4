/*
 * Keeps voice messages as files in one directory and serves them over HTTP: a POST to /upload
 * stores a file under the name the form gives, a GET of /voice/ plus that name returns it. The
 * constructor prepares the directory and registers both handlers; listen() binds the port, and
 * start() runs the accept loop on a thread of its own until stop() joins it. Both handlers pass
 * the client's name through IsValidName before it becomes part of a path, and uploads take turns
 * under one mutex.
 */
#include "tools/server/voice_service.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "net/logger.h"
#include "tools/server/http_serving.h"

namespace room_server {

using nimbra::client::Logger;

namespace {

// Shared by the upload's AtomicReplace and IsValidName, so no message can be stored or fetched
// under a temporary file's name.
constexpr const char* kTempSuffix = ".tmp";

void Refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(why, "text/plain");
}

// Every refusal is logged once, the library's own (413 for a body over the
// bound, 400 for a request it cannot read) included.
void LogRefusal(const httplib::Request& req, const httplib::Response& res) {
  // A 404 is left out, so asking for a message that is not there logs nothing.
  if (res.status < 400 || res.status == 404) return;
  Logger::warn("voice: refused " + req.method + " " + req.path + " with " +
               std::to_string(res.status) + (res.body.empty() ? std::string() : ": " + res.body));
}

}  // namespace

// Keeps a name to one plain entry directly inside the directory: "a/b" fails on the slash, ".." on
// its leading dot, "x.tmp" on the suffix. Bytes from 0x80 up pass, so UTF-8 names work; the
// unsigned char keeps them from comparing as negative and failing the 0x20 test.
bool VoiceService::IsValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.') return false;
  if (name.ends_with(kTempSuffix)) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

VoiceService::VoiceService(std::filesystem::path dir, std::string host, uint16_t port)
    : _dir(std::move(dir)),
      _host(std::move(host)),
      _port(port),
      _server(std::make_unique<httplib::Server>()) {
  std::filesystem::create_directories(_dir);
  _server->set_payload_max_length(kMaxBodyBytes);
  BoundSlowClients(*_server);
  _server->set_logger(LogRefusal);

  _server->Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data() || !req.has_file("name") || !req.has_file("post")) {
      Refuse(res, 400, "a multipart form with \"name\" and \"post\" is expected\n");
      return;
    }
    const std::string name = req.get_file_value("name").content;
    const httplib::MultipartFormData post = req.get_file_value("post");
    if (!IsValidName(name)) {
      Refuse(res, 400, "invalid name\n");
      return;
    }
    try {
      common::MutexLock lock(_writeMutex);
      common::AtomicReplace(_dir / name, std::string_view(post.content), kTempSuffix);
    } catch (const std::exception& e) {
      Logger::error("voice: cannot store " + name + ": " + e.what());
      Refuse(res, 500, "cannot store\n");
      return;
    }
    Logger::info("voice: stored " + name + " (" + std::to_string(post.content.size()) + " bytes)");
    res.set_content("ok\n", "text/plain");
  });

  // The pattern's .+ also matches slashes: /voice/a/b yields "a/b", which IsValidName then refuses
  // with 400.
  _server->Get(R"(/voice/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    if (!IsValidName(name)) {
      Refuse(res, 400, "invalid name\n");
      return;
    }
    std::string body;
    try {
      body = common::ReadFile(_dir / name);
    } catch (const common::FileNotFoundException&) {
      Refuse(res, 404, "no such message\n");
      return;
    } catch (const std::exception& e) {
      Logger::error("voice: cannot read " + name + ": " + e.what());
      Refuse(res, 500, "cannot read\n");
      return;
    }
    Logger::info("voice: served " + name + " (" + std::to_string(body.size()) + " bytes)");
    res.set_content(std::move(body), "application/octet-stream");
  });
}

VoiceService::~VoiceService() { stop(); }

void VoiceService::listen() {
  // The port returned replaces the one asked for, so the URLs built from _port name the bound port
  // only after this.
  _port = BindHttpServer(*_server, _host, _port);
  _bound = true;
}

std::string VoiceService::baseUrl() const {
  return "http://" + _host + ":" + std::to_string(_port);
}
std::string VoiceService::uploadUrl() const { return baseUrl() + "/upload"; }
std::string VoiceService::downloadPrefix() const { return baseUrl() + "/voice/"; }

void VoiceService::start() {
  if (_thread.joinable()) return;
  if (!_bound) listen();
  // Shared with the thread, which outlives this call when the start succeeds, so the flag cannot
  // be a plain local.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  _thread = std::thread([this, ended] {
    _server->listen_after_bind();
    *ended = true;
  });
  // A stop() before the accept loop runs would be lost, and the join hang;
  // an accept loop that ends at once never runs at all.
  while (!_server->is_running()) {
    if (*ended) {
      // Joining first leaves _thread not joinable, so a later stop() returns at once.
      _thread.join();
      throw std::runtime_error("cannot serve on " + baseUrl());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void VoiceService::stop() {
  if (!_thread.joinable()) return;
  _server->stop();
  _thread.join();
}

}  // namespace room_server
