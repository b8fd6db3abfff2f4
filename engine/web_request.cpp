#include "engine/web_request.h"

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "engine/engine.h"
#include "engine/web_transfers.h"

namespace engine {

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
    if (auto transfers = transfers_.lock()) transfers->Abort(transfer_);
  }
}

void WebRequest::SetDownloadFile(std::filesystem::path path, bool remove_on_abort_or_fail) {
  if (sent_) throw common::InvalidOperationException("The request has already been sent");
  download_path_ = std::move(path);
  remove_file_on_fail_ = remove_on_abort_or_fail;
}

void WebRequest::SetRequestHeader(std::string name, std::string value) {
  if (sent_) throw common::InvalidOperationException("The request has already been sent");
  if (name.find_first_of(":\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos) {
    throw common::ArgumentException("Invalid request header");
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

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
  auto transfers = engine.transfers();
  transfer_ = t;
  transfers_ = transfers;
  sent_ = true;
  engine.TrackRequest(shared_from_this());
  transfers->Submit(std::move(t));
}

void WebRequest::Abort() {
  if (!transfer_ || done_) return;
  if (auto transfers = transfers_.lock()) transfers->Abort(transfer_);
  Publish();
}

void WebRequest::Dispose() {
  Abort();
  disposed_ = true;
  common::Bytes().swap(body_);
}

bool WebRequest::Publish() {
  if (done_ || !transfer_) return done_;
  Transfer& t = *transfer_;
  downloaded_ = t.received.load(std::memory_order_acquire);
  expected_ = t.expected.load(std::memory_order_relaxed);
  response_code_ = t.status_seen.load(std::memory_order_relaxed);
  std::lock_guard lock(t.mutex);
  if (!t.done) return false;
  downloaded_ = t.received.load(std::memory_order_relaxed);
  result_ = t.result;
  error_ = t.error;
  response_code_ = t.response_code;
  body_ = std::move(t.body);
  response_headers_ = std::move(t.response_headers);
  done_ = true;
  return true;
}

float WebRequest::downloadProgress() const {
  if (done_ && result_ == Result::Success) return 1.0f;
  if (expected_ == 0) return 0.0f;
  return static_cast<float>(std::min<double>(
      1.0, static_cast<double>(downloaded_) / static_cast<double>(expected_)));
}

std::string WebRequest::GetResponseHeader(const std::string& name) const {
  auto same = [](const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
             return std::tolower(x) == std::tolower(y);
           });
  };
  for (const auto& [key, value] : response_headers_) {
    if (same(key, name)) return value;
  }
  return {};
}

}  // namespace engine
