// HTTP(S) and file:// transfers for stepped tasks.
//
//   auto request = engine::WebRequest::Get(url);
//   request->timeout = 30;
//   request->SetDownloadFile(path + ".part", /*remove_on_abort_or_fail=*/true);
//   co_yield request;                     // sends it and waits until done
//   if (request->result() != engine::WebRequest::Result::Success) ...
//
// Transfers run on the engine's transfer thread (libcurl multi); their state
// is published to the main thread between frames, so what a request reports
// changes only from one frame to the next (and at once on Abort). A large
// download streams to its file and never blocks a frame.
//
// Outcome: Success, or ConnectionError (no connection, TLS failure, time-out,
// no progress, too slow, too many redirects, a refused redirect, a body over
// its bound, abort, unreadable or refused file:// path, file write failure),
// or ProtocolError (an HTTP status of 400 or more). error() is a short
// English text ("Request timeout", "HTTP/1.1 404 Not Found", ...);
// responseCode() is the last HTTP status seen (0 for none).
//
// Bounds: `timeout` limits the whole transfer (none by default); every
// request ends when no byte has moved either way for the engine's
// no-progress time (EngineOptions::web_no_progress_seconds, 60 s by
// default: "Transfer stalled: no data for 60 s"), so a slow but live
// transfer or a long poll finishes and a dead one does not hang; one with
// `minimumSpeed` also ends below the engine's speed floor ("Transfer
// stalled: less than 1024 bytes/s for 30 s"); `maxBodyBytes` bounds the
// body, and one that announces or reaches more is stopped at the bound with
// "Response body exceeds the limit of N bytes" and nothing of it kept (no
// data, the download file removed).
//
// Peer verification is always on: https uses the system CAs plus the
// engine's optional extra CA file. Redirects never lower the protection a
// request started with: one made over https follows https only, one made
// over http follows http and https, and none reaches file://. A file:// URL
// is read only when asked for directly; RestrictFileUrlsToDataFolders()
// narrows that to files under the installed or persistent data folder.
//
// Main thread only, except that the object may be released on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.h"

namespace engine {

class WebTransfers;
struct Transfer;

// The body of a multipart/form-data POST.
class WebForm {
 public:
  struct Part {
    std::string name;
    std::string value;      // text field value or file content
    std::string file_name;  // empty for a text field
    std::string mime_type;  // empty for a text field
    bool is_file = false;
  };

  void AddField(std::string name, std::string value);
  void AddBinaryData(std::string name, const common::Bytes& data,
                     std::string file_name = "file.dat",
                     std::string mime_type = "application/octet-stream");
  const std::vector<Part>& parts() const { return parts_; }

 private:
  std::vector<Part> parts_;
};

class WebRequest : public std::enable_shared_from_this<WebRequest> {
 public:
  enum class Result { InProgress, Success, ConnectionError, ProtocolError };

  static std::shared_ptr<WebRequest> Get(std::string url);
  static std::shared_ptr<WebRequest> Post(std::string url, WebForm form);
  // Closes the engine's idle kept-alive connections once no request is in
  // flight (see WebTransfers::CloseIdleConnections).
  static void CloseIdleConnections();

  // Settings, read when the request is sent.
  int timeout = 0;            // seconds for the whole transfer; 0: none
  int redirectLimit = 32;     // redirects followed; 0: any redirect fails
  uint64_t maxBodyBytes = 0;  // most body bytes taken; 0: no bound
  // Also end the transfer when it moves too slowly on average (the engine's
  // speed floor, EngineOptions::web_stall_*), for the shell's own large
  // downloads from a channel it trusts to keep up.
  bool minimumSpeed = false;

  ~WebRequest();
  WebRequest(const WebRequest&) = delete;
  WebRequest& operator=(const WebRequest&) = delete;

  // Streams the body to `path` (created or truncated) instead of memory.
  // With remove_on_abort_or_fail the file is deleted when the request is
  // aborted or does not succeed.
  void SetDownloadFile(std::filesystem::path path, bool remove_on_abort_or_fail);
  // Continues the download file from its first `offset` bytes (the rest of
  // it is cut off) instead of starting it anew: asks for the rest with
  // "Range: bytes=<offset>-" and, when `validator` is not empty, "If-Range:
  // <validator>" (an ETag or Last-Modified of the earlier answer). A 206
  // whose Content-Range starts at `offset` is appended; a 200 (a server
  // that ignores ranges, or a validator that no longer matches) fills the
  // file again from its first byte, and resumedFrom() is then 0; a 206 for
  // another range fails with "Range answer does not continue the download"
  // and removes the file. The body of an error status is not written.
  // Ignored when `offset` is 0. Needs SetDownloadFile.
  void ResumeDownloadFrom(uint64_t offset, std::string validator);
  void SetRequestHeader(std::string name, std::string value);
  // A file:// URL is then read only when it names an existing file inside
  // the engine's installed or persistent data folder, judged on the path
  // with "." and ".." and every symbolic link resolved (and read through
  // that resolved path); any other fails with "File URL outside the data
  // folders". For URLs that come from scripts and servers.
  void RestrictFileUrlsToDataFolders();

  // Starts the transfer. Throws InvalidOperationException when sent twice,
  // after Dispose, or with no engine.
  void Send();
  bool IsSent() const { return sent_; }
  // Stops the transfer. When Abort returns the request is done with
  // ConnectionError "Request aborted" and its file is closed (and removed if
  // asked). No effect on a finished request.
  void Abort();
  // Aborts if still running and releases the body.
  void Dispose();

  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }
  bool isDone() const { return done_; }
  Result result() const { return result_; }
  const std::string& error() const { return error_; }
  long responseCode() const { return response_code_; }
  // Fraction of the body received, 0 to 1; 0 while the size is unknown, 1
  // when done successfully.
  float downloadProgress() const;
  uint64_t downloadedBytes() const { return downloaded_; }
  // The bytes of the download file kept from before (ResumeDownloadFrom):
  // its offset while the server continues it, 0 once it started anew. The
  // file then holds resumedFrom() + downloadedBytes() bytes, and
  // downloadProgress() counts both.
  uint64_t resumedFrom() const { return resumed_from_; }
  // The body (empty when streamed to a file).
  const common::Bytes& data() const { return body_; }
  std::string text() const { return std::string(body_.begin(), body_.end()); }
  // A response header of the last response (case-insensitive name); empty
  // when absent.
  std::string GetResponseHeader(const std::string& name) const;

  // For the engine: copies the transfer thread's state into the fields
  // above. Returns true once the request is done.
  bool Publish();

 private:
  struct PassKey {};

 public:
  WebRequest(PassKey, std::string url, std::string method);

 private:
  std::string url_;
  std::string method_;
  WebForm form_;
  bool has_form_ = false;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::filesystem::path download_path_;
  bool remove_file_on_fail_ = false;
  bool file_urls_confined_ = false;
  uint64_t resume_offset_ = 0;
  std::string resume_validator_;

  bool sent_ = false;
  bool disposed_ = false;
  bool done_ = false;
  Result result_ = Result::InProgress;
  std::string error_;
  long response_code_ = 0;
  uint64_t downloaded_ = 0;
  uint64_t expected_ = 0;
  uint64_t resumed_from_ = 0;
  common::Bytes body_;
  std::vector<std::pair<std::string, std::string>> response_headers_;

  std::shared_ptr<Transfer> transfer_;
  std::weak_ptr<WebTransfers> transfers_;
};

}  // namespace engine
