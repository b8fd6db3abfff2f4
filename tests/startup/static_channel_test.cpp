// A release channel is plain static files: the tree `roomshell-release
// build` writes, served by an ordinary web server (nginx here, on loopback
// with the test CA's certificate), is a channel the client adopts releases
// from like any other.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "resources/secure_asset_store.h"
#include "tests/support/child_process.h"
#include "tests/support/release_channel_fixture.h"
#include "tools/release/release_builder.h"

namespace roomshell {

namespace startup_test {
namespace {

namespace fs = std::filesystem;

const char* const kNginx = "/usr/sbin/nginx";

// A port nothing listens on right now (the kernel's pick, released again).
int UnusedPort() {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(sock);
  return port;
}

bool Accepts(int port) {
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(sock);
  return ok;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// nginx in the foreground as one process (no master, so no user switch and
// no daemon), serving `root` at https://127.0.0.1:PORT/game/ with the given
// certificate, every path it writes under `prefix`.
class StaticWebServer {
 public:
  StaticWebServer(const fs::path& prefix, const fs::path& root, const fs::path& cert,
                  const fs::path& key)
      : prefix_(prefix) {
    fs::create_directories(prefix_ / "logs");
    // A port taken between the pick and nginx's bind is tried again.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = UnusedPort();
      WriteConfig(root, cert, key);
      auto process = std::make_unique<e2e::ChildProcess>(
          std::vector<std::string>{kNginx, "-p", prefix_.string(), "-c",
                                   (prefix_ / "nginx.conf").string()},
          prefix_ / "nginx.err");
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!Accepts(port_) && process->Running() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (Accepts(port_)) process_ = std::move(process);
    }
  }

  bool running() const { return process_ != nullptr; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/game"; }
  std::string errors() const {
    return ReadAll(prefix_ / "nginx.err") + ReadAll(prefix_ / "logs/error.log");
  }
  // One line per request: "GET /game/Android/bootstrap.signed 200".
  std::string access_log() const { return ReadAll(prefix_ / "logs/access.log"); }

 private:
  void WriteConfig(const fs::path& root, const fs::path& cert, const fs::path& key) {
    std::ofstream conf(prefix_ / "nginx.conf", std::ios::trunc);
    conf << "daemon off;\nmaster_process off;\npid " << (prefix_ / "nginx.pid").string() << ";\n"
         << "error_log " << (prefix_ / "logs/error.log").string() << " warn;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format channel '$request_method $uri $status';\n"
         << "  access_log " << (prefix_ / "logs/access.log").string() << " channel;\n"
         << "  client_body_temp_path " << (prefix_ / "body").string() << ";\n"
         << "  proxy_temp_path " << (prefix_ / "proxy").string() << ";\n"
         << "  fastcgi_temp_path " << (prefix_ / "fastcgi").string() << ";\n"
         << "  uwsgi_temp_path " << (prefix_ / "uwsgi").string() << ";\n"
         << "  scgi_temp_path " << (prefix_ / "scgi").string() << ";\n"
         << "  types { }\n  default_type application/octet-stream;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << " ssl;\n"
         << "    ssl_certificate " << cert.string() << ";\n"
         << "    ssl_certificate_key " << key.string() << ";\n"
         << "    location /game/ { alias " << root.string() << "/; }\n"
         << "  }\n}\n";
  }

  fs::path prefix_;
  int port_ = 0;
  std::unique_ptr<e2e::ChildProcess> process_;
};

class StaticChannelTest : public ReleaseChannelTest {};

TEST_F(StaticChannelTest, AReleaseTreeServedByAPlainWebServerIsAdopted) {
  if (!fs::exists(kNginx)) GTEST_SKIP() << kNginx << " is not installed";
  // The web server takes the certificate the test CA signed for 127.0.0.1,
  // which the engine trusts.
  const fs::path out = dir_ / "release-out";
  fs::create_directories(out / "channel");
  StaticWebServer web(dir_ / "nginx", out / "channel", dir_ / "tls" / "server.pem",
                      dir_ / "tls" / "server.key");
  ASSERT_TRUE(web.running()) << web.errors();

  ReleaseRecipe factory_recipe;
  factory_recipe.sequence = 1;
  factory_recipe.modules = StandardModules("factory");
  factory_recipe.channel = web.url();
  const release::BuiltRelease factory = Build(factory_recipe);
  InstallFactory(factory);
  ReleaseRecipe newer_recipe = factory_recipe;
  newer_recipe.sequence = 2;
  newer_recipe.modules = StandardModules("newer");
  const release::BuiltRelease newer = Build(newer_recipe);
  release::WriteRelease(newer, "Android", out);

  Boot();
  ASSERT_TRUE(Started()) << Shown().value_or("") << "\n" << web.errors();
  const common::Bytes main_lua = SecureAssetStore::ReadLua("Main.lua");
  EXPECT_NE(std::string(common::AsText(main_lua)).find("newer"), std::string::npos);
  EXPECT_EQ(CachedManifest(), newer.envelope);
  const std::string requests = web.access_log();
  EXPECT_NE(requests.find("GET /game/Android/bootstrap.signed 200"), std::string::npos) << requests;
  // The changed base module came from the web server, the unchanged one
  // from the client's own copy.
  int fetched = 0;
  for (const release::BuiltModule& m : newer.modules) {
    const bool own = std::any_of(factory.modules.begin(), factory.modules.end(),
                                 [&m](const release::BuiltModule& f) { return f.url == m.url; });
    const bool served = requests.find("GET /game/" + m.url + " 200") != std::string::npos;
    EXPECT_EQ(served, m.description.path.starts_with("base/") && !own) << m.url << "\n" << requests;
    fetched += served ? 1 : 0;
  }
  EXPECT_GE(fetched, 1);
}

}  // namespace
}  // namespace startup_test

}  // namespace roomshell
