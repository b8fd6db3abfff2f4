// The shell's scene as the picture services need it (GameApplication, on
// which their stepped tasks run, with PlatformAndroid and SDKCallBack on the
// one scene object), a loopback picture server, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/game_application.h"
#include "common/atomic_file.h"
#include "common/encoding.h"
#include "engine/paths.h"
#include "engine/screen.h"
#include "engine/texture.h"
#include "platform_fixture.h"
#include "startup/shell_services.h"
#include "tests/support/loopback_server.h"
#include "tests/support/stepping.h"
#include "tests/support/texture_decoders.h"
#include "ui/toolkit.h"

namespace roomshell {

class PicturesTest : public PlatformTest {
 protected:
  // The shell's scene object, wired as main wires it: the application host
  // draws the UI into the screen the pictures are taken of.
  void Build(host::DeviceProfile profile = {}) {
    InstallActivity(std::move(profile));
    HostCollaborators::Get() = ShellServices();
    scene_ = engine::GameObject::Create(host::kDefaultCallbackObject);
    app_ = scene_->AddComponent<GameApplication>();
    platform_ = scene_->AddComponent<PlatformAndroid>();
    callback_ = scene_->AddComponent<SDKCallBack>();
    engine_->Step();
  }

  // The persistent data directory D of the picture files.
  static std::filesystem::path D() { return engine::Paths::persistentDataPath(); }

  static void WriteFile(const std::filesystem::path& path, std::string_view text) {
    common::AtomicReplace(path, text);
  }

  // A picture of `width` x `height`, left half red and right half blue.
  static std::shared_ptr<engine::Texture> TwoColours(
      int width, int height, engine::PixelFormat format = engine::PixelFormat::RGB24) {
    auto t = std::make_shared<engine::Texture>(width, height, format, false);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        t->SetPixel(x, y, x < width / 2 ? engine::Color{1, 0, 0, 1} : engine::Color{0, 0, 1, 1});
    t->Apply();
    return t;
  }

  // Steps until `done` or the frame budget is spent (transfers on loopback
  // finish in a few frames; the budget only bounds a broken run).
  bool RunUntil(const std::function<bool()>& done, int64_t frames = 3000) {
    return test_support::StepUntil(*engine_, done, {.frames = frames});
  }

  std::shared_ptr<GameApplication> app_;
};

// A loopback HTTP server answering every GET of `path` with what `answer`
// gives, counting the requests and keeping their raw targets.
class PictureServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "image/png";
  };

  explicit PictureServer(std::string path = "/share") : path_(std::move(path)) {
    // One request a connection, so that stopping never waits for an idle
    // keep-alive connection to time out.
    server_.server().set_keep_alive_max_count(1);
    server_.server().Get(path_, [this](const httplib::Request& req, httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(req.target);
        a = answer_;
      }
      res.status = a.status;
      res.set_content(a.body, a.content_type.c_str());
    });
    server_.Start();
  }

  void Set(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::string Url() const { return server_.Url(path_); }

 private:
  std::string path_;
  std::mutex mutex_;
  Answer answer_;
  std::vector<std::string> targets_;
  engine_test::LoopbackServer<> server_;
};

inline std::string PngOf(const engine::Texture& texture) {
  common::Bytes png = texture.EncodeToPNG();
  return std::string(png.begin(), png.end());
}

}  // namespace roomshell
