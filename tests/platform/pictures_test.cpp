// Screenshots and QR share pictures: the captured files and their thumbnail
// sizes, the share-picture download against a loopback server, QR codes read
// back by an independent reader, and composed pictures that stay inside
// their base picture.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/image_pixels.h"
#include "pictures_fixture.h"
#include "platform/picture_scaling.h"
#include "platform/qr_code_picture.h"
#include "platform/take_screen_shot.h"
#include "ui/component.h"
#include "ui/root.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;
using engine::Color;
using engine::ScreenOrientation;
using engine_test::JpegSizeByDjpeg;
using Size = std::pair<int, int>;

// An empty optional is unequal to any Size, so a comparison with an expected size also fails when
// the file has none.
std::optional<Size> SizeOf(const fs::path& file) { return JpegSizeByDjpeg(file); }

// The picture in a JPEG file as a texture (engine decoder; only its colours
// are looked at, the sizes are djpeg's).
std::shared_ptr<engine::Texture> Load(const fs::path& file) {
  // The 2 x 2 start size is only a placeholder, as LoadImage gives the texture the size of the
  // decoded picture. A failed decode returns null, which the callers stop on with ASSERT_TRUE.
  auto t = std::make_shared<engine::Texture>(2, 2);
  std::string bytes = common::ReadFile(file);
  if (!t->LoadImage(common::AsBytes(bytes))) return nullptr;
  return t;
}

// JPEG is lossy, so each channel may be off by just under 0.1. Alpha is left out because JPEG does
// not store it.
bool Near(const Color& a, const Color& b) {
  return std::abs(a.r - b.r) < 0.1f && std::abs(a.g - b.g) < 0.1f && std::abs(a.b - b.b) < 0.1f;
}

const Color kRed{1, 0, 0, 1}, kBlue{0, 0, 1, 1}, kGreen{0, 1, 0, 1};

// ---- screenshots -------------------------------------------------------

TEST_F(PicturesTest, ScreenshotsAndTheirThumbnails) {
  struct Case {
    const char* name;
    int width, height;
    ScreenOrientation orientation;
    Size thumb;
  };
  // Landscape-left fixes the thumbnail's width at 240, any other orientation here at 134, and the
  // height follows with its fraction dropped: 1920 * 134 / 1080 = 238.2 gives 238, and 1080 * 134
  // / 1920 = 75.4 gives 75. For 4000 x 10 the height would be 0.6, and one row is kept.
  const Case cases[] = {
      {"portrait phone", 1080, 1920, ScreenOrientation::Portrait, {134, 238}},
      {"landscape-left phone", 1920, 1080, ScreenOrientation::LandscapeLeft, {240, 135}},
      {"landscape-right counts as not landscape-left",
       1920,
       1080,
       ScreenOrientation::LandscapeRight,
       {134, 75}},
      {"a screen too wide for a thumbnail row",
       4000,
       10,
       ScreenOrientation::LandscapeLeft,
       {240, 1}},
  };
  Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Screen::Configure(c.width, c.height, c.orientation);
    // The UI fills the left half of the frame with green, so the files show
    // what the application drew.
    ui::Root::Instance().RemoveChildren(/*dispose=*/true);
    // The root gets the screen's size, so half of c.width in UI units is half of the captured
    // frame.
    ui::Root::Instance().SetSize(static_cast<float>(c.width), static_cast<float>(c.height));
    auto half = std::make_shared<ui::Component>();
    half->SetSize(static_cast<float>(c.width / 2), static_cast<float>(c.height));
    ui::Style green;
    green.background = kGreen;
    half->set_style(green);
    ui::Root::Instance().AddChild(half);
    int calls = 0;
    TakeScreenShot::Take([&] { ++calls; });
    // Take only starts the work; the callback must wait for a later point in the frame loop, here
    // within ten frames.
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(RunUntil([&] { return calls > 0; }, 10));
    EXPECT_EQ(calls, 1);

    EXPECT_EQ(SizeOf(TakeScreenShot::screenshotpath()), (Size{c.width, c.height}));
    EXPECT_EQ(SizeOf(TakeScreenShot::thumbpath()), c.thumb);
    // The static w and h hold the size of the latest thumbnail, so they change with every case.
    EXPECT_EQ((Size{TakeScreenShot::w, TakeScreenShot::h}), c.thumb);
    ASSERT_TRUE(TakeScreenShot::thumb);
    EXPECT_FALSE(TakeScreenShot::thumb->HasUnappliedChanges());
    auto thumb = Load(TakeScreenShot::thumbpath());
    ASSERT_TRUE(thumb);
    // Sampled close to the left and right edges, far from the middle where scaling and JPEG blend
    // the two colours. In the one-row thumbnail height() / 2 is 0, which is still a valid row.
    EXPECT_TRUE(Near(thumb->GetPixel(2, thumb->height() / 2), kGreen));
    EXPECT_TRUE(Near(thumb->GetPixel(thumb->width() - 3, thumb->height() / 2),
                     engine::Screen::kBackground));
  }
  EXPECT_EQ(TakeScreenShot::screenshotpath(), (D() / "screenshot.jpg").string());
  EXPECT_EQ(TakeScreenShot::thumbpath(), (D() / "screenshot_thumb.jpg").string());
}

TEST_F(PicturesTest, AScreenshotReplacesTheFilesAtTheEndOfTheFrame) {
  Build();
  engine::Screen::Configure(64, 32, ScreenOrientation::LandscapeLeft);
  // Text stands in for old pictures, so that both the deletion and the replacement can be seen.
  WriteFile(TakeScreenShot::screenshotpath(), "old picture");
  WriteFile(TakeScreenShot::thumbpath(), "old thumbnail");
  bool called = false;
  TakeScreenShot::Take([&] { called = true; });
  // Deleted at once; written after this frame is drawn.
  EXPECT_FALSE(fs::exists(TakeScreenShot::screenshotpath()));
  EXPECT_FALSE(fs::exists(TakeScreenShot::thumbpath()));
  engine_->Step();
  EXPECT_TRUE(called);
  EXPECT_EQ(SizeOf(TakeScreenShot::screenshotpath()), (Size{64, 32}));
  // Small screens are scaled up too: the width goes from 64 to 240 and the height to 32 * 240 / 64
  // = 120.
  EXPECT_EQ(SizeOf(TakeScreenShot::thumbpath()), (Size{240, 120}));

  // Without a callback the files are still written.
  fs::remove(TakeScreenShot::thumbpath());
  // Only the thumbnail was removed above, so its return proves that this second capture ran to its
  // end.
  TakeScreenShot::Take(nullptr);
  engine_->Step();
  EXPECT_TRUE(fs::exists(TakeScreenShot::thumbpath()));
}

// ---- share pictures ----------------------------------------------------

TEST(PictureScalingTest, ThumbnailSizes) {
  // The longer side becomes 240 and the other follows: 600 x 900 gives 600 * 240 / 900 = 160 wide.
  // Small pictures grow, as 1 x 1 does. For 2000 x 3 the height would be 0.36 and is held at 1. A
  // 1080 x 1920 picture gets width 135 here, not the 134 of a portrait screenshot.
  const std::pair<Size, Size> cases[] = {
      {{600, 900}, {160, 240}}, {{900, 600}, {240, 160}}, {{500, 500}, {240, 240}},
      {{1, 1}, {240, 240}},     {{2000, 3}, {240, 1}},    {{1080, 1920}, {135, 240}},
  };
  for (const auto& [picture, thumb] : cases) {
    EXPECT_EQ(PictureThumbnailSize(picture.first, picture.second), thumb)
        << picture.first << " x " << picture.second;
  }
}

TEST_F(PicturesTest, ASharePictureIsDownloadedAndStoredWithItsThumbnail) {
  struct Case {
    int width, height;
    Size thumb;
  };
  const Case cases[] = {{600, 900, {160, 240}}, {900, 600, {240, 160}}, {300, 300, {240, 240}}};
  Build();
  PictureServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    // The server sends a PNG, while the stored file must be a JPEG of the same size.
    server.Set({200, PngOf(*TwoColours(c.width, c.height))});
    std::vector<int> results;
    // The last argument is false, so each pass downloads again and overwrites the files the
    // previous one left for the same uid.
    QRCodePicture::Take(
        server.Url(), "玩家ab", "1001", [&](int r) { results.push_back(r); }, false);
    ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<int>{1});
    EXPECT_EQ(SizeOf(D() / "qrcode1001.jpg"), (Size{c.width, c.height}));
    EXPECT_EQ(SizeOf(D() / "qrcode1001_thumb.jpg"), c.thumb);
    auto stored = Load(D() / "qrcode1001.jpg");
    ASSERT_TRUE(stored);
    // Five pixels in from each side is well clear of the red and blue border in the middle, where
    // JPEG mixes the colours.
    EXPECT_TRUE(Near(stored->GetPixel(5, 5), kRed));
    EXPECT_TRUE(Near(stored->GetPixel(c.width - 5, 5), kBlue));
  }
}

TEST_F(PicturesTest, TheNickIsSentAsBase64AndTheUidAsItIs) {
  // The nick is encoded from its UTF-8 bytes: "ab" has two and needs one padding sign, while the
  // two Chinese characters have six and fill eight base64 letters exactly.
  const std::pair<std::string, std::string> cases[] = {
      {"ab", "?nick=YWI=&uid=42"},
      {"", "?nick=&uid=42"},
      {"玩家", "?nick=546p5a62&uid=42"},
      {"a+b/c?", "?nick=YStiL2M/&uid=42"},  // base64's + and / stay as they are
  };
  Build();
  PictureServer server;
  server.Set({200, PngOf(*TwoColours(4, 4))});
  for (const auto& [nick, query] : cases) {
    // RequestUrl is checked without a request; the download below then shows that the same query
    // reaches the server unchanged.
    EXPECT_EQ(QRCodePicture::RequestUrl("http://host/share", nick, "42"),
              "http://host/share" + query)
        << nick;
  }
  int done = 0;
  QRCodePicture::Take(
      server.Url(), "ab", "42", [&](int) { ++done; }, false);
  ASSERT_TRUE(RunUntil([&] { return done > 0; }));
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/share?nick=YWI=&uid=42"});
}

TEST_F(PicturesTest, NoRefreshWithBothFilesMakesNoRequest) {
  Build();
  PictureServer server;
  server.Set({200, PngOf(*TwoColours(10, 10))});
  // The contents are no JPEGs, so the files count by being present and are not decoded.
  WriteFile(D() / "qrcode7.jpg", "kept picture");
  WriteFile(D() / "qrcode7_thumb.jpg", "kept thumbnail");
  std::vector<int> results;
  QRCodePicture::Take(
      server.Url(), "ab", "7", [&](int r) { results.push_back(r); }, true);
  // Even with nothing to download the callback does not run inside Take; it comes with the next
  // frame.
  EXPECT_TRUE(results.empty());
  engine_->Step();
  EXPECT_EQ(results, std::vector<int>{1});
  // Thirty more frames would bring out a second callback or a late request.
  engine_->RunFrames(30);
  EXPECT_EQ(results, std::vector<int>{1});
  EXPECT_TRUE(server.targets().empty());
  EXPECT_EQ(common::ReadFile(D() / "qrcode7.jpg"), "kept picture");

  // With only one of the files present it downloads.
  fs::remove(D() / "qrcode7_thumb.jpg");
  results.clear();
  QRCodePicture::Take(
      server.Url(), "ab", "7", [&](int r) { results.push_back(r); }, true);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<int>{1});
  // The count covers both calls of Take, so the single request belongs to the second one.
  EXPECT_EQ(server.targets().size(), 1u);
  EXPECT_EQ(SizeOf(D() / "qrcode7.jpg"), (Size{10, 10}));
}

TEST_F(PicturesTest, AFailedDownloadCallsBackWithZero) {
  struct Case {
    const char* name;
    bool picture_before, thumb_before;
    bool picture_after, thumb_after;  // the picture is deleted first, else the thumbnail
  };
  // A failed Take costs one old file at most. With both present the picture goes and the thumbnail
  // stays; with the thumbnail alone, the thumbnail goes.
  const Case cases[] = {
      {"both files", true, true, false, true},
      {"thumbnail only", false, true, false, false},
      {"no files", false, false, false, false},
  };
  Build();
  PictureServer server;
  // The 404 carries a body, which must not end up in the picture file.
  server.Set({404, "no such user", "text/plain"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.picture_before) WriteFile(D() / "qrcode9.jpg", "old");
    if (c.thumb_before) WriteFile(D() / "qrcode9_thumb.jpg", "old");
    std::vector<int> results;
    QRCodePicture::Take(
        server.Url(), "ab", "9", [&](int r) { results.push_back(r); }, false);
    ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_EQ(fs::exists(D() / "qrcode9.jpg"), c.picture_after);
    EXPECT_EQ(fs::exists(D() / "qrcode9_thumb.jpg"), c.thumb_after);
    // The first case leaves its thumbnail behind, and each case has to start from its own flags.
    // The picture needs no such step, as it is gone after every case.
    fs::remove(D() / "qrcode9_thumb.jpg");
  }

  // No server at all: a connection error ends the same way.
  int port;
  {
    // Started only to obtain a port number: the server stops at the end of the block, so nothing
    // of this test listens there afterwards. The last colon in the URL stands before the port, and
    // stoi stops at the slash of the path.
    PictureServer gone;
    port = std::stoi(gone.Url().substr(gone.Url().rfind(':') + 1));
  }
  // A refused connection and a string that cannot be parsed as a URL both report 0 through the
  // callback, and neither throws out of Take.
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(port) + "/share", std::string("not a url")}) {
    std::vector<int> results;
    QRCodePicture::Take(
        url, "ab", "9", [&](int r) { results.push_back(r); }, false);
    ASSERT_TRUE(RunUntil([&] { return !results.empty(); })) << url;
    EXPECT_EQ(results, std::vector<int>{0}) << url;
  }
}

TEST_F(PicturesTest, AThinSharePictureStillGetsItsThumbnail) {
  Build();
  PictureServer server;
  server.Set({200, PngOf(*TwoColours(2000, 3))});
  std::vector<int> results;
  QRCodePicture::Take(
      server.Url(), "ab", "8", [&](int r) { results.push_back(r); }, false);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  EXPECT_EQ(results, std::vector<int>{1});
  EXPECT_EQ(SizeOf(D() / "qrcode8.jpg"), (Size{2000, 3}));
  // 3 * 240 / 2000 is 0.36, which would leave no row at all; the thumbnail is kept one pixel high.
  EXPECT_EQ(SizeOf(D() / "qrcode8_thumb.jpg"), (Size{240, 1}));
}

TEST_F(PicturesTest, ABodyThatIsNoPictureIsStoredAsTheDecoderLeftIt) {
  Build();
  PictureServer server;
  server.Set({200, "<html>maintenance</html>", "text/html"});
  std::vector<int> results;
  QRCodePicture::Take(
      server.Url(), "ab", "5", [&](int r) { results.push_back(r); }, false);
  ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
  // The status is 200, so the result is 1 although the body is HTML. The stored picture is then
  // the 2 x 2 texture that was there before decoding, and its thumbnail is scaled up to 240 x 240.
  EXPECT_EQ(results, std::vector<int>{1});
  EXPECT_EQ(SizeOf(D() / "qrcode5.jpg"), (Size{2, 2}));
  EXPECT_EQ(SizeOf(D() / "qrcode5_thumb.jpg"), (Size{240, 240}));
}

TEST_F(PicturesTest, AUserIdThatWouldLeaveTheDataFolderIsRefused) {
  Build();
  PictureServer server;
  // The last id needs its explicit length of 3: built from the literal alone, the string would end
  // at the zero byte and be just "a".
  for (const std::string& uid :
       std::vector<std::string>{"../x", "a/b", "a\\b", std::string("a\0b", 3)}) {
    // The exception comes out of Take itself and not through the callback, which is why a null
    // callback will do here.
    EXPECT_THROW(QRCodePicture::Take(server.Url(), "ab", uid, nullptr, false),
                 common::ArgumentException);
  }
  // Gives a task started in spite of the exception the frames to send its request.
  engine_->RunFrames(5);
  EXPECT_TRUE(server.targets().empty());
}

// ---- QR codes ----------------------------------------------------------

TEST_F(PicturesTest, QrCodesReadBackWithAnIndependentReader) {
  struct Case {
    std::string text;
    int width, height;
  };
  const Case cases[] = {
      {"https://game.example/share?uid=1001&room=778812", 256, 256},
      {"玩家邀请你加入房间 778812", 300, 300},
      {"wide texture", 320, 200},  // not square: the whole symbol still shows
      {"tall texture", 200, 320},
  };
  Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto qr = QRCodePicture::GenerateQRcode(c.text, c.width, c.height);
    ASSERT_EQ(qr->width(), c.width);
    ASSERT_EQ(qr->height(), c.height);
    EXPECT_EQ(qr->format(), engine::PixelFormat::RGB24);
    EXPECT_FALSE(qr->HasUnappliedChanges());
    // Only black and white.
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        // An exact comparison works because the texture has not been through JPEG. ASSERT stops at
        // the first wrong pixel, where EXPECT could report up to 65536 of them for a 256 x 256
        // code.
        Color p = qr->GetPixel(x, y);
        ASSERT_TRUE(p == Color::Black() || p == Color::White()) << x << ", " << y;
      }
    // A white frame so that the reader finds the code's edge.
    engine::Texture framed(c.width + 40, c.height + 40, engine::PixelFormat::RGB24, false);
    // Copies the code 20 pixels in from each side. In the border this reads outside the code, and
    // the next loop overwrites those pixels with white, so the two loops must stay in this order.
    for (int y = 0; y < framed.height(); ++y)
      for (int x = 0; x < framed.width(); ++x) framed.SetPixel(x, y, qr->GetPixel(x - 20, y - 20));
    for (int y = 0; y < framed.height(); ++y)
      for (int x = 0; x < framed.width(); ++x)
        if (x < 20 || y < 20 || x >= c.width + 20 || y >= c.height + 20)
          framed.SetPixel(x, y, Color::White());
    // PNG keeps every module of the code exact for the reader.
    fs::path file = D() / "qr.png";
    common::Bytes png = framed.EncodeToPNG();
    common::AtomicReplace(file, std::as_bytes(std::span(png)));
    EXPECT_EQ(engine_test::QrTextByZbar(file), c.text);
  }
}

TEST_F(PicturesTest, QrCodesRefuseWhatTheyCannotHold) {
  Build();
  EXPECT_THROW(QRCodePicture::GenerateQRcode("", 100, 100), common::ArgumentException);
  // The largest QR symbol holds 2953 bytes, or 7089 if the text is digits only, so 8000 letters
  // cannot fit.
  EXPECT_THROW(QRCodePicture::GenerateQRcode(std::string(8000, 'x'), 100, 100),
               common::ArgumentException);
  // A size of zero has its own exception type, apart from the one for text that cannot be encoded.
  EXPECT_THROW(QRCodePicture::GenerateQRcode("x", 0, 100), common::ArgumentOutOfRangeException);
  // Smaller than the symbol: the texture shows a part of it, nothing more.
  auto small = QRCodePicture::GenerateQRcode("a text longer than a tiny texture can show", 8, 5);
  // The texture keeps the requested size and does not grow to fit the symbol.
  EXPECT_EQ(small->width(), 8);
  EXPECT_EQ(small->height(), 5);
}

// ---- composed pictures -------------------------------------------------

TEST_F(PicturesTest, ComposedPicturesAndTheirThumbnails) {
  Build();
  auto base = TwoColours(80, 60);  // red | blue
  // The overlay is RGBA32 and the base RGB24, so this also covers mixing two pixel formats.
  engine::Texture overlay(20, 10, engine::PixelFormat::RGBA32, false);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x) overlay.SetPixel(x, y, kGreen);
  fs::create_directories(D() / "share");
  // The 20 x 10 overlay at (10, 40) covers x from 10 to 29 and y from 40 to 49. Row 0 is the
  // bottom one, so y = 20 lies below it.
  QRCodePicture::CombanitePicture(*base, overlay, 10, 40, "share/poster.jpg");

  EXPECT_EQ(SizeOf(D() / "share/poster.jpg"), (Size{80, 60}));
  // The thumbnail lands in the data directory itself: the "share" folder of the given name is not
  // carried over. Its height is 60 * 240 / 80 = 180.
  EXPECT_EQ(SizeOf(D() / "poster_thumb.jpg"), (Size{240, 180}));
  auto stored = Load(D() / "share/poster.jpg");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(Near(stored->GetPixel(20, 45), kGreen));  // inside the overlay
  EXPECT_TRUE(Near(stored->GetPixel(20, 20), kRed));    // below it
  EXPECT_TRUE(Near(stored->GetPixel(60, 45), kBlue));   // right of it
  // The inputs are untouched.
  EXPECT_EQ(base->GetPixel(20, 45), kRed);
}

TEST_F(PicturesTest, AnOverlayReachingPastThePictureIsClipped) {
  struct Case {
    const char* name;
    int posx, posy;
    std::vector<std::pair<int, int>> green, not_green;  // points of the 40 x 30 result
  };
  // With a side of 10, position (30, 25) covers x 30 to 39 and y 25 to 34, of which the rows up to
  // 29 remain, so (29, 27) and (35, 24) lie just outside. Position -5 leaves columns and rows 0 to
  // 4. At the extremes, adding the side to posx would overflow an int; the smallest int is written
  // as a subtraction because 2147483648 does not fit that type.
  const Case cases[] = {
      {"right and top", 30, 25, {{35, 27}, {39, 29}}, {{29, 27}, {35, 24}}},
      {"left and bottom", -5, -5, {{0, 0}, {2, 2}}, {{5, 0}, {0, 5}}},
      {"larger than the picture", -100, -100, {{0, 0}, {39, 29}}, {}},
      {"wholly outside", 1000, -1000, {}, {{0, 0}, {39, 29}}},
      {"at the extremes", 2147483647, -2147483647 - 1, {}, {{0, 0}}},
  };
  Build();
  auto base = TwoColours(40, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At -100 an overlay of side 10 would miss the picture altogether; with 300 it reaches to 199
    // and covers all 40 x 30 pixels.
    int side = std::string(c.name) == "larger than the picture" ? 300 : 10;
    engine::Texture overlay(side, side, engine::PixelFormat::RGB24, false);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) overlay.SetPixel(x, y, kGreen);
    // All cases share one base, which works only because composing leaves its inputs as they were;
    // otherwise green from an earlier case would show up in the next.
    QRCodePicture::CombanitePicture(*base, overlay, c.posx, c.posy, "clipped.jpg");
    auto stored = Load(D() / "clipped.jpg");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width(), 40);
    for (auto [x, y] : c.green) EXPECT_TRUE(Near(stored->GetPixel(x, y), kGreen)) << x << ", " << y;
    for (auto [x, y] : c.not_green)
      EXPECT_FALSE(Near(stored->GetPixel(x, y), kGreen)) << x << ", " << y;
  }
}

}  // namespace

}  // namespace roomshell
