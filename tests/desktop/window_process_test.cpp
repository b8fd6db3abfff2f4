// roomshell --window as a program on a virtual X server the test starts
// (Xvfb on a display number it picks itself): the start-up message's OK
// clicked with the mouse at the button's place and with Enter, then the
// window closed the way a window manager closes it (WM_DELETE_WINDOW), which
// must end the run by the normal quit path, also while a script of the game
// is stuck in a loop; and the first tutorial's game played with the mouse
// against a room server. Without a display the run stops at once with exit
// status 2.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/image_pixels.h"
#include "tests/support/child_process.h"
#include "tests/support/release_channel_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
// Last: its macros (None, Status, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRejected = "更新验证未通过，请检查网络后重试。";

using engine_test::EnvironmentVariable;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of a process's threads.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = ReadAll(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// The shared objects mapped into a process, one path a line.
std::string MappedLibraries(pid_t pid) {
  std::string libraries;
  std::istringstream maps(ReadAll(fs::path("/proc") / std::to_string(pid) / "maps"));
  for (std::string line; std::getline(maps, line);) {
    const size_t path = line.find('/');
    if (path != std::string::npos && line.find(".so", path) != std::string::npos &&
        libraries.find(line.substr(path)) == std::string::npos)
      libraries += line.substr(path) + "\n";
  }
  return libraries;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until `file` holds `text` at least `times` times, up to `limit`.
bool WaitForText(const fs::path& file, const std::string& text,
                 std::chrono::milliseconds limit = 30s, size_t times = 1) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Count(ReadAll(file), text) >= times) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class WindowProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_ = std::make_unique<engine_test::VirtualDisplay>(temp_.path());
    if (screen_->display().empty()) GTEST_SKIP() << "Xvfb cannot start: " << screen_->error();
    display_ = screen_->display();
  }

  // Runs xdotool on the test's display; its standard output.
  std::string Xdotool(const std::vector<std::string>& args) {
    int status = 0;
    std::string out = screen_->Xdotool(args, &status);
    EXPECT_EQ(status, 0) << screen_->XdotoolErrors();
    return out;
  }

  // What a window manager sends when the user closes a window.
  void SendDeleteWindow(unsigned long window) {
    Display* x = XOpenDisplay(display_.c_str());
    ASSERT_NE(x, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, window, False, NoEventMask, &event);
    XCloseDisplay(x);  // flushes
  }

  struct Rgb {
    int r, g, b;
  };
  // A pixel of the window as the X server holds it.
  Rgb PixelAt(unsigned long window, int x, int y) {
    Display* x_display = XOpenDisplay(display_.c_str());
    if (x_display == nullptr) return {-1, -1, -1};
    Rgb rgb{-1, -1, -1};
    if (XImage* image = XGetImage(x_display, window, x, y, 1, 1, AllPlanes, ZPixmap)) {
      const unsigned long p = XGetPixel(image, 0, 0);
      rgb = {static_cast<int>((p & image->red_mask) >> 16),
             static_cast<int>((p & image->green_mask) >> 8),
             static_cast<int>(p & image->blue_mask)};
      XDestroyImage(image);
    }
    XCloseDisplay(x_display);
    return rgb;
  }
  // Waits until the window's pixel at (x, y) passes `is`, up to 30 s.
  template <class Is>
  bool WaitForPixel(unsigned long window, int x, int y, const Is& is) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (is(PixelAt(window, x, y))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // roomshell --window on the test's display, over the install folder
  // "install", logging to `log`.
  std::unique_ptr<e2e::ChildProcess> StartWindow(const fs::path& log,
                                                 const std::vector<std::string>& extra = {}) {
    EnvironmentVariable display("DISPLAY", display_);
    std::vector<std::string> argv = {ROOMSHELL_BINARY,
                                     "--install-dir",
                                     (temp_.path() / "install").string(),
                                     "--data-dir",
                                     (temp_.path() / "data").string(),
                                     "--window",
                                     "--window-scale",
                                     "0.5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<e2e::ChildProcess>(std::move(argv), log);
  }

  engine_test::TempDir temp_;
  std::unique_ptr<engine_test::VirtualDisplay> screen_;
  std::string display_;
};

TEST_F(WindowProcess, ClicksOkWhereTheButtonIsTakesEnterAndQuitsWhenClosed) {
  const fs::path log = temp_.path() / "roomshell.err";
  // Nothing installed: start-up is rejected and shows its message with OK.
  std::unique_ptr<e2e::ChildProcess> shell = StartWindow(log);
  ASSERT_TRUE(WaitForText(log, "[OkPresser] press Enter to click OK")) << ReadAll(log);
  const std::string id = Xdotool({"search", "--sync", "--name", "^roomshell$"});
  const unsigned long window = std::stoul(id);

  // "btn_ok" of the start-up view stands at 540,420 and is 200 x 64; the
  // window shows the 1280 x 720 screen at half its size, the right way up:
  // the blue button inside the light message box, on the dark background.
  const auto blue = [](Rgb c) { return c.b > c.r + 60 && c.b > 150; };
  const auto light = [](Rgb c) { return c.r > 200 && c.g > 200 && c.b > 200; };
  const auto dark = [](Rgb c) { return c.r >= 0 && c.r < 80 && c.g < 80 && c.b < 80; };
  EXPECT_TRUE(WaitForPixel(window, 285, 220, blue));   // 570,440 on the screen
  EXPECT_TRUE(WaitForPixel(window, 185, 120, light));  // 370,240: the box
  EXPECT_TRUE(WaitForPixel(window, 50, 50, dark));
  // The window's pixels go through the X server's own framebuffer: no GL
  // driver is loaded behind it, with its threads (a software one runs one
  // per core) and its memory.
  const std::vector<std::string> threads = ThreadNames(shell->pid());
  EXPECT_LE(threads.size(), 4u) << testing::PrintToString(threads);
  EXPECT_EQ(MappedLibraries(shell->pid()).find("libGL"), std::string::npos)
      << MappedLibraries(shell->pid());
  // (The pointer may reach a window that is not quite mapped yet; a press
  // that came too early is tried again.)
  size_t presses = 0;
  bool clicked = false;
  while (presses < 5 && !clicked) {
    Xdotool({"mousemove", "--window", std::to_string(window), "320", "226", "click", "1"});
    ++presses;
    clicked = WaitForText(log, "[DesktopWindow] clicked btn_ok", 5s);
  }
  ASSERT_TRUE(clicked) << ReadAll(log);
  // The click runs the message's action: start-up tries again and shows
  // its message once more.
  EXPECT_TRUE(WaitForText(log, "[OkPresser] press Enter to click OK", 30s, 2)) << ReadAll(log);

  // A press beside the button clicks nothing; Enter, which comes after it,
  // clicks the OK.
  Xdotool({"mousemove", "--window", std::to_string(window), "20", "20", "click", "1"});
  Xdotool({"key", "--window", std::to_string(window), "Return"});
  ASSERT_TRUE(WaitForText(log, "[OkPresser] OK clicked")) << ReadAll(log);
  EXPECT_LE(Count(ReadAll(log), "[DesktopWindow] clicked "), presses) << ReadAll(log);
  ASSERT_TRUE(WaitForText(log, "[OkPresser] press Enter to click OK", 30s, 3)) << ReadAll(log);

  SendDeleteWindow(window);
  EXPECT_EQ(shell->Wait(30s), 3) << ReadAll(log);  // the game never started
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("[DesktopWindow] window closed"), std::string::npos) << text;
  EXPECT_NE(text.find("roomshell stopped after"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("roomshell shows: ") + kRejected + "\n"), std::string::npos)
      << text;
}

// A game whose Update is stuck in a Lua loop (the script budget far away)
// still quits when its window is closed, the normal way.
TEST_F(WindowProcess, ClosingTheWindowEndsARunWhoseScriptIsStuck) {
  if (!roomshell::startup_test::HaveSigningKey()) GTEST_SKIP() << "no signing key for releases";
  roomshell::startup_test::ReleaseRecipe recipe;
  recipe.channel = "https://127.0.0.1:1/game";
  recipe.modules = {{"base/base_script",
                     {{"lua/Main.lua",
                       "local frames = 0\n"
                       "function Main() end\n"
                       "function Update() frames = frames + 1\n"
                       "  if frames == 3 then print('[Fixture] stuck'); while true do end end\n"
                       "end\n"}}},
                    {"base/embed", {{"readme.txt", "embedded"}}}};
  recipe.platform.Set("version", "1.0.1");
  roomshell::startup_test::InstallFactoryInto(
      roomshell::startup_test::BuildRecipe(recipe, temp_.path() / "sources", recipe.channel),
      temp_.path() / "install");
  const fs::path log = temp_.path() / "roomshell.err";
  std::unique_ptr<e2e::ChildProcess> shell = StartWindow(log, {"--script-budget", "600"});
  ASSERT_TRUE(WaitForText(log, "[Fixture] stuck")) << ReadAll(log);
  const std::string id = Xdotool({"search", "--sync", "--name", "^roomshell$"});
  SendDeleteWindow(std::stoul(id));
  EXPECT_EQ(shell->Wait(60s), 0) << ReadAll(log);  // the game had started
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("Main.lua:4: script interrupted: the program is quitting"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[DesktopWindow] window closed"), std::string::npos) << text;
  EXPECT_NE(text.find("roomshell stopped after"), std::string::npos) << text;
}

#ifdef ROOMSHELL_DEV_MODE
// What tesseract reads in a picture, white space removed; empty without it.
// One thread: its default of one per core only waits for the others here.
std::string Ocr(const fs::path& png) {
  EnvironmentVariable threads("OMP_THREAD_LIMIT", "1");
  e2e::ChildProcess tesseract({"/usr/bin/tesseract", png.string(), "stdout", "-l", "eng"},
                              png.string() + ".err");
  std::string out;
  for (char c : tesseract.ReadRest(60s))
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return tesseract.Wait(30s) == 0 ? out : "";
}

// The first tutorial's game, examples/hello-room, as a person plays it:
// run from its sources in a window, "Join room" pressed with the mouse, a
// room on a real roomshell-server, "Say hello" pressed, and the chat line
// the server sends back read off the screen.
TEST_F(WindowProcess, HelloRoomJoinsARoomAndShowsItsChat) {
  if (!fs::exists("/usr/bin/tesseract")) GTEST_SKIP() << "tesseract is not installed";
  e2e::ChildProcess server({ROOMSHELL_SERVER_PATH}, temp_.path() / "server.err");
  const std::optional<std::string> port = server.ReadLine(30s);
  ASSERT_TRUE(port && !port->empty()) << ReadAll(temp_.path() / "server.err");
  const fs::path game = temp_.path() / "hello-room";
  fs::copy(fs::path(ROOMSHELL_SOURCE_DIR) / "examples" / "hello-room", game,
           fs::copy_options::recursive);
  fs::remove_all(game / ".roomshell-dev");
  std::string description = ReadAll(game / "release.json");
  const std::string address = "127.0.0.1:7801";
  ASSERT_NE(description.find(address), std::string::npos) << description;
  description.replace(description.find(address), address.size(), "127.0.0.1:" + *port);
  std::ofstream(game / "release.json", std::ios::trunc) << description;

  const fs::path log = temp_.path() / "roomshell.err";
  const fs::path captures = temp_.path() / "captures";
  std::unique_ptr<e2e::ChildProcess> shell;
  {
    EnvironmentVariable display("DISPLAY", display_);
    shell = std::make_unique<e2e::ChildProcess>(
        std::vector<std::string>{ROOMSHELL_BINARY, "--dev", (game / "release.json").string(),
                                 "--window", "--window-scale", "0.5", "--capture",
                                 captures.string()},
        log);
  }
  ASSERT_TRUE(WaitForText(log, "[HelloRoom] Hello Room started as ann")) << ReadAll(log);
  const std::string window = Xdotool({"search", "--sync", "--name", "^roomshell$"});
  // Presses the button centred at (x, y) of the 1280 x 720 screen, shown at
  // half its size, until the window reports the click.
  auto press = [&](const char* name, int x, int y) {
    for (int presses = 0; presses < 5; ++presses) {
      Xdotool({"mousemove", "--window", std::to_string(std::stoul(window)), std::to_string(x / 2),
               std::to_string(y / 2), "click", "1"});
      if (WaitForText(log, std::string("[DesktopWindow] clicked ") + name, 5s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(press("btn_join", 480, 196)) << ReadAll(log);
  ASSERT_TRUE(WaitForText(log, "[HelloRoom] joined room 1001: true")) << ReadAll(log);
  ASSERT_TRUE(press("btn_hello", 800, 196)) << ReadAll(log);
  ASSERT_TRUE(WaitForText(log, "[HelloRoom] chat: ann: hello from ann")) << ReadAll(log);

  // The newest screen, once a capture has caught the chat line.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (seen.find("ann:hellofromann") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(300ms);
    fs::path last;
    for (const auto& entry : fs::directory_iterator(captures))
      if (entry.path().extension() == ".png" && entry.path() > last) last = entry.path();
    if (!last.empty()) seen = Ocr(last);
  }
  EXPECT_NE(seen.find("Inroom1001"), std::string::npos) << seen;
  EXPECT_NE(seen.find("ann:hellofromann"), std::string::npos) << seen;
  SendDeleteWindow(std::stoul(window));
  EXPECT_EQ(shell->Wait(30s), 0) << ReadAll(log);
}
#endif

TEST(WindowWithoutDisplay, ExitsWithStatusTwoAndSaysWhy) {
  engine_test::TempDir temp;
  EnvironmentVariable display("DISPLAY", std::nullopt);
  EnvironmentVariable wayland("WAYLAND_DISPLAY", std::nullopt);
  EnvironmentVariable driver("SDL_VIDEODRIVER", std::nullopt);
  e2e::ChildProcess shell({ROOMSHELL_BINARY, "--install-dir", (temp.path() / "install").string(),
                           "--data-dir", (temp.path() / "data").string(), "--window"},
                          temp.path() / "err");
  EXPECT_EQ(shell.Wait(30s), 2);
  const std::string err = ReadAll(temp.path() / "err");
  EXPECT_NE(err.find("roomshell: no display: "), std::string::npos) << err;
  EXPECT_EQ(err.find("roomshell started"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(temp.path() / "data"));
}

}  // namespace

namespace {

TEST(CaptureProcess, KeepsTheScreenOfAHeadlessRunWithoutADisplay) {
  engine_test::TempDir temp;
  EnvironmentVariable display("DISPLAY", std::nullopt);
  e2e::ChildProcess shell({ROOMSHELL_BINARY, "--install-dir", (temp.path() / "install").string(),
                           "--data-dir", (temp.path() / "data").string(), "--virtual-time",
                           "--frames", "30", "--capture", (temp.path() / "shots").string()},
                          temp.path() / "err");
  EXPECT_EQ(shell.Wait(30s), 3);
  const std::string err = ReadAll(temp.path() / "err");
  // The first picture is the first frame's drawing, the start-up view at
  // 1/60 s of virtual time, never the undrawn screen before it (one flat
  // colour): its progress bar, with smoothed corners, on the background.
  // Every picture the log names is there.
  EXPECT_NE(err.find("[ScreenCapture] 000001-0.017.png"), std::string::npos) << err;
  const std::string first = ReadAll(temp.path() / "shots" / "000001-0.017.png");
  const engine::ImagePixels image = engine::ImagePixels::Decode(
      std::span(reinterpret_cast<const uint8_t*>(first.data()), first.size()));
  std::set<std::vector<uint8_t>> colours;
  const auto bpp = static_cast<size_t>(image.BytesPerPixel());
  for (size_t at = 0; at + bpp <= image.pixels.size(); at += bpp)
    colours.insert({image.pixels.begin() + at, image.pixels.begin() + at + bpp});
  EXPECT_GT(colours.size(), 2u);
  size_t files = 0;
  for (size_t at = err.find("[ScreenCapture] "); at != std::string::npos;
       at = err.find("[ScreenCapture] ", at + 1)) {
    const std::string name = err.substr(at + 16, err.find('\n', at) - at - 16);
    EXPECT_EQ(ReadAll(temp.path() / "shots" / name).substr(1, 3), "PNG") << name;
    ++files;
  }
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(temp.path() / "shots"),
                                              fs::directory_iterator())),
            files);
}

}  // namespace
