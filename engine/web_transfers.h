// The engine's transfer thread: one libcurl multi handle driven with
// curl_multi_poll, shared by every WebRequest of the engine (so connections
// are reused). The main thread submits and aborts transfers; the thread
// alone touches the curl handles, and publishes each transfer's outcome
// under the transfer's own lock. Internal to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/mutex.h"
#include "engine/web_request.h"

namespace engine {

// The rules that end a transfer that no longer moves; a value of zero or
// less takes the default. Every transfer ends when no byte has moved either
// way for no_progress_seconds; one that asks for the minimum speed also
// ends when it moves less than bytes_per_second over seconds (libcurl's
// low-speed limits). For tests, time_scale multiplies every time of the
// rules and of each transfer's own time-out, and divides the speed floor,
// so that the rules keep their proportions over a shorter wait.
struct StallRule {
  int seconds = 30;
  int bytes_per_second = 1024;
  int no_progress_seconds = 60;
  double time_scale = 1;
};

// The scheme of a URL in lower case ("https"), empty when it names none;
// libcurl reads a URL without one as http.
std::string UrlScheme(std::string_view url);

// One transfer, shared by its WebRequest and the transfer thread.
struct Transfer {
  // Fixed before submission.
  std::string url;
  std::string method;
  WebForm form;
  bool has_form = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path download_path;
  bool remove_file_on_fail = false;
  long timeout_seconds = 0;
  long redirect_limit = 0;
  uint64_t max_body_bytes = 0;  // 0: no bound
  bool minimum_speed = false;   // StallRule's speed floor applies too
  // A download file continued from this many bytes (0: written anew), and
  // the If-Range validator sent with it (WebRequest::ResumeDownloadFrom).
  uint64_t resume_from = 0;
  std::string resume_validator;
  // Set when the request was refused before any transfer (a file:// URL
  // outside its allowed folders): the transfer ends at once with this error.
  std::string refused;

  // Progress, written by the transfer thread at any time.
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> expected{0};
  // The bytes of the download file kept from before: resume_from until the
  // answer restarts the file, then 0.
  std::atomic<uint64_t> kept{0};
  // The status of the last response line received (0 before the first).
  std::atomic<long> status_seen{0};

  // The outcome; guarded by `mutex`, final once `done`. The body and the
  // headers belong to the transfer thread until `done`, then to the request.
  common::Mutex mutex;
  std::condition_variable_any done_cv;
  bool done ROOMSHELL_GUARDED_BY(mutex) = false;
  std::atomic<bool> abort_requested{false};
  WebRequest::Result result ROOMSHELL_GUARDED_BY(mutex) = WebRequest::Result::InProgress;
  std::string error ROOMSHELL_GUARDED_BY(mutex);
  long response_code ROOMSHELL_GUARDED_BY(mutex) = 0;
  common::Bytes body;
  std::vector<std::pair<std::string, std::string>> response_headers;
};

class WebTransfers {
 public:
  // Reads the extra CA file (throws FileNotFoundException / IOException)
  // and checks that every certificate in it parses (InvalidDataException
  // naming the file, the certificate and OpenSSL's reason otherwise); the
  // thread starts with the first transfer.
  WebTransfers(const std::string& extra_ca_file, const std::string& system_ca_file,
               StallRule stall = {});
  ~WebTransfers();
  WebTransfers(const WebTransfers&) = delete;
  WebTransfers& operator=(const WebTransfers&) = delete;

  void Submit(std::shared_ptr<Transfer> transfer);
  // Returns once the transfer is done (aborted unless it had finished).
  void Abort(const std::shared_ptr<Transfer>& transfer);
  // Waits until some transfer completes or the time is up.
  void WaitForCompletion(std::chrono::milliseconds timeout);
  // Aborts everything and stops the thread; later submissions fail at once.
  void Shutdown();
  // Closes the connections kept open for reuse as soon as no transfer is
  // running (at once when none is), so that a server is not made to hold a
  // connection this client will not use again soon.
  void CloseIdleConnections();

 private:
  struct Active;

  void Run();
  void Begin(const std::shared_ptr<Transfer>& transfer);
  void Complete(Active& active, int curl_code);
  // `discard` drops whatever body arrived, in memory or in the file.
  void Finish(Transfer& transfer, WebRequest::Result result, std::string error, long code,
              bool discard = false);

  // With an extra CA file: the system bundle followed by the extra
  // certificates (only those when the system's come from their folder),
  // handed to every transfer in place of the bundle file.
  std::string extra_ca_pem_;
  std::string system_ca_file_;
  // The system's hashed certificate folder (DefaultCaFolder), used in place
  // of its bundle file when the engine names no bundle; the in-memory
  // bundle then holds only the extra certificates.
  std::string system_ca_folder_;
  StallRule stall_;

  common::Mutex mutex_;
  std::condition_variable_any completion_cv_;
  uint64_t completions_ ROOMSHELL_GUARDED_BY(mutex_) = 0;
  std::vector<std::shared_ptr<Transfer>> incoming_ ROOMSHELL_GUARDED_BY(mutex_);
  bool stopping_ ROOMSHELL_GUARDED_BY(mutex_) = false;
  bool close_idle_ ROOMSHELL_GUARDED_BY(mutex_) = false;
  bool stopped_ ROOMSHELL_GUARDED_BY(mutex_) = false;
  // CURLM*, created before the thread starts. Replaced only by the transfer
  // thread, under mutex_; others use it only under mutex_ (to wake the
  // thread), the transfer thread also without it.
  void* multi_ = nullptr;
  std::thread thread_;

  // Transfer thread only.
  std::vector<std::unique_ptr<Active>> active_;
};

}  // namespace engine
