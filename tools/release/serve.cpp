#include "tools/release/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

#include <httplib.h>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "secure/openssl_ptr.h"

namespace roomshell::release {

namespace fs = std::filesystem;

namespace {

// ---- Certificates ---------------------------------------------------------

using KeyPtr = secure::PkeyPtr;
using CertPtr = secure::X509Ptr;
using BioPtr = secure::BioPtr;

constexpr int kCaDays = 3650;
constexpr int kServerDays = 825;

void Require(bool ok, const std::string& what) {
  if (!ok) throw common::InvalidOperationException("cannot make the local certificate: " + what);
}

// X509V3 extension from its configuration text ("critical,CA:TRUE").
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  Require(extension != nullptr, OBJ_nid2sn(nid));
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  Require(added == 1, OBJ_nid2sn(nid));
}

// A random positive 127-bit serial, so that a remade CA never repeats one.
void SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  Require(RAND_bytes(bytes, sizeof bytes) == 1, "random serial");
  bytes[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  Require(number != nullptr, "serial");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);
  Require(serial != nullptr, "serial");
}

// The names a server certificate made here holds: loopback, and the
// address served when it is another IP address (a channel on a test
// network, say).
std::string SubjectAltNames(const std::string& host) {
  std::string names = "IP:127.0.0.1,DNS:localhost";
  unsigned char address[16];
  const bool ip = inet_pton(AF_INET, host.c_str(), address) == 1 ||
                  inet_pton(AF_INET6, host.c_str(), address) == 1;
  if (ip && host != "127.0.0.1") names += ",IP:" + host;
  return names;
}

// Signed by `issuer_key`; `issuer` is null for the self-signed CA.
CertPtr MakeCertificate(EVP_PKEY* key, const std::string& common_name, X509* issuer,
                        EVP_PKEY* issuer_key, bool authority, const std::string& host = {}) {
  CertPtr cert(X509_new());
  Require(cert != nullptr, "certificate");
  X509* x = cert.get();
  Require(X509_set_version(x, 2) == 1, "version");
  SetRandomSerial(x);
  // An hour back, so that a clock a little behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400L * (authority ? kCaDays : kServerDays));
  Require(X509_set_pubkey(x, key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("roomshell local channel"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : x;
  Require(X509_set_issuer_name(x, X509_get_subject_name(signer)) == 1, "issuer");
  AddExtension(x, signer, NID_subject_key_identifier, "hash");
  AddExtension(x, signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(x, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(x, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(x, signer, NID_subject_alt_name, SubjectAltNames(host).c_str());
  }
  Require(X509_sign(x, issuer_key, EVP_sha256()) > 0, "signature");
  return cert;
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Require(bio != nullptr && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  Require(bio != nullptr &&
              PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "PEM");
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

CertPtr LoadCertificate(const fs::path& file) {
  const std::string text = common::ReadFile(file);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  CertPtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) throw common::InvalidDataException(file.string() + " is not a PEM certificate");
  return cert;
}

KeyPtr LoadPrivateKey(const fs::path& file) {
  const std::string text = common::ReadFile(file);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) {
    throw common::InvalidDataException(file.string() + " is not an unencrypted PEM private key");
  }
  return key;
}

// Private keys are owner-only from their first byte.
void WritePrivate(const fs::path& file, const std::string& pem) {
  const mode_t old_mask = ::umask(077);
  try {
    common::AtomicReplace(file, pem);
  } catch (...) {
    ::umask(old_mask);
    throw;
  }
  ::umask(old_mask);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// Both files of a credential, or neither.
bool HasPair(const fs::path& cert, const fs::path& key) {
  const bool has_cert = fs::exists(cert);
  const bool has_key = fs::exists(key);
  if (has_cert != has_key) {
    throw common::InvalidDataException((has_cert ? cert : key).string() + " exists without " +
                                       (has_cert ? key : cert).string());
  }
  return has_cert;
}

// ---- Files ----------------------------------------------------------------

bool IsWithin(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root ending in "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// An open file; closed when the last response part using it is done.
struct OpenFile {
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr size_t kChunk = 64 * 1024;

void ServeFile(const fs::path& file, httplib::Response& res) {
  auto open = std::make_shared<OpenFile>();
  open->fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (open->fd < 0 || ::fstat(open->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  // The size of the file as opened: a release written meanwhile replaces the
  // file by renaming, so this descriptor keeps reading the old, whole one.
  res.set_content_provider(static_cast<size_t>(info.st_size), "application/octet-stream",
                           [open](size_t offset, size_t length, httplib::DataSink& sink) {
                             std::vector<char> buffer(std::min(length, kChunk));
                             const ssize_t got = ::pread(open->fd, buffer.data(), buffer.size(),
                                                         static_cast<off_t>(offset));
                             if (got <= 0) return false;  // shrunk underneath us: end the response
                             return sink.write(buffer.data(), static_cast<size_t>(got));
                           });
}

int ParsePort(const std::string& text) {
  int port = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    throw common::ArgumentOutOfRangeException("--port must be a number from 0 to 65535");
  }
  return port;
}

fs::path DefaultTlsDir(const fs::path& root) {
  fs::path absolute = fs::absolute(root).lexically_normal();
  if (!absolute.has_filename()) absolute = absolute.parent_path();
  return absolute.parent_path() / (absolute.filename().string() + "-tls");
}

}  // namespace

ChannelTls PrepareChannelTls(const fs::path& dir, const std::string& host) {
  fs::create_directories(dir);
  ChannelTls tls;
  tls.cert_file = dir / "server.pem";
  tls.key_file = dir / "server.key";
  const fs::path ca_cert_file = dir / "ca.pem";
  const fs::path ca_key_file = dir / "ca.key";

  if (HasPair(tls.cert_file, tls.key_file)) {
    // Someone's own certificate (or one made earlier): used as it is, after
    // checking that it loads and matches its key.
    CertPtr cert = LoadCertificate(tls.cert_file);
    KeyPtr key = LoadPrivateKey(tls.key_file);
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
      throw common::InvalidDataException(tls.key_file.string() + " is not the key of " +
                                         tls.cert_file.string());
    }
    if (fs::exists(ca_cert_file)) tls.ca_file = ca_cert_file;
    return tls;
  }

  KeyPtr ca_key;
  CertPtr ca_cert;
  if (HasPair(ca_cert_file, ca_key_file)) {
    ca_cert = LoadCertificate(ca_cert_file);
    ca_key = LoadPrivateKey(ca_key_file);
    if (X509_check_private_key(ca_cert.get(), ca_key.get()) != 1) {
      throw common::InvalidDataException(ca_key_file.string() + " is not the key of " +
                                         ca_cert_file.string());
    }
  } else {
    ca_key.reset(EVP_EC_gen("P-256"));
    Require(ca_key != nullptr, "CA key");
    ca_cert = MakeCertificate(ca_key.get(), "roomshell local CA", nullptr, ca_key.get(), true);
    WritePrivate(ca_key_file, PrivateKeyPem(ca_key.get()));
    common::AtomicReplace(ca_cert_file, CertificatePem(ca_cert.get()));
  }

  KeyPtr key(EVP_EC_gen("P-256"));
  Require(key != nullptr, "server key");
  CertPtr cert = MakeCertificate(key.get(), "127.0.0.1", ca_cert.get(), ca_key.get(), false, host);
  WritePrivate(tls.key_file, PrivateKeyPem(key.get()));
  try {
    // The chain: the server's certificate, then the CA's.
    common::AtomicReplace(tls.cert_file,
                          CertificatePem(cert.get()) + CertificatePem(ca_cert.get()));
  } catch (...) {
    std::error_code ignored;
    fs::remove(tls.key_file, ignored);
    throw;
  }
  tls.ca_file = ca_cert_file;
  tls.created = true;
  return tls;
}

std::optional<fs::path> ResolveChannelFile(const fs::path& root, const std::string& url_path) {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  fs::path candidate = root;
  size_t start = 1;
  while (start <= url_path.size()) {
    size_t end = url_path.find('/', start);
    if (end == std::string::npos) end = url_path.size();
    const std::string segment = url_path.substr(start, end - start);
    // Empty segments ("//", a trailing "/"), dot names ("..", ".git") and
    // characters a name cannot hold are refused before the file system sees
    // them.
    if (segment.empty() || segment.front() == '.' ||
        segment.find_first_of(std::string("\\\0", 2)) != std::string::npos) {
      return std::nullopt;
    }
    candidate /= segment;
    start = end + 1;
  }
  std::error_code error;
  const fs::path real = fs::canonical(candidate, error);
  if (error) return std::nullopt;
  const fs::path real_root = fs::canonical(root, error);
  if (error || !IsWithin(real, real_root)) return std::nullopt;  // a link out of the tree
  if (!fs::is_regular_file(real, error)) return std::nullopt;
  return real;
}

ChannelServer::ChannelServer(Options options) : options_(std::move(options)) {
  std::error_code error;
  root_ = fs::canonical(options_.root, error);
  if (error || !fs::is_directory(root_)) {
    throw common::IOException(options_.root.string() + " is not a folder");
  }
  server_ = std::make_unique<httplib::SSLServer>(options_.tls.cert_file.c_str(),
                                                 options_.tls.key_file.c_str());
  if (!server_->is_valid()) {
    throw common::IOException("cannot load the TLS certificate " + options_.tls.cert_file.string() +
                              " with its key " + options_.tls.key_file.string());
  }
  // Requests carry no bodies here.
  server_->set_payload_max_length(64 * 1024);
  // Answers are small files or the chunks of large ones: without
  // TCP_NODELAY each answer's last segment waits for the client's delayed
  // acknowledgement (some 40 ms a request).
  server_->set_tcp_nodelay(true);
  // The library gives every open connection one pool thread until it
  // closes. A start-up fetches its files back to back and then closes, so a
  // short keep-alive keeps what reuse buys; a client that keeps its
  // connection idle frees its thread after a second, not five. A pool
  // larger than the core count lets many clients' handshakes and waits
  // overlap.
  server_->set_keep_alive_timeout(1);
  server_->new_task_queue = [] {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return new httplib::ThreadPool(std::max<size_t>(32, size_t{cores} * 8));
  };
  // The library's default shares the port with any other listener
  // (SO_REUSEPORT); a channel wants it for itself, so a port in use is an
  // error and not a second server answering half the connections.
  server_->set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (auto file = ResolveChannelFile(root_, req.path)) {
      ServeFile(*file, res);
    } else {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
    }
  });
  if (options_.log) {
    server_->set_logger(
        [log = options_.log](const httplib::Request& req, const httplib::Response& res) {
          std::string size = res.get_header_value("Content-Length");
          log(req.method + " " + req.path + " " + std::to_string(res.status) +
              (size.empty() ? "" : " " + size));
        });
  }
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else if (server_->bind_to_port(options_.host, options_.port)) {
    port_ = options_.port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) {
    throw common::IOException("cannot listen on " + options_.host + ":" +
                              std::to_string(options_.port));
  }
  // Bound already: connections wait in the backlog until the loop accepts.
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  // The library's stop() does nothing until its loop has marked itself
  // running, so a Stop that came first would leave the loop (and the join)
  // waiting for ever. The loop marks itself before anything else it does.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() >= limit) {
      Stop();
      throw common::IOException("the channel server on port " + std::to_string(port_) +
                                " did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ChannelServer::~ChannelServer() { Stop(); }

std::string ChannelServer::url() const {
  const bool v6 = options_.host.find(':') != std::string::npos;
  return "https://" + (v6 ? "[" + options_.host + "]" : options_.host) + ":" +
         std::to_string(port_);
}

void ChannelServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

int RunServeCommand(const fs::path& root, const std::optional<std::string>& port,
                    const std::optional<std::string>& tls_dir,
                    const std::optional<std::string>& host) {
  ChannelServer::Options options;
  options.root = root;
  options.host = host.value_or("127.0.0.1");
  options.port = port ? ParsePort(*port) : 0;
  const fs::path tls_folder = tls_dir ? fs::path(*tls_dir) : DefaultTlsDir(root);
  std::error_code error;
  const fs::path real_root = fs::canonical(root, error);
  if (error) throw common::IOException(root.string() + " is not a folder");
  if (IsWithin(fs::weakly_canonical(tls_folder), real_root)) {
    throw common::ArgumentException("the TLS folder " + tls_folder.string() +
                                    " lies inside the served folder, which would serve its keys");
  }
  options.tls = PrepareChannelTls(tls_folder, options.host);

  auto log_mutex = std::make_shared<std::mutex>();
  options.log = [log_mutex](const std::string& line) {
    std::lock_guard<std::mutex> lock(*log_mutex);
    // One write a line: others append their lines to the same file.
    std::cerr << ("[serve] " + line + "\n") << std::flush;
  };

  // SIGINT and SIGTERM are taken by sigwait below; blocked before any server
  // thread starts, so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const ChannelTls tls = options.tls;
  ChannelServer server(std::move(options));
  std::cout << server.port() << "\n" << server.url() << "/ serves " << real_root.string() << "\n";
  if (tls.created)
    std::cout << "made a certificate for " << SubjectAltNames(options.host) << " in "
              << tls_folder.string() << "\n";
  if (!tls.ca_file.empty()) {
    std::cout << "CA file: " << tls.ca_file.string() << " (roomshell --ca-file "
              << tls.ca_file.string() << ")\n";
  }
  std::cout.flush();

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::cerr << "[serve] stopping on signal " << signal_number << std::endl;
  server.Stop();
  return 0;
}

}  // namespace roomshell::release
