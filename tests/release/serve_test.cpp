// The channel server of roomshell-release: which paths it serves, the local
// CA and certificate it makes, and real HTTPS requests to it, in process and
// as the program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tools/release/serve.h"

namespace roomshell {

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A channel tree as `build` writes it, and things that must never be served.
class ChannelTree : public testing::Test {
 protected:
  void SetUp() override {
    root = temp.path() / "channel";
    Write(root / "Android" / "bootstrap.signed", "{\"payload\":\"p\",\"signature\":\"s\"}");
    Write(root / "Android" / "abc.enc", std::string(200000, 'x') + "end");
    Write(root / ".git" / "config", "secret");
    Write(root / "Android" / ".hidden", "secret");
    Write(temp.path() / "outside.txt", "secret");
    fs::create_symlink(temp.path() / "outside.txt", root / "Android" / "escape.enc");
    fs::create_symlink(root / "Android" / "abc.enc", root / "Android" / "alias.enc");
  }

  engine_test::TempDir temp;
  fs::path root;
};

TEST_F(ChannelTree, ResolvesOnlyRegularFilesInsideTheTree) {
  struct Case {
    std::string path;
    bool served;
  };
  const std::vector<Case> cases = {
      {"/Android/bootstrap.signed", true},
      {"/Android/abc.enc", true},
      {"/Android/alias.enc", true},    // a link that stays in the tree
      {"/Android/escape.enc", false},  // a link out of it
      {"/Android/../../outside.txt", false},
      {"/../outside.txt", false},
      {"/.git/config", false},
      {"/Android/.hidden", false},
      {"/Android/", false},
      {"/Android", false},
      {"/", false},
      {"", false},
      {"Android/abc.enc", false},
      {"/Android//abc.enc", false},
      {"/Android/missing.enc", false},
      {"/Android\\abc.enc", false},
      {std::string("/Android/abc.enc\0x", 18), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<fs::path> file = release::ResolveChannelFile(root, c.path);
    EXPECT_EQ(file.has_value(), c.served);
    if (file) {
      EXPECT_TRUE(file->string().starts_with(fs::canonical(root).string() + "/"));
    }
  }
}

// OpenSSL's own verdict on a certificate file against a CA file, for a host
// name or an IP address.
bool Verifies(const fs::path& cert_file, const fs::path& ca_file, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, ca_file.c_str());
  FILE* f = std::fopen(cert_file.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (host.find_first_not_of("0123456789.") == std::string::npos) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  const bool ok = cert != nullptr && X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  X509_STORE_free(store);
  return ok;
}

fs::perms Permissions(const fs::path& file) {
  return fs::status(file).permissions() & fs::perms::all;
}

TEST(ChannelTls, MakesALocalCaAndACertificateForLoopbackNames) {
  engine_test::TempDir temp;
  const fs::path dir = temp.path() / "tls";
  release::ChannelTls tls = release::PrepareChannelTls(dir);
  EXPECT_TRUE(tls.created);
  EXPECT_EQ(tls.ca_file, dir / "ca.pem");
  EXPECT_EQ(tls.cert_file, dir / "server.pem");
  EXPECT_EQ(tls.key_file, dir / "server.key");
  const fs::perms owner_only = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(Permissions(dir / "ca.key"), owner_only);
  EXPECT_EQ(Permissions(dir / "server.key"), owner_only);

  EXPECT_TRUE(Verifies(tls.cert_file, tls.ca_file, "127.0.0.1"));
  EXPECT_TRUE(Verifies(tls.cert_file, tls.ca_file, "localhost"));
  EXPECT_FALSE(Verifies(tls.cert_file, tls.ca_file, "example.com"));
  EXPECT_FALSE(Verifies(tls.cert_file, tls.ca_file, "10.0.0.1"));
  // The CA signs server certificates only: the server's is no CA itself.
  EXPECT_FALSE(Verifies(tls.ca_file, tls.cert_file, "localhost"));

  // Served on another address (a test network's), the certificate names it
  // too, and still no other.
  release::ChannelTls served = release::PrepareChannelTls(temp.path() / "tls-net", "198.18.0.2");
  EXPECT_TRUE(Verifies(served.cert_file, served.ca_file, "198.18.0.2"));
  EXPECT_TRUE(Verifies(served.cert_file, served.ca_file, "127.0.0.1"));
  EXPECT_FALSE(Verifies(served.cert_file, served.ca_file, "198.18.0.1"));
}

TEST(ChannelTls, KeepsWhatTheFolderAlreadyHolds) {
  engine_test::TempDir temp;
  const fs::path dir = temp.path() / "tls";
  release::PrepareChannelTls(dir);
  const std::string ca = common::ReadFile(dir / "ca.pem");
  const std::string cert = common::ReadFile(dir / "server.pem");

  release::ChannelTls again = release::PrepareChannelTls(dir);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(common::ReadFile(dir / "server.pem"), cert);
  EXPECT_EQ(again.ca_file, dir / "ca.pem");

  // Without a server certificate, a new one comes from the CA already there.
  fs::remove(dir / "server.pem");
  fs::remove(dir / "server.key");
  release::ChannelTls remade = release::PrepareChannelTls(dir);
  EXPECT_TRUE(remade.created);
  EXPECT_EQ(common::ReadFile(dir / "ca.pem"), ca);
  EXPECT_NE(common::ReadFile(dir / "server.pem"), cert);
  EXPECT_TRUE(Verifies(remade.cert_file, remade.ca_file, "127.0.0.1"));

  // Someone's own certificate without a CA of ours: used, no CA file named.
  fs::remove(dir / "ca.pem");
  fs::remove(dir / "ca.key");
  release::ChannelTls own = release::PrepareChannelTls(dir);
  EXPECT_FALSE(own.created);
  EXPECT_TRUE(own.ca_file.empty());
}

TEST(ChannelTls, RefusesHalfACredentialOrFilesThatDoNotLoad) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // written after a fresh set
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases = {
      {"certificate without its key", {}, {"server.key"}},
      {"key without its certificate", {}, {"server.pem"}},
      {"CA without its key", {}, {"server.pem", "server.key", "ca.key"}},
      {"certificate that is no PEM", {{"server.pem", "not a certificate"}}, {}},
      {"key that is no PEM", {{"server.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n"}}, {}},
      {"CA key of another CA", {}, {"server.pem", "server.key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::TempDir temp;
    const fs::path dir = temp.path() / "tls";
    release::PrepareChannelTls(dir);
    if (std::string(c.name) == "CA key of another CA") {
      release::PrepareChannelTls(temp.path() / "other");
      fs::copy_file(temp.path() / "other" / "ca.key", dir / "ca.key",
                    fs::copy_options::overwrite_existing);
    }
    for (const auto& [name, text] : c.files) Write(dir / name, text);
    for (const std::string& name : c.removed) fs::remove(dir / name);
    EXPECT_THROW(release::PrepareChannelTls(dir), common::InvalidDataException);
  }
}

// An HTTPS client that trusts only the channel's CA and checks the name.
void TrustOnly(httplib::SSLClient& client, const fs::path& ca_file) {
  client.set_ca_cert_path(ca_file.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
}

class ServedChannel : public ChannelTree {
 protected:
  void SetUp() override {
    ChannelTree::SetUp();
    tls = release::PrepareChannelTls(temp.path() / "tls");
    release::ChannelServer::Options options;
    options.root = root;
    options.tls = tls;
    options.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(line);
    };
    server = std::make_unique<release::ChannelServer>(std::move(options));
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }

  release::ChannelTls tls;
  std::unique_ptr<release::ChannelServer> server;
  std::mutex mutex;
  std::vector<std::string> log;
};

TEST_F(ServedChannel, ServesFilesOverVerifiedTls) {
  EXPECT_EQ(server->url(), "https://127.0.0.1:" + std::to_string(server->port()));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    httplib::SSLClient client(host, server->port());
    TrustOnly(client, tls.ca_file);
    httplib::Result manifest = client.Get("/Android/bootstrap.signed");
    ASSERT_TRUE(manifest) << httplib::to_string(manifest.error());
    EXPECT_EQ(manifest->status, 200);
    EXPECT_EQ(manifest->body, common::ReadFile(root / "Android" / "bootstrap.signed"));

    httplib::Result package = client.Get("/Android/abc.enc");
    ASSERT_TRUE(package);
    EXPECT_EQ(package->body, common::ReadFile(root / "Android" / "abc.enc"));
  }
  const std::vector<std::string> lines = Log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "GET /Android/bootstrap.signed 200 " +
                std::to_string(fs::file_size(root / "Android" / "bootstrap.signed")));
}

TEST_F(ServedChannel, AnswersHeadAndRangesAndRefusesWhatItMustNotServe) {
  httplib::SSLClient client("127.0.0.1", server->port());
  TrustOnly(client, tls.ca_file);
  httplib::Result head = client.Head("/Android/abc.enc");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "200003");
  EXPECT_TRUE(head->body.empty());

  httplib::Result tail = client.Get("/Android/abc.enc", {{"Range", "bytes=200000-"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, "end");

  for (const char* path : {"/Android/.hidden", "/.git/config", "/Android/escape.enc", "/Android/",
                           "/Android/missing.enc", "/%2e%2e/outside.txt"}) {
    SCOPED_TRACE(path);
    httplib::Result res = client.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("secret"), std::string::npos);
  }
  httplib::Result post = client.Post("/Android/abc.enc", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_NE(post->status, 200);
}

TEST_F(ServedChannel, IsNotTrustedWithoutItsCa) {
  // A client that trusts another local CA refuses the handshake; the same
  // client with the channel's CA gets the file, so the refusal is the
  // certificate's and not a server that does not answer.
  const release::ChannelTls other = release::PrepareChannelTls(temp.path() / "other-tls");
  httplib::SSLClient stranger("127.0.0.1", server->port());
  TrustOnly(stranger, other.ca_file);
  httplib::Result refused = stranger.Get("/Android/bootstrap.signed");
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
  }

  httplib::SSLClient friendly("127.0.0.1", server->port());
  TrustOnly(friendly, tls.ca_file);
  httplib::Result served = friendly.Get("/Android/bootstrap.signed");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

TEST_F(ServedChannel, StopsAtOnceAfterStartingAndTwice) {
  // Stop right after the constructor, before any request, and again.
  server->Stop();
  server->Stop();
  httplib::SSLClient client("127.0.0.1", server->port());
  TrustOnly(client, tls.ca_file);
  client.set_connection_timeout(1);
  EXPECT_FALSE(client.Get("/Android/bootstrap.signed"));
}

TEST(ChannelServer, RefusesARootThatIsNoFolderAndAPortInUse) {
  engine_test::TempDir temp;
  release::ChannelServer::Options options;
  options.tls = release::PrepareChannelTls(temp.path() / "tls");
  options.root = temp.path() / "missing";
  EXPECT_THROW(release::ChannelServer{options}, common::IOException);

  options.root = temp.path();
  release::ChannelServer first(options);
  options.port = first.port();
  EXPECT_THROW(release::ChannelServer{options}, common::IOException);
}

// ---- The program -----------------------------------------------------------

TEST_F(ChannelTree, ServeCommandPrintsItsPortAndCaAndStopsOnSigterm) {
  e2e::ChildProcess serve({ROOMSHELL_RELEASE_PATH, "serve", root.string()},
                          temp.path() / "serve.err");
  std::optional<std::string> port = serve.ReadLine();
  ASSERT_TRUE(port);
  const int number = std::stoi(*port);
  std::vector<std::string> lines;
  while (lines.size() < 3) {
    std::optional<std::string> line = serve.ReadLine();
    ASSERT_TRUE(line);
    lines.push_back(*line);
  }
  // The default TLS folder lies beside the served one.
  const fs::path ca = temp.path() / "channel-tls" / "ca.pem";
  EXPECT_EQ(lines[0], "https://127.0.0.1:" + *port + "/ serves " + fs::canonical(root).string());
  EXPECT_EQ(lines[2], "CA file: " + ca.string() + " (roomshell --ca-file " + ca.string() + ")");

  httplib::SSLClient client("localhost", number);
  TrustOnly(client, ca);
  httplib::Result res = client.Get("/Android/bootstrap.signed");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0);
  EXPECT_NE(common::ReadFile(temp.path() / "serve.err").find("GET /Android/bootstrap.signed 200"),
            std::string::npos);
}

TEST_F(ChannelTree, ServeCommandRefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    int status;  // 2 for a usage error
  };
  const std::vector<Case> cases = {
      {{"serve", root.string(), "--tls-dir", (root / "Android" / "tls").string()},
       "error: other: the TLS folder",
       1},
      {{"serve", root.string(), "--port", "70000"}, "error: usage: --port must be a number", 2},
      {{"serve", root.string(), "--port", "80x"}, "error: usage: --port must be a number", 2},
      {{"serve", (temp.path() / "missing").string()}, "is not a folder", 1},
      {{"serve"}, "error: usage: expected exactly one file argument", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv{ROOMSHELL_RELEASE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    e2e::ChildProcess serve(argv, temp.path() / "serve.err");
    EXPECT_EQ(serve.Wait(), c.status);
    EXPECT_NE(common::ReadFile(temp.path() / "serve.err").find(c.error), std::string::npos)
        << common::ReadFile(temp.path() / "serve.err");
  }
  EXPECT_FALSE(fs::exists(root / "Android" / "tls"));
}

}  // namespace

}  // namespace roomshell

#if defined(__SANITIZE_THREAD__)
// The system's cpp-httplib is not built with ThreadSanitizer, which cannot
// see its locking; only frames inside that library are suppressed.
extern "C" const char* __tsan_default_suppressions() { return "race:libcpp-httplib.so\n"; }
#endif
