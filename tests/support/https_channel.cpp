/*
 * Makes a throwaway CA and a server certificate signed by it, writes them as PEM files, and serves
 * /game/ over HTTPS on a thread of its own. The test fills tables keyed by path, and the request
 * handler looks them up in a fixed order: a hold first, then a redirect, an endless body, and last
 * the stored bytes or a 404. Both sides reach the tables under one mutex. The constructor returns
 * only once the server listens; the destructor wakes held requests before it stops the server and
 * joins the thread.
 */
#include "tests/support/https_channel.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/range_answer.h"

namespace roomshell {

namespace store_test {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// `value` is in OpenSSL's configuration syntax. The context has no configuration database behind
// it, so a value has to be complete in itself.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("cannot make certificate extension");
  // The certificate takes a copy, so the extension is still ours to free; -1 appends it after
  // those already there.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null `issuer` and `issuer_key` the certificate signs itself, as the CA does.
Cert NewCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
             long serial, bool ca) {
  Cert cert(X509_new(), X509_free);
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago until a day ahead, in seconds relative to now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate takes its issuer name from its own subject, so the subject has to be
  // filled in before this.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    throw std::runtime_error("cannot sign test certificate");
  return cert;
}

// Writes the certificate when there is one and ignores `key`; otherwise writes the private key,
// unencrypted.
void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

HttpsChannel::HttpsChannel(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  Key ca_key = NewKey();
  Cert ca = NewCert(ca_key.get(), "roomshell test CA", nullptr, nullptr, 1, true);
  Key server_key = NewKey();
  Cert server = NewCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  ca_file_ = (dir / "ca.pem").string();
  WritePem(ca_file_, ca.get(), nullptr);
  WritePem(dir / "server.pem", server.get(), nullptr);
  WritePem(dir / "server.key", nullptr, server_key.get());

  server_ = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(),
                                                 (dir / "server.key").c_str());
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server did not start");
  // The tables' key is what follows "/game/": a request for /game/a/b looks up "a/b".
  server_->Get(R"(/game/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.matches[1];
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the hold, so a test can see through Hits that a held request has arrived.
    ++hits_[path];
    while (!stopping_ && held_.contains(path)) held_cv_.wait(lock);
    if (auto r = redirects_.find(path); r != redirects_.end()) {
      res.set_redirect(r->second);
      return;
    }
    if (endless_.contains(path)) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         static const std::string chunk(64 << 10, 'x');
                                         // This runs after the handler has returned and let go of
                                         // the mutex, hence the atomic flag.
                                         if (stopping_) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write(chunk.data(), chunk.size());
                                       });
      return;
    }
    auto body = bodies_.find(path);
    if (body == bodies_.end()) {
      res.status = 404;
      return;
    }
    test_support::RangePolicy policy;
    // Five bytes at "a.bin" get the tag "5-a.bin", quotes included. A new body of the same length
    // keeps the tag, so a test that needs a different one sets a policy.
    policy.etag = "\"" + std::to_string(body->second->size()) + "-" + path + "\"";
    if (auto p = policies_.find(path); p != policies_.end()) policy = p->second;
    if (auto cut = cuts_.find(path); cut != cuts_.end()) {
      policy.cut_after = cut->second;
      // Used up only by a request that gets as far as a stored body; a redirect or a 404 leaves
      // the cut waiting.
      cuts_.erase(cut);
    }
    test_support::AnswerRanged(req, res, body->second, policy, sent_);
  });
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("test HTTPS server cannot bind to loopback");
  url_ = "https://127.0.0.1:" + std::to_string(port) + "/game";
  // Shared ownership, because the thread normally sets the flag at shutdown, long after this
  // constructor's locals are gone.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, returned] {
    server_->listen_after_bind();
    *returned = true;
  });
  // stop() only interrupts a server that is already listening, so the
  // constructor waits for that. A server that gave up at once fails the test;
  // one that neither listens nor returns within seconds cannot be stopped or
  // joined, and ends the run rather than hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (*returned) {
      // The destructor does not run when a constructor throws, and destroying a thread that is
      // still joinable would terminate the program.
      thread_.join();
      throw std::runtime_error("test HTTPS server stopped before listening");
    }
    if (std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "test HTTPS server did not start listening\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpsChannel::~HttpsChannel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that a handler between checking the flag and going to sleep cannot
    // miss the wake-up.
    stopping_ = true;
  }
  held_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpsChannel::Put(const std::string& path, common::Bytes bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new string replaces the old one instead of changing it, so whoever still holds the earlier
  // pointer keeps its bytes intact.
  bodies_[path] = std::make_shared<const std::string>(bytes.begin(), bytes.end());
}

void HttpsChannel::SetPolicy(const std::string& path, test_support::RangePolicy policy) {
  std::lock_guard<std::mutex> lock(mutex_);
  policies_[path] = std::move(policy);
}

void HttpsChannel::CutOnce(const std::string& path, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  cuts_[path] = bytes;
}

void HttpsChannel::Redirect(const std::string& path, const std::string& location) {
  std::lock_guard<std::mutex> lock(mutex_);
  redirects_[path] = location;
}

void HttpsChannel::Endless(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  endless_[path] = true;
}

void HttpsChannel::Hold(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.insert(path);
}

void HttpsChannel::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.clear();
  }
  held_cv_.notify_all();
}

int HttpsChannel::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace store_test

}  // namespace roomshell
