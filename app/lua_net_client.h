// LuaNetClient: the Lua program's way to the network client. A script makes
// one per server connection, passing a table that stands for its own
// connection object; it sets three listeners, connects and sends commands
// whose parameters are JSON text. Parameters and results cross into Lua
// only as JSON text.
//
// Every listener call happens on the main thread inside the frame's network
// update (NimbraRuntime::update), with the script's table first:
//   connect  (obj, code)                      the SocketCode number
//   event    (obj, cmd, data)                 data: JSON text or nil
//   response (obj, cmd, code, data, callback) for a request sent with a
//            callback; data is the response's JSON (TCP success, nil when it
//            has none; HTTP when it could be read), else the request's own
//            text; callback is the function given to Send, which the
//            listener may call - the bridge never does.
// An unset listener drops its notifications. An error raised by a listener
// is logged with its traceback and propagates out of the network update
// (actions not yet run stay queued).
//
// Ownership: the listeners and the table are held until Destroy, which may be
// called from inside any listener. A per-request function is held by its
// Message and released once the response listener has returned. An object
// the program can no longer reach kills its connection when it is collected.
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lua/lua_function.h"
#include "net/message.h"
#include "net/nimbra_client.h"

namespace nimbra::host {

class LuaNetClient : public std::enable_shared_from_this<LuaNetClient> {
 public:
  static constexpr const char* PARAM_MSG = "msg";
  static constexpr const char* PARAM_CODE = "code";

  // protocol 0: TCP ("host:port"), 1: HTTP (the URL prefix commands are
  // appended to); game becomes the client's game id.
  static std::shared_ptr<LuaNetClient> New(const std::string& host, const std::string& game,
                                           lua::LuaTable obj, int protocol = 0);
  ~LuaNetClient();
  LuaNetClient(const LuaNetClient&) = delete;
  LuaNetClient& operator=(const LuaNetClient&) = delete;

  void Connect();
  // Without a callback the request carries no id and its answer is ignored.
  void Send(const std::string& cmd, const std::optional<std::string>& data,
            lua::LuaFunction callback);
  void SetCallBackListener(lua::LuaFunction listener);
  void SetNetEventListener(lua::LuaFunction listener);
  void SetNetConnectListener(lua::LuaFunction listener);
  // TCP: the warning "TCP Unsupported!"; HTTP: forgets the callbacks of the
  // requests in flight.
  void ClearResponse();
  // Kills the connection and releases the listeners and the table.
  void Destroy();

  std::string Session() const;
  void set_Session(const std::string& session);
  int32_t AveragePingTime() const;
  bool IsConnected() const;

  const std::shared_ptr<client::NimbraClient>& netClient() const { return _netClient; }

 private:
  struct PassKey {};

 public:
  LuaNetClient(PassKey, std::shared_ptr<client::NimbraClient> client, lua::LuaTable obj);

 private:
  void __OnConnect(const client::Event& event);
  void __OnEvent(const client::Event& event);
  void __OnResponse(client::MessageResponse& response);

  lua::LuaFunction _eventFunc;
  lua::LuaFunction _connectFunc;
  lua::LuaFunction _callbackFunc;
  lua::LuaTable _obj;
  std::shared_ptr<client::NimbraClient> _netClient;
  bool _destroyed = false;
};

}  // namespace nimbra::host
