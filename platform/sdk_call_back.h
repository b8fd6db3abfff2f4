// SDKCallBack: the scene component that receives the host activity's
// messages ("WXGetToken", "WXAuthError", "CheckAccessToken",
// "OnShareAction", "OnPickImage") and turns them into calls of the shell's
// handlers.
//
// It owns the WeChat login wait: one login at a time, at most 90 seconds of
// real time, codes checked before they are passed on, and exactly one
// AuthCallback call per login: (0, {"code":...}) for a valid code, or 1 with
// "invalid_code", the activity's reason ("authorization_failed" when it gave
// none), "timeout" or "send_failed". Answers that arrive while no login is
// waiting are dropped. A picked picture is answered once per pick.
//
// On awake it becomes the application host's login callbacks.
//
// Main thread only: the engine delivers the activity's messages there.
#pragma once

#include <functional>
#include <string>

#include "app/host_collaborators.h"
#include "engine/component.h"
#include "platform/callback.h"

namespace roomshell {

class SDKCallBack : public engine::Component, public LoginCallbacks {
 public:
  static constexpr double kWeChatTimeoutSeconds = 90;
  // Longest authorization code accepted, in UTF-16 code units.
  static constexpr size_t kMaxCodeLength = 256;

  // The component, from its Awake until it is destroyed; null otherwise.
  static SDKCallBack* Instance();

  // Login result: 0 with a JSON text, or 1 with a reason word.
  Callback<int, std::string> AuthCallback;
  Callback<> ShareCallback;
  // The pick in progress; cleared before it is called.
  Callback<std::string> PickImageCallback;

  // Starts (or restarts) the login wait; the application host calls it
  // before it asks the activity to authorise.
  void BeginWeChatLogin() override;

  // Message targets. A message always carries a text; the forms without
  // one are for callers that have none (a missing code is invalid, a
  // missing reason is "authorization_failed", a missing picture is "").
  void WXGetToken(const std::string& code);
  void WXGetToken();
  void WXAuthError(const std::string& reason) override;
  void WXAuthError();
  void CheckAccessToken();
  void OnShareAction();
  void OnPickImage(const std::string& base64);
  void OnPickImage();

  bool waitingForWeChat() const { return waitingForWeChat_; }

  // The host's view of the two handler properties.
  void SetAuthCallback(std::function<void(int, std::string)> callback) override;
  void SetShareCallback(std::function<void()> callback) override;

  void Awake() override;
  void OnDestroy() override;

 private:
  void CompleteWeChat(int result, std::string data);
  engine::Task WeChatTimeout();

  bool waitingForWeChat_ = false;
  engine::TaskHandle weChatTimeout;
};

}  // namespace roomshell
