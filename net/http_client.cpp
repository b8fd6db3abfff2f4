#include "net/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>

#include "common/errors.h"
#include "common/mutex.h"
#include "net/byte_array.h"
#include "net/logger.h"
#include "net/main_thread_release.h"
#include "net/net_clock.h"
#include "net/net_manager.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"

namespace nimbra::client {

namespace {

// Thrown for a request that ran out of time; everything else is code 101.
class TimeoutException : public common::IOException {
 public:
  using common::IOException::IOException;
  const char* TypeName() const noexcept override { return "TimeoutException"; }
};

// The process-wide limit of simultaneous requests per server.
class ServerSlots {
 public:
  static ServerSlots& instance() {
    // Never destroyed: request threads may outlive their client and run
    // while the process exits.
    static ServerSlots* slots = new ServerSlots;
    return *slots;
  }
  // False when no slot came free before the deadline.
  bool acquire(const std::string& server, std::chrono::steady_clock::time_point deadline) {
    common::UniqueMutexLock lock(_lock);
    for (;;) {
      int& used = _used[server];
      if (used < HttpClient::MAX_CONNECTIONS_PER_SERVER) {
        ++used;
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      lock.WaitUntil(_freed, deadline);
    }
  }
  void release(const std::string& server) {
    {
      common::MutexLock lock(_lock);
      if (--_used[server] == 0) _used.erase(server);
    }
    _freed.notify_all();
  }

 private:
  common::Mutex _lock;
  std::condition_variable_any _freed;
  std::map<std::string, int> _used ROOMSHELL_GUARDED_BY(_lock);
};

// scheme://host:port of a URL, the key connections are counted under.
std::string ServerOf(const std::string& url) {
  std::string server = url;
  if (CURLU* u = curl_url()) {
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      char* scheme = nullptr;
      char* host = nullptr;
      char* port = nullptr;
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
      curl_url_get(u, CURLUPART_HOST, &host, 0);
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      server =
          std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : "");
      curl_free(scheme);
      curl_free(host);
      curl_free(port);
    }
    curl_url_cleanup(u);
  }
  return server;
}

// The response body as it arrives, held to `limit` bytes: a body that
// announces or reaches more is stopped there (the write callback refuses
// the piece that would cross it), so a hostile server costs at most the
// limit however long it sends.
struct BodyCollector {
  CURL* handle = nullptr;
  size_t limit = 0;
  common::Bytes body;
  bool tooLong = false;
  bool announcedChecked = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* collector = static_cast<BodyCollector*>(user);
  const size_t n = size * count;
  if (!collector->announcedChecked) {
    collector->announcedChecked = true;
    curl_off_t announced = -1;
    curl_easy_getinfo(collector->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > static_cast<curl_off_t>(collector->limit)) {
      collector->tooLong = true;
      return 0;
    }
    if (announced > 0) collector->body.reserve(static_cast<size_t>(announced));
  }
  if (n > collector->limit - collector->body.size()) {
    collector->tooLong = true;
    return 0;  // curl ends the transfer with a write error
  }
  collector->body.insert(collector->body.end(), reinterpret_cast<uint8_t*>(data),
                         reinterpret_cast<uint8_t*>(data) + n);
  return n;
}

struct EasyHandle {
  EasyHandle() : handle(curl_easy_init()) {}
  ~EasyHandle() {
    if (headers) curl_slist_free_all(headers);
    if (handle) curl_easy_cleanup(handle);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* handle;
  curl_slist* headers = nullptr;
};

int AbortWhenClosing(void* closing, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(closing)->load() ? 1 : 0;
}

// Posts `body` and returns the response body; throws TimeoutException or
// common::IOException (also for a body over NetManager::maxFrameBytes()).
common::Bytes Post(const std::string& url, const common::Bytes& body,
                   const std::atomic<bool>& closing) {
  const int32_t requestMs = SecondsToMilliseconds(NetManager::ConnectTimeOut.load());
  const int32_t readWriteSeconds = NetManager::WriteTimeOut.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(requestMs);
  const std::string server = ServerOf(url);
  if (!ServerSlots::instance().acquire(server, deadline)) {
    throw TimeoutException("The operation has timed out");
  }
  struct Release {
    const std::string& server;
    ~Release() { ServerSlots::instance().release(server); }
  } release{server};

  EasyHandle easy;
  if (easy.handle == nullptr) throw common::IOException("Could not create an HTTP request");
  CURL* h = easy.handle;
  char errorText[CURL_ERROR_SIZE] = {0};
  BodyCollector response;
  response.handle = h;
  response.limit = static_cast<size_t>(NetManager::maxFrameBytes());
  easy.headers = curl_slist_append(easy.headers, "Content-Type: application/octet-stream");
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  easy.headers = curl_slist_append(easy.headers, "Connection: close");
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())
                             .count();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, HttpClient::_Method);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  if (requestMs > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(remaining, 1)));
  if (readWriteSeconds > 0) {
    // No byte moving for this long ends the transfer as a time-out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(readWriteSeconds));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenClosing);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&closing));

  const CURLcode rc = curl_easy_perform(h);
  if (response.tooLong) {
    throw common::IOException("Response body larger than " + std::to_string(response.limit) +
                              " bytes");
  }
  if (rc != CURLE_OK) {
    const std::string text = errorText[0] != 0 ? errorText : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) throw TimeoutException(text);
    throw common::IOException(text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400 || status < 200) {
    throw common::IOException("The remote server returned an error: (" + std::to_string(status) +
                              ")");
  }
  return std::move(response.body);
}

}  // namespace

HttpClient::HttpClient(std::string url) : _state(std::make_shared<State>()) {
  _state->_url = std::move(url);
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() {
  // Answers not yet delivered are dropped here, on the main thread, rather
  // than with the state by whichever request thread ends last; a request
  // thread that ends later sees the flag under the same lock and queues
  // nothing.
  ActionQueue undelivered;
  {
    common::MutexLock lock(_state->_messageMapLock);
    _state->_closing = true;
    _state->_actionQueue.moveTo(undelivered);
  }
}

std::string HttpClient::getSession() const {
  common::MutexLock lock(_state->_sessionLock);
  return _state->_session_id;
}

void HttpClient::setSession(const std::string& session) {
  common::MutexLock lock(_state->_sessionLock);
  _state->_session_id = session;
}

void HttpClient::processEvent() {
  _state->_actionQueue.drain(
      NetManager::maxActionsPerFrame(),
      [](const std::exception& e) { Logger::error("Error handling a network message: ", e); },
      NetManager::frameDeadline(NowTicks()));
}

void HttpClient::write(const std::shared_ptr<Message>& msg) {
  {
    common::MutexLock lock(_state->_messageMapLock);
    _state->_messageMap.insert(msg);
  }
  // `message = msg`, not a plain capture of `msg`: a copy of a const
  // reference is a const member, which std::move would copy, and that copy
  // would go with the thread's closure after _request() has handed its own
  // to the main thread.
  std::thread([state = _state, message = msg]() mutable {
    message->lastTime = NowTicks();
    _request(std::move(state), std::move(message));
  }).detach();
}

void HttpClient::clearResponse() {
  common::MutexLock lock(_state->_messageMapLock);
  for (const auto& msg : _state->_messageMap) msg->callback = nullptr;
  _state->_messageMap.clear();
}

void HttpClient::_request(std::shared_ptr<State> state, std::shared_ptr<Message> msg) {
  int32_t code = 0;
  std::string failure;
  try {
    if (msg->useText && !msg->param) {
      try {
        if (msg->textParam && !msg->textParam->empty()) {
          msg->param = TDataSerializer::me().json2object(*msg->textParam);
        }
      } catch (const std::exception&) {
        // Not a JSON object: the request goes with empty parameters.
      }
    }
    if (!msg->param) msg->param = std::make_shared<TObject>();
    TObject envelope;
    {
      common::MutexLock lock(state->_sessionLock);
      envelope.putString(_Session, state->_session_id);
    }
    envelope.putInt(_Version, NetManager::Version.load());
    envelope.putTObject(_Param, msg->param);
    ByteArray body = TDataSerializer::me().object2Binary(envelope);
    body.compress();

    ByteArray answer(Post(state->_url + msg->command, body.bytes(), state->_closing));
    const size_t budget = TDataSerializer::decodeBudget(static_cast<size_t>(answer.length()));
    answer.uncompress();
    std::shared_ptr<ITObject> document = TDataSerializer::me().binary2Object(answer, budget);
    code = document->getInt(_Result);
    std::shared_ptr<ITObject> result = document->getTObject(_Param);
    std::optional<std::string> text;
    if (msg->useText && result) text = result->toJson();
    msg->param = std::move(result);
    if (msg->useText) msg->textParam = std::move(text);
  } catch (const TimeoutException& e) {
    code = CODE_TIMEOUT;
    failure = e.what();
  } catch (const std::exception& e) {
    code = CODE_FAILURE;
    failure = e.what();
  }

  {
    common::MutexLock lock(state->_messageMapLock);
    state->_messageMap.erase(msg);
    if (msg->callback && !state->_closing) {
      // The queue lives in the state, so the action runs only while it does.
      State* raw = state.get();
      state->_actionQueue.enqueue([raw, response = MessageResponse(msg, code), failure]() mutable {
        _deliver(*raw, std::move(response), failure);
      });
    }
  }
  // This thread's reference goes on the main thread (MainThreadRelease).
  MainThreadRelease::defer(std::move(msg));
}

void HttpClient::_deliver(State& state, MessageResponse response, const std::string& failure) {
  const Message& msg = *response.messageData;
  if (response.returnCode != 0 && !failure.empty()) {
    Logger::error("[" + msg.command + "] " + failure);
  }
  if (NetManager::DebugPrint.load()) {
    Logger::debug("Response [Web" + msg.command + "] ->result:" +
                  std::to_string(response.returnCode) + " param:" + DebugParamText(msg));
  }
  // clearResponse() may have run since the answer was queued.
  ResponseCallback callback;
  {
    common::MutexLock lock(state._messageMapLock);
    callback = response.messageData->callback;
  }
  if (callback) callback(response);
}

}  // namespace nimbra::client
