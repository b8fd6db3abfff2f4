/*
 * Prepares a request, hands it to the engine's transfers and brings the outcome back. Setters fill
 * plain members until Send copies them into a Transfer, the object shared with the transferring
 * side; after that the setters throw. Publish copies progress and, once the transfer is done, its
 * result into the request, so progress and headers are read from members without a lock. Abort,
 * Dispose and the destructor end a transfer still under way.
 */
#include "engine/web_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <system_error>

#include "common/encoding.h"
#include "common/errors.h"
#include "engine/engine.h"
#include "engine/web_transfers.h"

namespace engine {

namespace {

constexpr const char* kFileOutside = "File URL outside the data folders";
constexpr const char* kFileUnreadable = "Cannot read file";

// The local path a file:// URL names, percent-decoded; none for a URL that
// names another host or holds a NUL.
std::optional<std::filesystem::path> FileUrlPath(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::filesystem::path> out;
  char* host = nullptr;
  char* path = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PATH, &path, CURLU_URLDECODE) == CURLUE_OK) {
    const bool has_host = curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                          host != nullptr && host[0] != '\0' &&
                          std::string_view(host) != "localhost";
    const std::string_view decoded(path);
    if (!has_host && decoded.find('\0') == std::string_view::npos && !decoded.empty()) {
      out = std::filesystem::path(decoded);
    }
  }
  curl_free(host);
  curl_free(path);
  curl_url_cleanup(u);
  return out;
}

// Whether `path` is `root` or lies below it (both already resolved).
bool Inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Compares whole components, so /data2 is not inside /data, as a text prefix would have it. A
  // root /data/ ends in an empty component, which has to be recognised before p is read: for the
  // path /data, p is already at its end.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) return true;  // a trailing "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::string EncodeFilePath(const std::string& path) {
  return "file://" + common::PercentEncode(path, "/");
}

// The URL to read a confined file:// URL through, or the error refusing it.
// Resolved once without requiring the file, so that nothing is told about
// files outside the folders, and once more for the file itself, whose name
// may be a link leading out.
struct Confined {
  std::string url;
  std::string error;
};

Confined ConfineFileUrl(const std::string& url, const std::vector<std::filesystem::path>& roots) {
  const std::optional<std::filesystem::path> named = FileUrlPath(url);
  if (!named || !named->is_absolute()) return {{}, kFileOutside};
  std::vector<std::filesystem::path> resolved_roots;
  for (const auto& root : roots) {
    std::error_code ec;
    std::filesystem::path r =
        std::filesystem::weakly_canonical(std::filesystem::absolute(root), ec);
    // Roots that are empty or do not resolve are left out. If none remain, inside_any is false for
    // every path and all file URLs are refused.
    if (!ec && !root.empty()) resolved_roots.push_back(std::move(r));
  }
  auto inside_any = [&](const std::filesystem::path& p) {
    return std::any_of(resolved_roots.begin(), resolved_roots.end(),
                       [&](const auto& r) { return Inside(p, r); });
  };
  std::error_code ec;
  const std::filesystem::path weak = std::filesystem::weakly_canonical(*named, ec);
  if (ec || !inside_any(weak)) return {{}, kFileOutside};
  const std::filesystem::path real = std::filesystem::canonical(*named, ec);
  // A missing file inside a root ends here, while one outside has already got kFileOutside,
  // whether or not it exists.
  if (ec) return {{}, kFileUnreadable};
  if (!inside_any(real)) return {{}, kFileOutside};
  // The resolved path is returned, not the name given, so that the transfer is pointed at the path
  // that was checked.
  return {EncodeFilePath(real.string()), {}};
}

}  // namespace

void WebForm::AddField(std::string name, std::string value) {
  parts_.push_back({std::move(name), std::move(value), {}, {}, false});
}

void WebForm::AddBinaryData(std::string name, const common::Bytes& data, std::string file_name,
                            std::string mime_type) {
  parts_.push_back({std::move(name), std::string(data.begin(), data.end()), std::move(file_name),
                    std::move(mime_type), true});
}

WebRequest::WebRequest(PassKey, std::string url, std::string method)
    : url_(std::move(url)), method_(std::move(method)) {}

std::shared_ptr<WebRequest> WebRequest::Get(std::string url) {
  return std::make_shared<WebRequest>(PassKey{}, std::move(url), "GET");
}

std::shared_ptr<WebRequest> WebRequest::Post(std::string url, WebForm form) {
  auto request = std::make_shared<WebRequest>(PassKey{}, std::move(url), "POST");
  request->form_ = std::move(form);
  request->has_form_ = true;
  return request;
}

WebRequest::~WebRequest() {
  if (transfer_ && !done_) {
    // transfers_ is weak, so a request may outlive the engine's transfers and then has nothing to
    // abort.
    if (auto transfers = transfers_.lock()) transfers->Abort(transfer_);
  }
}

void WebRequest::SetDownloadFile(std::filesystem::path path, bool remove_on_abort_or_fail) {
  // After Send the Transfer has its own copy of the settings, so a change here would not reach it.
  // The other setters refuse for the same reason.
  if (sent_) throw common::InvalidOperationException("The request has already been sent");
  download_path_ = std::move(path);
  remove_file_on_fail_ = remove_on_abort_or_fail;
}

void WebRequest::ResumeDownloadFrom(uint64_t offset, std::string validator) {
  if (sent_) throw common::InvalidOperationException("The request has already been sent");
  if (validator.find_first_of("\r\n") != std::string::npos)
    throw common::ArgumentException("Invalid validator");
  resume_offset_ = offset;
  resume_validator_ = std::move(validator);
}

void WebRequest::SetRequestHeader(std::string name, std::string value) {
  if (sent_) throw common::InvalidOperationException("The request has already been sent");
  // A colon would end the name early, and a line break would start another header line. A repeated
  // name is appended and does not replace the earlier one.
  if (name.find_first_of(":\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos) {
    throw common::ArgumentException("Invalid request header");
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

void WebRequest::RestrictFileUrlsToDataFolders() {
  if (sent_) throw common::InvalidOperationException("The request has already been sent");
  file_urls_confined_ = true;
}

// Takes a snapshot: later changes to timeout, redirectLimit and the other members copied here have
// no effect on a request already sent.
void WebRequest::Send() {
  if (disposed_) throw common::InvalidOperationException("The request has been disposed");
  if (sent_) throw common::InvalidOperationException("The request has already been sent");
  Engine& engine = Engine::Current();
  auto t = std::make_shared<Transfer>();
  t->url = url_;
  t->method = method_;
  t->form = form_;
  t->has_form = has_form_;
  t->headers = headers_;
  t->download_path = download_path_;
  t->remove_file_on_fail = remove_file_on_fail_;
  t->timeout_seconds = std::max(timeout, 0);
  t->redirect_limit = std::max(redirectLimit, 0);
  t->max_body_bytes = maxBodyBytes;
  t->minimum_speed = minimumSpeed;
  // An offset without a download file is ignored. The relaxed store is enough because no other
  // thread has the transfer before Submit. Setting resumed_from_ here shows the kept bytes before
  // the first Publish.
  if (resume_offset_ > 0 && !download_path_.empty()) {
    t->resume_from = resume_offset_;
    t->resume_validator = resume_validator_;
    t->kept.store(resume_offset_, std::memory_order_relaxed);
    resumed_from_ = resume_offset_;
  }
  if (file_urls_confined_ && UrlScheme(url_) == "file") {
    const EngineOptions& options = engine.options();
    Confined confined =
        ConfineFileUrl(url_, {options.installed_data_path, options.persistent_data_path});
    if (confined.error.empty()) {
      t->url = std::move(confined.url);
    } else {
      // A refusal does not throw: it travels in the transfer, which is submitted like any other.
      t->refused = std::move(confined.error);
    }
  }
  auto transfers = engine.transfers();
  // Submit comes last and takes t away, so transfer_ needs its own reference, and the request is
  // fully marked as sent before the transfer can start.
  transfer_ = t;
  transfers_ = transfers;
  sent_ = true;
  engine.TrackRequest(shared_from_this());
  transfers->Submit(std::move(t));
}

void WebRequest::CloseIdleConnections() {
  if (Engine* engine = Engine::TryCurrent()) engine->transfers()->CloseIdleConnections();
}

void WebRequest::Abort() {
  if (!transfer_ || done_) return;
  if (auto transfers = transfers_.lock()) transfers->Abort(transfer_);
  Publish();
}

void WebRequest::Dispose() {
  // Abort goes first because its Publish may still move a body in, which the swap below then
  // frees. Calling clear would keep the capacity.
  Abort();
  disposed_ = true;
  common::Bytes().swap(body_);
}

// Returns whether the outcome has arrived. The counters are read without the lock for progress,
// then again once done is seen, because they may have grown in between. The body and headers are
// moved out, so this can happen only once; done_ stops a second round.
bool WebRequest::Publish() {
  if (done_ || !transfer_) return done_;
  Transfer& t = *transfer_;
  downloaded_ = t.received.load(std::memory_order_acquire);
  expected_ = t.expected.load(std::memory_order_relaxed);
  response_code_ = t.status_seen.load(std::memory_order_relaxed);
  resumed_from_ = t.kept.load(std::memory_order_acquire);
  common::MutexLock lock(t.mutex);
  if (!t.done) return false;
  downloaded_ = t.received.load(std::memory_order_relaxed);
  resumed_from_ = t.kept.load(std::memory_order_relaxed);
  result_ = t.result;
  error_ = t.error;
  response_code_ = t.response_code;
  body_ = std::move(t.body);
  response_headers_ = std::move(t.response_headers);
  done_ = true;
  return true;
}

// expected_ covers only what follows the resume point: with 600 bytes kept, 400 expected and 100
// received, the result is 700 / 1000 = 0.7. While expected_ is 0 the result stays 0 until success
// gives 1, and min caps a body longer than expected.
float WebRequest::downloadProgress() const {
  if (done_ && result_ == Result::Success) return 1.0f;
  if (expected_ == 0) return 0.0f;
  return static_cast<float>(
      std::min<double>(1.0, static_cast<double>(resumed_from_ + downloaded_) /
                                static_cast<double>(resumed_from_ + expected_)));
}

std::string WebRequest::GetResponseHeader(const std::string& name) const {
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
           });
  };
  // The first match wins when a header is repeated. A missing header and one with an empty value
  // look the same to the caller.
  for (const auto& [key, value] : response_headers_) {
    if (same(key, name)) return value;
  }
  return {};
}

}  // namespace engine
