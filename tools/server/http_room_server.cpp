/*
 * Turns each POST into one call of the shared RoomService and sends its Reply back as a compressed
 * document. The constructor installs the single handler, listen() binds the port, and run() then
 * serves until stop(). The handler runs on the library's worker threads, several at once, which is
 * why the session counter it draws from is atomic. The port member holds the requested port until
 * listen() replaces it with the bound one.
 */
#include "tools/server/http_room_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "net/byte_array.h"
#include "net/logger.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "tools/server/http_serving.h"

namespace room_server {

using nimbra::client::ByteArray;
using nimbra::client::ITObject;
using nimbra::client::Logger;
using nimbra::client::TDataSerializer;
using nimbra::client::TObject;

HttpRoomServer::HttpRoomServer(std::string host, uint16_t port, RoomService& service,
                               size_t maxBodyBytes)
    : _host(std::move(host)),
      _port(port),
      _service(service),
      _server(std::make_unique<httplib::Server>()) {
  // The library answers a longer body 413 on its length (or as it crosses
  // the bound, when chunked) without keeping it.
  _server->set_payload_max_length(maxBodyBytes);
  BoundSlowClients(*_server);
  _server->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // "/room/login" gives "login". Without a slash rfind returns npos, npos + 1 wraps to 0, and
    // the whole path is the command.
    const std::string command = req.path.substr(req.path.rfind('/') + 1);
    std::shared_ptr<ITObject> body;
    try {
      ByteArray bytes(common::Bytes(req.body.begin(), req.body.end()));
      bytes.uncompress();
      body = TDataSerializer::me().binary2Object(bytes,
                                                 TDataSerializer::decodeBudget(req.body.size()));
    } catch (const std::exception& e) {
      Logger::warn("bad request body for " + command + ": " + e.what());
      res.status = 400;
      return;
    }
    std::string session = body->getString("$s").value_or("");
    Reply reply;
    try {
      if (command == "login") {
        // Over HTTP the session is the member: a login starts a new one.
        session = std::string("s").append(std::to_string(_nextSession++));
        // The "http:" prefix belongs to the member id alone: the client is given the bare "s1" and
        // sends that back as "$s".
        reply = _service.handle("http:" + session, command, body->getTObject("$p"));
        if (reply.result == kOk && reply.params) reply.params->putString("session", session);
      } else {
        reply = _service.handle("http:" + session, command, body->getTObject("$p"));
      }
    } catch (const std::exception& e) {
      // A command that throws is still answered with HTTP status 200, carrying "$r" 2 and the
      // message; in this handler only an unreadable body sets status 400.
      reply.result = kBadRequest;
      reply.params = std::make_shared<TObject>();
      reply.params->putString("error", e.what());
    }
    TObject answer;
    answer.putInt("$r", reply.result);
    if (reply.params) answer.putTObject("$p", reply.params);
    ByteArray out = TDataSerializer::me().object2Binary(answer);
    out.compress();
    res.set_content(std::string(out.bytes().begin(), out.bytes().end()),
                    "application/octet-stream");
  });
}

HttpRoomServer::~HttpRoomServer() = default;

void HttpRoomServer::listen() { _port = BindHttpServer(*_server, _host, _port); }

void HttpRoomServer::run() { _server->listen_after_bind(); }

void HttpRoomServer::stop() { _server->stop(); }

}  // namespace room_server
