/*
 * Turns named host messages into handler calls. For logins waitingForWeChat_ is the gate:
 * BeginWeChatLogin opens it and starts a timer, and a code, an error or the timer then leads to
 * CompleteWeChat, which closes it and reports the result. Share, pick and access-token messages do
 * not consult the gate.
 */
#include "platform/sdk_call_back.h"

#include <utility>

#include "common/encoding.h"
#include "common/json.h"

namespace roomshell {

namespace {
SDKCallBack* g_instance = nullptr;
}  // namespace

SDKCallBack* SDKCallBack::Instance() { return g_instance; }

void SDKCallBack::Awake() {
  g_instance = this;
  // A scene built without the shell's set reaches this component all the same.
  auto& slot = HostCollaborators::Get().login;
  if (!slot) slot = []() -> LoginCallbacks* { return SDKCallBack::Instance(); };
  RegisterMessage("WXGetToken", [this](const std::string& s) { WXGetToken(s); });
  RegisterMessage("WXAuthError", [this](const std::string& s) { WXAuthError(s); });
  RegisterMessage("CheckAccessToken", [this](const std::string&) { CheckAccessToken(); });
  RegisterMessage("OnShareAction", [this](const std::string&) { OnShareAction(); });
  RegisterMessage("OnPickImage", [this](const std::string& s) { OnPickImage(s); });
}

void SDKCallBack::OnDestroy() {
  if (g_instance == this) g_instance = nullptr;
}

void SDKCallBack::SetAuthCallback(std::function<void(int, std::string)> callback) {
  AuthCallback = std::move(callback);
}

void SDKCallBack::SetShareCallback(std::function<void()> callback) {
  ShareCallback = std::move(callback);
}

void SDKCallBack::BeginWeChatLogin() {
  waitingForWeChat_ = true;
  // A restarted login needs its full time; the earlier timer, left running, would end the new wait
  // too soon.
  if (weChatTimeout.IsRunning()) StopCoroutine(weChatTimeout);
  weChatTimeout = StartCoroutine(WeChatTimeout());
}

engine::Task SDKCallBack::WeChatTimeout() {
  co_yield engine::WaitForSecondsRealtime{kWeChatTimeoutSeconds};
  // Forget our own handle first: completing the login stops the timer, and
  // a task must not stop itself while it runs.
  weChatTimeout = {};
  WXAuthError("timeout");
}

void SDKCallBack::WXGetToken(const std::string& code) {
  if (!waitingForWeChat_) return;
  if (code.empty() || common::Utf16Length(code) > kMaxCodeLength) {
    // A bad code goes through the error path, so it ends the wait; a second, valid code for the
    // same login is then dropped.
    WXAuthError("invalid_code");
    return;
  }
  common::Json answer = common::Json::Object();
  answer.Set("code", code);
  CompleteWeChat(0, answer.Write());
}

void SDKCallBack::WXGetToken() { WXGetToken(std::string()); }

void SDKCallBack::WXAuthError(const std::string& reason) {
  if (!waitingForWeChat_) return;
  CompleteWeChat(1, reason);
}

void SDKCallBack::WXAuthError() { WXAuthError("authorization_failed"); }

void SDKCallBack::CompleteWeChat(int result, std::string data) {
  // Gate and timer are settled before the handler runs. The handler may begin another login, and
  // clearing them afterwards would cancel that new wait.
  waitingForWeChat_ = false;
  if (weChatTimeout.IsRunning()) {
    StopCoroutine(weChatTimeout);
    weChatTimeout = {};
  }
  if (AuthCallback) AuthCallback(result, std::move(data));
}

void SDKCallBack::CheckAccessToken() {
  // Independent of the login state: a login in progress goes on waiting.
  if (AuthCallback) AuthCallback(1, "authorization_required");
}

void SDKCallBack::OnShareAction() {
  if (ShareCallback) ShareCallback();
}

void SDKCallBack::OnPickImage(const std::string& base64) {
  // Emptied first, so a handler that starts another pick can store its callback without having it
  // wiped on return.
  Callback<std::string> pick = std::exchange(PickImageCallback, {});
  if (pick) pick(base64);
}

void SDKCallBack::OnPickImage() { OnPickImage(std::string()); }

}  // namespace roomshell
