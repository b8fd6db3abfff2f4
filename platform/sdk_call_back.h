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
// Main thread only: the engine delivers the activity's messages there.
#pragma once

#include <optional>
#include <string>

#include "engine/component.h"
#include "platform/callback.h"

class SDKCallBack : public engine::Component {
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
  void BeginWeChatLogin();

  // Message targets. A message carries a text; "none" is for direct calls.
  void WXGetToken(std::optional<std::string> code);
  void WXAuthError(std::optional<std::string> reason);
  void CheckAccessToken();
  void OnShareAction();
  void OnPickImage(std::optional<std::string> base64);

  bool waitingForWeChat() const { return waitingForWeChat_; }

  void Awake() override;
  void OnDestroy() override;

 private:
  void CompleteWeChat(int result, std::string data);
  engine::Task WeChatTimeout();

  bool waitingForWeChat_ = false;
  engine::TaskHandle weChatTimeout;
};
