#include "app/lua_net_client.h"

#include "lua/lua_exception.h"
#include "lua/script_error_sink.h"
#include "net/event.h"
#include "net/net_manager.h"
#include "net/socket_code.h"

namespace nimbra::host {

namespace {

// Releases a request's function once its response has been handled, also
// when the listener raised.
struct ReleaseWhenDone {
  lua::LuaFunction* fn;
  ~ReleaseWhenDone() {
    if (fn != nullptr) fn->Release();
  }
};

// Calls a listener. Its Lua error is reported here, with its message and
// traceback (what the script's developer needs to see), and ends there: the
// network update goes on with the next message, so a listener that raises
// on every event cannot leave the rest of a frame's messages piling up.
template <class... A>
void CallListener(const lua::LuaFunction& listener, const A&... args) {
  try {
    listener.Invoke(args...);
  } catch (const lua::LuaException& e) {
    lua::ScriptErrorSink::Report(e, lua::ScriptEntry::kNetworkListener);
  }
}

}  // namespace

std::shared_ptr<LuaNetClient> LuaNetClient::New(const std::string& host, const std::string& game,
                                                lua::LuaTable obj, int protocol) {
  auto created = std::make_shared<LuaNetClient>(
      PassKey{},
      client::NimbraClient::create(host, game, static_cast<client::ConnectionProtocol>(protocol)),
      std::move(obj));
  // The client's dispatcher holds the bridge weakly: the script's references
  // (its table, its listeners' upvalues) decide how long the bridge lives.
  std::weak_ptr<LuaNetClient> weak = created;
  created->_netClient->addEventListener(client::NetClientEvent::OnEvent,
                                        [weak](const client::Event& event) {
                                          if (auto self = weak.lock()) self->__OnEvent(event);
                                        });
  created->_netClient->addEventListener(client::NetClientEvent::Connect,
                                        [weak](const client::Event& event) {
                                          if (auto self = weak.lock()) self->__OnConnect(event);
                                        });
  return created;
}

LuaNetClient::LuaNetClient(PassKey, std::shared_ptr<client::NimbraClient> netClient,
                           lua::LuaTable obj)
    : _obj(std::move(obj)), _netClient(std::move(netClient)) {}

LuaNetClient::~LuaNetClient() {
  // Nobody can call Destroy any more: the connection goes with the bridge.
  if (!_destroyed && _netClient) client::NetManager::killConnection(_netClient->getId());
}

void LuaNetClient::Connect() { _netClient->connect(); }

void LuaNetClient::Send(const std::string& cmd, const std::optional<std::string>& data,
                        lua::LuaFunction callback) {
  auto msg = std::make_shared<client::Message>();
  msg->useText = true;
  msg->command = cmd;
  msg->textParam = data;
  if (callback) {
    std::weak_ptr<LuaNetClient> weak = weak_from_this();
    msg->callback = [weak](client::MessageResponse& response) {
      if (auto self = weak.lock()) {
        self->__OnResponse(response);
      } else if (auto fn = std::static_pointer_cast<lua::LuaFunction>(response.messageData->data)) {
        fn->Release();
      }
    };
    msg->data = std::make_shared<lua::LuaFunction>(std::move(callback));
  }
  _netClient->send(msg);
}

void LuaNetClient::SetCallBackListener(lua::LuaFunction listener) {
  _callbackFunc = std::move(listener);
}
void LuaNetClient::SetNetEventListener(lua::LuaFunction listener) {
  _eventFunc = std::move(listener);
}
void LuaNetClient::SetNetConnectListener(lua::LuaFunction listener) {
  _connectFunc = std::move(listener);
}

void LuaNetClient::ClearResponse() { _netClient->clearResponse(); }

void LuaNetClient::Destroy() {
  // The client itself stays referenced: Destroy may run inside its own
  // dispatch, which must not outlive it.
  _destroyed = true;
  client::NetManager::killConnection(_netClient->getId());
  _callbackFunc.Release();
  _connectFunc.Release();
  _eventFunc.Release();
  _obj.Release();
  _callbackFunc = {};
  _connectFunc = {};
  _eventFunc = {};
  _obj = {};
}

std::string LuaNetClient::Session() const { return _netClient->getSession(); }
void LuaNetClient::set_Session(const std::string& session) { _netClient->setSession(session); }
int32_t LuaNetClient::AveragePingTime() const { return _netClient->getAveragePingTime(); }
bool LuaNetClient::IsConnected() const { return _netClient->isConnected(); }

void LuaNetClient::__OnConnect(const client::Event& event) {
  if (!_connectFunc) return;
  auto code = event.getParameterAs<client::SocketCode>(PARAM_CODE);
  // Copies: a listener that calls Destroy releases the members under us.
  lua::LuaFunction listener = _connectFunc;
  lua::LuaTable obj = _obj;
  CallListener(listener, obj, static_cast<int32_t>(code.value_or(client::SocketCode::Exception)));
}

void LuaNetClient::__OnEvent(const client::Event& event) {
  if (!_eventFunc) return;
  auto msg = event.getParameterAs<std::shared_ptr<client::Message>>(PARAM_MSG);
  if (!msg || !*msg) return;
  lua::LuaFunction listener = _eventFunc;
  lua::LuaTable obj = _obj;
  CallListener(listener, obj, (*msg)->command, (*msg)->textParam);
}

void LuaNetClient::__OnResponse(client::MessageResponse& response) {
  const std::shared_ptr<client::Message>& msg = response.messageData;
  auto fn = std::static_pointer_cast<lua::LuaFunction>(msg->data);
  ReleaseWhenDone release{fn.get()};
  if (!_callbackFunc) return;
  lua::LuaFunction listener = _callbackFunc;
  lua::LuaTable obj = _obj;
  CallListener(listener, obj, msg->command, response.returnCode, msg->textParam,
               fn ? *fn : lua::LuaFunction());
}

}  // namespace nimbra::host
