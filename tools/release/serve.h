// `roomshell-release serve`: a static HTTPS server for a channel tree (the
// DIR/channel folder that `build` writes), so that a client can be tried
// against a release channel on this machine.
//
// The server answers GET and HEAD with the regular files under its root and
// nothing else: no listings, no names beginning with ".", no path that leaves
// the root (through ".." or a symbolic link). It listens on 127.0.0.1 unless
// told otherwise.
//
// Its certificate comes from a TLS folder: the server.pem / server.key found
// there, or, when there are none, a certificate for 127.0.0.1 and localhost
// signed by a local CA (ca.pem / ca.key in the same folder, made on first
// use). The client trusts that CA through `roomshell --ca-file`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace roomshell::release {

// The certificate files the server uses.
struct ChannelTls {
  std::filesystem::path cert_file;  // server certificate, then its chain (PEM)
  std::filesystem::path key_file;   // its private key (PEM, owner-only)
  std::filesystem::path ca_file;    // the local CA's certificate; empty when the
                                    // folder holds someone else's certificate
  bool created = false;             // this call made the certificate
};

// Makes `dir` ready and returns its files: an existing server.pem with
// server.key is used as it is; otherwise a new key and a certificate for
// 127.0.0.1 and localhost (and `host`, the address served, when that is
// another IP address) are made, signed by ca.pem / ca.key (themselves
// made when neither exists). Private keys are written owner-only. Throws
// InvalidDataException when the folder holds half a credential (a
// certificate without its key or the other way round) or files that do not
// load, IOException when it cannot be written.
ChannelTls PrepareChannelTls(const std::filesystem::path& dir,
                             const std::string& host = "127.0.0.1");

// The file under `root` that the request path `url_path` (already
// percent-decoded, beginning with "/") names, or nothing when it names no
// regular file or must not be served.
std::optional<std::filesystem::path> ResolveChannelFile(const std::filesystem::path& root,
                                                        const std::string& url_path);

// The running server. Listening starts in the constructor (clients may
// connect as soon as it returns) and ends in Stop or the destructor.
class ChannelServer {
 public:
  struct Options {
    std::filesystem::path root;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    ChannelTls tls;
    // One line per request ("GET /Android/bootstrap.signed 200 1234"), called
    // on the server's worker threads.
    std::function<void(const std::string&)> log;
  };

  // Throws IOException when the root is not a folder, the certificate does
  // not load or the address cannot be bound.
  explicit ChannelServer(Options options);
  ~ChannelServer();
  ChannelServer(const ChannelServer&) = delete;
  ChannelServer& operator=(const ChannelServer&) = delete;

  int port() const { return port_; }
  // "https://HOST:PORT", without a trailing "/".
  std::string url() const;
  void Stop();

 private:
  Options options_;
  std::filesystem::path root_;  // canonical
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// The serve command: serves `root` until SIGINT or SIGTERM. Prints the port
// as the first line of standard output, then the URL and the CA file to pass
// to roomshell; request lines go to standard error. `tls_dir` defaults to a
// folder beside the root named after it with "-tls" appended, and may not
// lie inside the root (its private keys would be served). Returns the exit
// status; errors are thrown for the caller's error line.
int RunServeCommand(const std::filesystem::path& root, const std::optional<std::string>& port,
                    const std::optional<std::string>& tls_dir,
                    const std::optional<std::string>& host);

}  // namespace roomshell::release
