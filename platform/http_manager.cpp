/*
 * Runs each GET as a coroutine on a scene component. SendRequest prepares the request and starts
 * __Transfer, which sends it, waits frame by frame, records the outcome and calls the handler. The
 * task shares ownership of the request, so a caller may drop the returned pointer.
 */
#include "platform/http_manager.h"

#include <utility>

#include "engine/component.h"
#include "engine/game_object.h"
#include "engine/task.h"
#include "engine/web_request.h"

namespace roomshell {

namespace {

constexpr const char* kRunnerName = "HTTPManager";

// The component the transfers run on.
class HTTPRunner : public engine::Component {};

// Weak, so this static does not keep the component alive once the scene lets go of it.
std::weak_ptr<HTTPRunner>& Runner() {
  static std::weak_ptr<HTTPRunner> runner;
  return runner;
}

std::shared_ptr<HTTPRunner> EnsureRunner() {
  auto runner = Runner().lock();
  // The lock can still succeed on a destroyed component that something else holds, hence the
  // second test.
  if (runner && !runner->IsDestroyed()) return runner;
  runner = engine::GameObject::Create(kRunnerName)->AddComponent<HTTPRunner>();
  Runner() = runner;
  return runner;
}

}  // namespace

engine::Task HTTPManager::__Transfer(std::shared_ptr<HTTPRequest> request) {
  auto web = engine::WebRequest::Get(request->Uri);
  web->maxBodyBytes = kMaxBodyBytes;
  web->RestrictFileUrlsToDataFolders();
  // Released however the task ends, also when the runner goes away.
  struct Release {
    std::shared_ptr<engine::WebRequest> web;
    ~Release() { web->Dispose(); }
  } release{web};
  web->Send();
  while (!web->isDone()) co_yield engine::NextFrame{};
  HTTPResponse& response = *request->Response;
  if (web->result() == engine::WebRequest::Result::Success) {
    response.Data = web->data();
    response.IsSuccess = true;
    request->State = HTTPRequest::kSucceeded;
  } else {
    response.IsSuccess = false;
    request->Exception =
        std::make_shared<common::Exception>(web->error().empty() ? "request failed" : web->error());
    request->State = HTTPRequest::kFailed;
  }
  // Moved out so the handler and its captures end with this task, even while a caller keeps the
  // request.
  HTTPRequest::Handler handler = std::move(request->_handler);
  if (handler) handler(*request, response);
}

std::shared_ptr<HTTPRequest> HTTPManager::SendRequest(std::string url,
                                                      HTTPRequest::Handler handler) {
  auto request = std::make_shared<HTTPRequest>(std::move(url), std::move(handler));
  // State and Response are set before the task starts, since __Transfer dereferences Response
  // unchecked.
  request->State = HTTPRequest::kRunning;
  request->Response = std::make_shared<HTTPResponse>();
  EnsureRunner()->StartCoroutine(__Transfer(request));
  return request;
}

}  // namespace roomshell
