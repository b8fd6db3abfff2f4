// HttpClient: the transport of a client made for the web protocol. Every
// request is one POST to the URL prefix followed by the command; the body is
// the zlib-compressed binary document {"$s": session, "$v":
// NetManager.Version, "$p": parameters} and the answer is the compressed
// document {"$r": result, "$p": result parameters}.
//
// There is no connection, no server event, no ping and no status: each
// request runs on a thread of its own and its outcome is a response code
// delivered on the main thread by processEvent(): the server's "$r", 102
// for a time-out, 101 for any other failure (connection, HTTP error status,
// unreadable or undecodable body, or a body longer than
// NetManager::MaxFrameBytes, which is stopped as it crosses the bound, or
// at once when its announced length is longer). At most
// MAX_CONNECTIONS_PER_SERVER requests to one server run at a time; the
// others wait, within their time-out. No keep-alive, no expect-100-continue, no redirects, http and
// https only. Destroying the client never waits for the network: requests
// still running are told to stop, finish on their own threads and drop
// their answers. A request thread leaves its message to MainThreadRelease,
// so a message is never destroyed on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "common/mutex.h"
#include "net/action_queue.h"
#include "net/i_socket_layer.h"

namespace nimbra::client {

class HttpClient : public ISocketLayer {
 public:
  static constexpr const char* _Method = "POST";
  static constexpr const char* _ContentType = "application/octet-stream";
  static constexpr const char* _Result = "$r";
  static constexpr const char* _Param = "$p";
  static constexpr const char* _Session = "$s";
  static constexpr const char* _Version = "$v";
  static constexpr int MAX_CONNECTIONS_PER_SERVER = 5;
  static constexpr int32_t CODE_FAILURE = 101;
  static constexpr int32_t CODE_TIMEOUT = 102;

  explicit HttpClient(std::string url);
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void connect() override {}
  void disconnect() override {}
  void processEvent() override;
  void write(const std::shared_ptr<Message>& msg) override;
  ConnectionProtocol getProtocol() const override { return ConnectionProtocol::Web; }
  void setOnConnect(ConnectCallback) override {}
  void setOnEvent(EventCallback) override {}
  int32_t getAveragePingTime() override { return 300; }
  std::string getSession() const override;
  void setSession(const std::string& session) override;
  // Forgets the callbacks of every request in flight; their answers are
  // dropped.
  void clearResponse() override;

 private:
  // What the request threads share with the client; they keep it alive, so
  // the client may go while they run.
  struct State {
    std::string _url;
    common::Mutex _sessionLock;
    std::string _session_id ROOMSHELL_GUARDED_BY(_sessionLock);
    ActionQueue _actionQueue;
    common::Mutex _messageMapLock;
    std::set<std::shared_ptr<Message>> _messageMap ROOMSHELL_GUARDED_BY(_messageMapLock);
    std::atomic<bool> _closing{false};
  };

  static void _request(std::shared_ptr<State> state, std::shared_ptr<Message> msg);
  static void _deliver(State& state, MessageResponse response, const std::string& failure);

  std::shared_ptr<State> _state;
};

}  // namespace nimbra::client
