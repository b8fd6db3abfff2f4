#include "engine/web_transfers.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/frame_wake.h"
#include "engine/log.h"
#include "secure/pem_certificates.h"

namespace engine {

namespace {

constexpr long kBufferSize = 512 * 1024;
// The longest the loop sleeps when no socket stirs; new work and aborts cut it short through
// curl_multi_wakeup.
constexpr int kPollMillis = 1000;

void GlobalInit() {
  static std::once_flag once;
  // libcurl's global set-up belongs to the process, so several WebTransfers objects share one
  // call.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLM* Multi(void* p) { return static_cast<CURLM*>(p); }

// Every certificate of a PEM bundle must parse: libcurl would otherwise take
// the file and fail each https request later with a message that names
// neither the file nor the fault.
void CheckCaBundle(const std::string& file, const std::string& pem) {
  const size_t blocks = roomshell::secure::CountPemCertificates(pem);
  if (blocks == 0)
    throw common::InvalidDataException("The extra CA file " + file + " holds no PEM certificate");
  if (auto problem = roomshell::secure::FirstUnreadableCertificate(pem, blocks)) {
    throw common::InvalidDataException("The extra CA file " + file +
                                       " does not parse: certificate " +
                                       std::to_string(problem->position) + " of " +
                                       std::to_string(blocks) + ": " + problem->reason);
  }
}

// The CA bundle file libcurl uses when told nothing else.
std::string DefaultCaFile() {
  // A throwaway handle is asked for its CAINFO, which reports the built-in default path; the
  // result stays empty when there is none.
  std::string path;
  if (CURL* probe = curl_easy_init()) {
    char* info = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &info) == CURLE_OK && info != nullptr) {
      path = info;
    }
    curl_easy_cleanup(probe);
  }
  return path;
}

// The folder of the system's CA certificates under their subject hashes
// ("<8 hex digits>.<n>", as c_rehash makes them), which OpenSSL reads one
// certificate at a time as a handshake needs it: libcurl's CA path, else the
// folder of its bundle file when it holds such names. Empty when there is
// none.
std::string DefaultCaFolder() {
  namespace fs = std::filesystem;
  std::vector<std::string> candidates;
  if (CURL* probe = curl_easy_init()) {
    char* info = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &info) == CURLE_OK && info != nullptr)
      candidates.emplace_back(info);
    curl_easy_cleanup(probe);
  }
  if (const std::string bundle = DefaultCaFile(); !bundle.empty())
    candidates.push_back(fs::path(bundle).parent_path().string());
  auto hashed = [](const std::string& name) {
    const size_t dot = name.find('.');
    return dot == 8 && name.size() > 9 &&
           std::all_of(name.begin(), name.begin() + 8,
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
           std::all_of(name.begin() + 9, name.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  for (const std::string& folder : candidates) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (hashed(it->path().filename().string())) return folder;
    }
  }
  return {};
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' '))
    s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return std::string(s);
}

// The status code of a response line ("HTTP/1.1 200 OK" gives 200); 0 when
// the line carries none.
long StatusOf(std::string_view status_line) {
  const size_t space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view rest = status_line.substr(space + 1);
  long code = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), code);
  // The number must span exactly three characters: "HTTP/2 204" gives 204 even without a reason
  // text, while "HTTP/1.1 20 OK" gives 0.
  if (error != std::errc() || end - rest.data() != 3) return 0;
  return code;
}

std::string StallError(const StallRule& rule) {
  return "Transfer stalled: less than " + std::to_string(rule.bytes_per_second) + " bytes/s for " +
         std::to_string(rule.seconds) + " s";
}

std::string NoProgressError(const StallRule& rule) {
  return "Transfer stalled: no data for " + std::to_string(rule.no_progress_seconds) + " s";
}

std::string Describe(CURLcode code, const char* errbuf) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "Request timeout";
    case CURLE_TOO_MANY_REDIRECTS:
      return "Redirect limit exceeded";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Cannot resolve destination host";
    case CURLE_COULDNT_CONNECT:
      return "Cannot connect to destination host";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return "Unable to complete SSL connection";
    case CURLE_WRITE_ERROR:
      return "Failed writing received data to disk";
    case CURLE_FILE_COULDNT_READ_FILE:
      return "Cannot read file";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "Unsupported protocol";
    case CURLE_URL_MALFORMAT:
      return "Malformed URL";
    default:
      // libcurl's error buffer names the particular failure; the general text for the code is the
      // fallback when the buffer was left empty.
      return errbuf[0] != '\0' ? Trim(errbuf) : std::string(curl_easy_strerror(code));
  }
}

}  // namespace

std::string UrlScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (char c : url.substr(0, colon)) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && !(other && !scheme.empty())) return {};
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return scheme;
}

struct WebTransfers::Active {
  std::shared_ptr<Transfer> transfer;
  CURL* easy = nullptr;
  curl_mime* mime = nullptr;
  curl_slist* headers = nullptr;
  int fd = -1;
  bool added = false;
  // The body reached (or announced) more than the transfer's bound.
  bool over_bound = false;
  bool length_checked = false;
  // A resumed download: whether the answer's first body bytes were judged,
  // whether it continued another range than asked for, and whether its body
  // is an error page that must not land in the file.
  bool range_checked = false;
  bool range_mismatch = false;
  bool drop_body = false;
  // When a byte last moved either way (or the transfer began), and the
  // bytes sent by then; ended by the no-progress rule.
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t sent = 0;
  bool no_progress = false;
  std::string status_line;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Active() {
    if (fd >= 0) ::close(fd);
    // The easy handle goes first, because it still points at the form and the header list freed
    // after it.
    if (easy) curl_easy_cleanup(easy);
    if (mime) curl_mime_free(mime);
    if (headers) curl_slist_free_all(headers);
  }

  // Closes the download file; false when the last writes failed to land.
  bool CloseFile() {
    if (fd < 0) return true;
    int rc = ::close(fd);
    // Forgotten even when close fails, so the destructor does not close a descriptor number that
    // may by then belong to another file.
    fd = -1;
    return rc == 0;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Active*>(user);
    size_t n = size * count;
    self->last_progress = std::chrono::steady_clock::now();
    Transfer& t = *self->transfer;
    if (t.resume_from > 0 && !self->range_checked && !self->JudgeResumedAnswer()) return 0;
    if (self->drop_body) return n;
    if (t.max_body_bytes > 0 && !self->WithinBound(n)) return 0;  // curl stops
    if (self->fd >= 0) {
      size_t done = 0;
      while (done < n) {
        ssize_t w = ::write(self->fd, data + done, n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          return 0;  // curl reports CURLE_WRITE_ERROR
        }
        done += static_cast<size_t>(w);
      }
    } else {
      t.body.insert(t.body.end(), reinterpret_cast<uint8_t*>(data),
                    reinterpret_cast<uint8_t*>(data) + n);
    }
    // Release: whoever sees these bytes counted also sees the status line.
    t.received.fetch_add(n, std::memory_order_release);
    return n;
  }

  // Before the first body byte of an answer to a Range request: a 206 must
  // continue the file where it was cut; anything else that succeeds fills
  // the file from its start; an error page is not written at all. False
  // stops the transfer (a range other than the one asked for).
  bool JudgeResumedAnswer() {
    range_checked = true;
    Transfer& t = *transfer;
    const long status = StatusOf(status_line);
    if (status == 206) {
      if (ContentRangeStart() != t.resume_from) {
        range_mismatch = true;
        return false;
      }
      return true;
    }
    if (status < 200 || status >= 300) {
      drop_body = true;
      return true;
    }
    // The whole body again: the kept bytes go.
    if (fd >= 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) return false;
    t.kept.store(0, std::memory_order_release);
    return true;
  }

  // The first byte position of the answer's "Content-Range: bytes F-L/N";
  // none (the largest value) when it is missing or unreadable.
  uint64_t ContentRangeStart() const {
    for (const auto& [name, value] : transfer->response_headers) {
      if (name.size() != 13 ||
          !std::equal(name.begin(), name.end(), "content-range",
                      [](unsigned char a, unsigned char b) { return std::tolower(a) == b; }))
        continue;
      std::string_view v(value);
      if (!v.starts_with("bytes ")) break;
      v.remove_prefix(6);
      uint64_t first = 0;
      const auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), first);
      if (error != std::errc() || end == v.data() + v.size() || *end != '-') break;
      return first;
    }
    return UINT64_MAX;
  }

  // Whether `n` more body bytes stay within the bound. The announced
  // length is judged before the first byte is taken, so a body known to be
  // too long costs nothing; one that says nothing is cut where it crosses.
  bool WithinBound(size_t n) {
    const uint64_t bound = transfer->max_body_bytes;
    if (!length_checked) {
      length_checked = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced > 0 && static_cast<uint64_t>(announced) > bound) {
        over_bound = true;
        return false;
      }
      // The announced length is known to fit the bound here, so one reservation of that size saves
      // the repeated growth and a server cannot make it exceed the bound.
      if (announced > 0 && fd < 0) transfer->body.reserve(static_cast<size_t>(announced));
    }
    // Bytes are counted only after passing this test, so received stays at or below the bound and
    // the subtraction cannot wrap, as a sum could. With a bound of 1000 and 900 received, 100 more
    // pass and 101 do not; the piece that crosses is dropped whole.
    if (n > bound - transfer->received.load(std::memory_order_relaxed)) {
      over_bound = true;
      return false;
    }
    return true;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Active*>(user);
    size_t n = size * count;
    self->last_progress = std::chrono::steady_clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or a 100 Continue) starts afresh.
      self->status_line = Trim(line);
      self->range_checked = false;
      self->drop_body = false;
      self->transfer->response_headers.clear();
      self->transfer->status_seen.store(StatusOf(self->status_line), std::memory_order_relaxed);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->transfer->response_headers.emplace_back(Trim(line.substr(0, colon)),
                                                    Trim(line.substr(colon + 1)));
    }
    return n;
  }

  static int OnProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* self = static_cast<Active*>(user);
    if (ulnow != self->sent) {
      self->sent = ulnow;
      self->last_progress = std::chrono::steady_clock::now();
    }
    if (dltotal > 0) {
      self->transfer->expected.store(static_cast<uint64_t>(dltotal), std::memory_order_relaxed);
    }
    return 0;
  }
};

WebTransfers::WebTransfers(const std::string& extra_ca_file, const std::string& system_ca_file,
                           StallRule stall)
    : system_ca_file_(system_ca_file), stall_(stall) {
  const StallRule defaults;
  if (stall_.seconds <= 0) stall_.seconds = defaults.seconds;
  if (stall_.bytes_per_second <= 0) stall_.bytes_per_second = defaults.bytes_per_second;
  if (stall_.no_progress_seconds <= 0) stall_.no_progress_seconds = defaults.no_progress_seconds;
  if (!(stall_.time_scale > 0)) stall_.time_scale = defaults.time_scale;
  GlobalInit();
  // The system's certificates from their hashed folder where there is one:
  // a handshake then reads the few it needs instead of parsing the whole
  // bundle (some 20 ms a start).
  if (system_ca_file.empty()) system_ca_folder_ = DefaultCaFolder();
  if (!extra_ca_file.empty()) {
    std::string extra = common::ReadFile(extra_ca_file);
    CheckCaBundle(extra_ca_file, extra);
    // libcurl takes an in-memory bundle instead of the bundle file, so the
    // system's certificates go into it first (unless they come from their
    // folder) and the extra ones after them.
    std::string system_file = system_ca_file.empty() ? DefaultCaFile() : system_ca_file;
    if (!system_ca_folder_.empty()) system_file.clear();
    try {
      if (!system_file.empty()) extra_ca_pem_ = common::ReadFile(system_file);
    } catch (const std::exception& e) {
      Log::Warning("The system CA bundle could not be read (" + std::string(e.what()) +
                   "); trusting only the extra CA file");
    }
    if (!extra_ca_pem_.empty() && extra_ca_pem_.back() != '\n') extra_ca_pem_ += '\n';
    extra_ca_pem_ += extra;
  }
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw common::InvalidOperationException("curl_multi_init failed");
}

WebTransfers::~WebTransfers() {
  // The thread must be joined before the multi handle is freed, since Run uses it until its last
  // step.
  Shutdown();
  curl_multi_cleanup(Multi(multi_));
}

void WebTransfers::Submit(std::shared_ptr<Transfer> transfer) {
  {
    common::MutexLock lock(mutex_);
    if (!stopping_) {
      incoming_.push_back(std::move(transfer));
      // The thread starts with the first transfer, so an engine that makes no request runs none.
      if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
      curl_multi_wakeup(Multi(multi_));
      return;
    }
  }
  // Outside the block above because Finish locks mutex_ itself. The transfer is still held here,
  // as it is moved from only when queued.
  Finish(*transfer, WebRequest::Result::ConnectionError, "Request aborted", 0);
}

// Raises the flag, wakes the thread and blocks until Finish has run. It must not be called on the
// transfer thread, which would then wait for itself.
void WebTransfers::Abort(const std::shared_ptr<Transfer>& transfer) {
  common::UniqueMutexLock lock(transfer->mutex);
  if (transfer->done) return;
  transfer->abort_requested.store(true);
  // Released before mutex_ is taken, so the two locks are not held together, and because Finish
  // needs this one to mark the transfer done.
  lock.unlock();
  {
    common::MutexLock guard(mutex_);
    curl_multi_wakeup(Multi(multi_));
  }
  lock.lock();
  while (!transfer->done) lock.Wait(transfer->done_cv);
}

void WebTransfers::WaitForCompletion(std::chrono::milliseconds timeout) {
  common::UniqueMutexLock lock(mutex_);
  const uint64_t seen = completions_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Comparing the counter with its value at entry makes the wait ignore spurious wake-ups; a
  // transfer that completed before the call does not count.
  while (completions_ == seen && !stopping_ && std::chrono::steady_clock::now() < deadline) {
    lock.WaitUntil(completion_cv_, deadline);
  }
}

void WebTransfers::Shutdown() {
  {
    common::MutexLock lock(mutex_);
    if (stopped_) return;
    stopping_ = true;
    curl_multi_wakeup(Multi(multi_));
  }
  // Joined without the lock, because Run and Finish need mutex_ to reach their end.
  if (thread_.joinable()) thread_.join();
  std::vector<std::shared_ptr<Transfer>> left;
  {
    common::MutexLock lock(mutex_);
    stopped_ = true;
    // Transfers queued but not begun are left to this step. Submit has added none since stopping_
    // was set, so the swap takes all that remain, and they are finished outside the lock.
    left.swap(incoming_);
  }
  for (auto& t : left) Finish(*t, WebRequest::Result::ConnectionError, "Request aborted", 0);
}

void WebTransfers::CloseIdleConnections() {
  common::MutexLock lock(mutex_);
  if (stopping_ || !thread_.joinable()) return;  // nothing was ever connected
  // Only a request: Run acts on it at a pass where no transfer is active, so running transfers
  // keep their connections.
  close_idle_ = true;
  curl_multi_wakeup(Multi(multi_));
}

void WebTransfers::Finish(Transfer& transfer, WebRequest::Result result, std::string error,
                          long code, bool discard) {
  const bool failed = result != WebRequest::Result::Success;
  if ((discard || (failed && transfer.remove_file_on_fail)) && !transfer.download_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(transfer.download_path, ec);
  }
  {
    common::MutexLock lock(transfer.mutex);
    if (discard) common::Bytes().swap(transfer.body);
    transfer.result = result;
    transfer.error = std::move(error);
    transfer.response_code = code;
    transfer.done = true;
  }
  transfer.done_cv.notify_all();
  {
    common::MutexLock lock(mutex_);
    ++completions_;
  }
  completion_cv_.notify_all();
  FrameWake::Notify();
}

void WebTransfers::Begin(const std::shared_ptr<Transfer>& t) {
  if (t->abort_requested) {
    Finish(*t, WebRequest::Result::ConnectionError, "Request aborted", 0);
    return;
  }
  if (!t->refused.empty()) {
    Finish(*t, WebRequest::Result::ConnectionError, t->refused, 0);
    return;
  }
  auto a = std::make_unique<Active>();
  a->transfer = t;
  if (!t->download_path.empty()) {
    // A continued download keeps the bytes before its offset (and only
    // those) and writes on after them.
    const int truncate = t->resume_from > 0 ? 0 : O_TRUNC;
    a->fd = ::open(t->download_path.c_str(), O_WRONLY | O_CREAT | truncate | O_CLOEXEC, 0644);
    if (a->fd >= 0 && t->resume_from > 0 &&
        (::ftruncate(a->fd, static_cast<off_t>(t->resume_from)) != 0 ||
         ::lseek(a->fd, 0, SEEK_END) != static_cast<off_t>(t->resume_from))) {
      ::close(a->fd);
      a->fd = -1;
    }
    if (a->fd < 0) {
      Finish(*t, WebRequest::Result::ConnectionError,
             "Cannot create download file: " + std::string(std::strerror(errno)), 0);
      return;
    }
  }
  a->easy = curl_easy_init();
  if (a->easy == nullptr) {
    a->CloseFile();
    Finish(*t, WebRequest::Result::ConnectionError, "Out of memory", 0);
    return;
  }
  CURL* e = a->easy;
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, t->url.c_str());
  set(CURLOPT_PRIVATE, a.get());
  set(CURLOPT_ERRORBUFFER, a->errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_WRITEFUNCTION, &Active::OnWrite);
  set(CURLOPT_WRITEDATA, a.get());
  set(CURLOPT_HEADERFUNCTION, &Active::OnHeader);
  set(CURLOPT_HEADERDATA, a.get());
  set(CURLOPT_XFERINFOFUNCTION, &Active::OnProgress);
  set(CURLOPT_XFERINFODATA, a.get());
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  set(CURLOPT_PROTOCOLS_STR, "http,https,file");
  // Redirects never lower the protection a request started with: from
  // https only to https, from http to http or https, and never to file://
  // (a local file is read only when asked for by name).
  const std::string scheme = UrlScheme(t->url);
  if (scheme == "https") {
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
  } else if (scheme == "http" || scheme.empty()) {
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  set(CURLOPT_MAXREDIRS, std::max(t->redirect_limit, 0L));
  if (t->minimum_speed) {
    set(CURLOPT_LOW_SPEED_LIMIT,
        std::max(1L, std::lround(stall_.bytes_per_second / stall_.time_scale)));
    set(CURLOPT_LOW_SPEED_TIME, std::max(1L, std::lround(stall_.seconds * stall_.time_scale)));
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, "roomshell");
  // Transfers to one host share one connection where the server offers
  // HTTP/2 (libcurl asks for it over TLS): a new transfer waits for the
  // connection being made rather than opening one of its own. Only over
  // TLS, where the answer comes with the handshake: a plain HTTP/1.1
  // connection would hold every waiting transfer until its own ends, so a
  // long poll would stall every other request to its host.
  if (scheme == "https") set(CURLOPT_PIPEWAIT, 1L);
  if (t->timeout_seconds > 0)
    set(CURLOPT_TIMEOUT_MS,
        std::max(1L, std::lround(t->timeout_seconds * 1000.0 * stall_.time_scale)));
  if (!system_ca_folder_.empty()) {
    set(CURLOPT_CAPATH, system_ca_folder_.c_str());
    // Not the bundle file as well: that would be parsed whole again.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  }
  if (!extra_ca_pem_.empty()) {
    curl_blob blob{extra_ca_pem_.data(), extra_ca_pem_.size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  } else if (!system_ca_file_.empty()) {
    set(CURLOPT_CAINFO, system_ca_file_.c_str());
  }
  if (t->has_form) {
    a->mime = curl_mime_init(e);
    for (const auto& p : t->form.parts()) {
      curl_mimepart* part = curl_mime_addpart(a->mime);
      ok = ok && curl_mime_name(part, p.name.c_str()) == CURLE_OK;
      ok = ok && curl_mime_data(part, p.value.data(), p.value.size()) == CURLE_OK;
      if (p.is_file) {
        ok = ok && curl_mime_filename(part, p.file_name.c_str()) == CURLE_OK;
        ok = ok && curl_mime_type(part, p.mime_type.c_str()) == CURLE_OK;
      }
    }
    set(CURLOPT_MIMEPOST, a->mime);
  }
  if (t->resume_from > 0) {
    const std::string range = std::to_string(t->resume_from) + "-";
    set(CURLOPT_RANGE, range.c_str());  // copied by libcurl
    if (!t->resume_validator.empty())
      a->headers = curl_slist_append(a->headers, ("If-Range: " + t->resume_validator).c_str());
  }
  for (const auto& [name, value] : t->headers) {
    a->headers = curl_slist_append(a->headers, (name + ": " + value).c_str());
  }
  if (a->headers) set(CURLOPT_HTTPHEADER, a->headers);
  if (!ok || curl_multi_add_handle(Multi(multi_), e) != CURLM_OK) {
    a->CloseFile();
    Finish(*t, WebRequest::Result::ConnectionError, "Cannot start the request", 0);
    return;
  }
  a->added = true;
  active_.push_back(std::move(a));
}

void WebTransfers::Complete(Active& a, int curl_code) {
  auto code = static_cast<CURLcode>(curl_code);
  long http = 0;
  curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &http);
  long redirects = 0;
  curl_easy_getinfo(a.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (a.transfer->resume_from > 0 && !a.range_checked && code == CURLE_OK && http >= 200 &&
      http < 300 && http != 206 && a.fd >= 0) {
    // A whole answer with no body at all: the file holds just that.
    if (::ftruncate(a.fd, 0) == 0) a.transfer->kept.store(0, std::memory_order_release);
  }
  bool file_ok = a.CloseFile();
  WebRequest::Result result;
  std::string error;
  bool discard = false;
  if (a.range_mismatch) {
    // The server sent another part than the one that continues the file:
    // none of what the file holds can be trusted to line up any more.
    result = WebRequest::Result::ConnectionError;
    error = "Range answer does not continue the download";
    discard = true;
  } else if (a.over_bound) {
    // Cut short at the bound: no part of the body is worth keeping.
    result = WebRequest::Result::ConnectionError;
    error = "Response body exceeds the limit of " + std::to_string(a.transfer->max_body_bytes) +
            " bytes";
    discard = true;
  } else if (a.no_progress) {
    result = WebRequest::Result::ConnectionError;
    error = NoProgressError(stall_);
  } else if (code == CURLE_OPERATION_TIMEDOUT &&
             std::string_view(a.errbuf).find("too slow") != std::string_view::npos) {
    // libcurl's low-speed check, told apart from the request's own time-out.
    result = WebRequest::Result::ConnectionError;
    error = StallError(stall_);
  } else if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
    result = WebRequest::Result::ConnectionError;
    error = UrlScheme(a.transfer->url) == "https"
                ? "Redirect refused: a request made over https follows https only"
                : "Redirect refused: only http and https are followed";
  } else if (code == CURLE_OK && !file_ok) {
    result = WebRequest::Result::ConnectionError;
    error = "Failed writing received data to disk";
  } else if (code == CURLE_OK && http >= 400) {
    result = WebRequest::Result::ProtocolError;
    error = a.status_line.empty() ? "HTTP " + std::to_string(http) : a.status_line;
  } else if (code == CURLE_OK) {
    result = WebRequest::Result::Success;
  } else {
    result = WebRequest::Result::ConnectionError;
    error = Describe(code, a.errbuf);
  }
  curl_multi_remove_handle(Multi(multi_), a.easy);
  a.added = false;
  Finish(*a.transfer, result, std::move(error), http, discard);
}

void WebTransfers::Run() {
  CURLM* multi = Multi(multi_);
  std::vector<std::shared_ptr<Transfer>> incoming;
  while (true) {
    {
      common::MutexLock lock(mutex_);
      if (stopping_) break;
      incoming.swap(incoming_);
      // The multi handle owns the connection cache: a fresh handle closes
      // every kept connection. Done before the transfers submitted after the
      // request begin, so that they open connections of their own; swapped
      // under the lock that Submit and Abort take to wake this thread.
      if (close_idle_ && active_.empty()) {
        close_idle_ = false;
        if (CURLM* fresh = curl_multi_init()) {
          curl_multi_cleanup(multi);
          multi_ = fresh;
          multi = fresh;
        }
      }
    }
    for (auto& t : incoming) Begin(t);
    incoming.clear();

    for (auto it = active_.begin(); it != active_.end();) {
      Active& a = **it;
      if (!a.transfer->abort_requested) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi, a.easy);
      a.added = false;
      a.CloseFile();
      long http = 0;
      curl_easy_getinfo(a.easy, CURLINFO_RESPONSE_CODE, &http);
      Finish(*a.transfer, WebRequest::Result::ConnectionError, "Request aborted", http);
      it = active_.erase(it);
    }

    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(active_.begin(), active_.end(),
                             [&](const auto& a) { return a->easy == msg->easy_handle; });
      if (it == active_.end()) continue;
      Complete(**it, msg->data.result);
      active_.erase(it);
    }
    // The no-progress rule, judged here at least once a poll, so that it
    // holds in every phase of a transfer, silent ones included.
    const auto silent_since = std::chrono::steady_clock::now() -
                              std::chrono::milliseconds(std::lround(stall_.no_progress_seconds *
                                                                    1000.0 * stall_.time_scale));
    for (auto it = active_.begin(); it != active_.end();) {
      if ((*it)->last_progress > silent_since) {
        ++it;
        continue;
      }
      (*it)->no_progress = true;
      Complete(**it, CURLE_ABORTED_BY_CALLBACK);
      it = active_.erase(it);
    }
    curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
  }
  for (auto& a : active_) {
    curl_multi_remove_handle(multi, a->easy);
    a->added = false;
    a->CloseFile();
    Finish(*a->transfer, WebRequest::Result::ConnectionError, "Request aborted", 0);
  }
  active_.clear();
}

}  // namespace engine
