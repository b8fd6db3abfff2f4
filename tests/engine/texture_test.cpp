// Textures: pixels and their bounds, bilinear sampling, the upload flag,
// reading the screen, and PNG and JPEG coding judged by independent
// decoders where the engine's own would only agree with itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "common/errors.h"
#include "engine/image_pixels.h"
#include "engine/screen.h"
#include "engine/texture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/texture_decoders.h"

namespace {

using engine::Color;
using engine::PixelFormat;
using engine::Texture;

Color Rgb(int r, int g, int b) {
  return {static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f,
          static_cast<float>(b) / 255.0f, 1};
}

void ExpectColorNear(const Color& actual, const Color& expected, float tolerance,
                     const std::string& what) {
  EXPECT_NEAR(actual.r, expected.r, tolerance) << what;
  EXPECT_NEAR(actual.g, expected.g, tolerance) << what;
  EXPECT_NEAR(actual.b, expected.b, tolerance) << what;
  EXPECT_NEAR(actual.a, expected.a, tolerance) << what;
}

// A picture whose every pixel differs from its neighbours, so a flipped or
// shifted copy shows.
Texture Gradient(int width, int height, PixelFormat format) {
  Texture t(width, height, format, false);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      t.SetPixel(x, y, Rgb(x * 40 % 256, y * 60 % 256, (x + y) * 17 % 256));
  return t;
}

void WriteBytes(const std::filesystem::path& path, const common::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

TEST(TextureTest, SizeFormatAndNewPixels) {
  Texture rgb(3, 2, PixelFormat::RGB24, false);
  EXPECT_EQ(rgb.width(), 3);
  EXPECT_EQ(rgb.height(), 2);
  EXPECT_EQ(rgb.format(), PixelFormat::RGB24);
  EXPECT_FALSE(rgb.mipmaps());
  EXPECT_EQ(rgb.pixels().size(), 3u * 2u * 3u);
  EXPECT_EQ(rgb.GetPixel(2, 1), Color::Black());

  Texture rgba(2, 2);
  EXPECT_EQ(rgba.format(), PixelFormat::RGBA32);
  EXPECT_EQ(rgba.pixels().size(), 2u * 2u * 4u);
  EXPECT_EQ(rgba.GetPixel(0, 0), Color::Black());  // opaque

  constexpr int kMax = engine::ImagePixels::kMaxSide;
  for (auto [w, h] :
       {std::pair{0, 1}, {1, 0}, {-5, 4}, {kMax + 1, 1}, {kMax, kMax}, {kMax, 4097}}) {
    EXPECT_THROW(Texture(w, h), common::ArgumentOutOfRangeException) << w << " x " << h;
  }
}

TEST(TextureTest, PixelsRoundTripAndStayInsideTheBuffer) {
  Texture t(4, 3, PixelFormat::RGBA32, false);
  Color c{10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 40 / 255.0f};
  t.SetPixel(1, 2, c);
  EXPECT_EQ(t.GetPixel(1, 2), c);

  // Reads clamp to the nearest edge pixel; writes outside change nothing.
  t.SetPixel(3, 0, Color::White());
  EXPECT_EQ(t.GetPixel(100, -100), Color::White());
  EXPECT_EQ(t.GetPixel(-1, 5), t.GetPixel(0, 2));
  common::Bytes before = t.pixels();
  for (auto [x, y] : {std::pair{-1, 0},
                      {4, 0},
                      {0, -1},
                      {0, 3},
                      {std::numeric_limits<int>::max(), 1},
                      {1, std::numeric_limits<int>::min()}}) {
    t.SetPixel(x, y, Rgb(1, 2, 3));
  }
  EXPECT_EQ(t.pixels(), before);

  // An RGB24 texture keeps colour only; out-of-range floats saturate.
  Texture rgb(1, 1, PixelFormat::RGB24, false);
  rgb.SetPixel(0, 0, {2.0f, -1.0f, std::nanf(""), 0.0f});
  EXPECT_EQ(rgb.GetPixel(0, 0), (Color{1, 0, 0, 1}));
}

TEST(TextureTest, BilinearSamplingHasNoHalfPixelOffset) {
  // Two columns, black then white, one row.
  Texture t(2, 1, PixelFormat::RGB24, false);
  t.SetPixel(1, 0, Color::White());
  struct Case {
    float u, v, grey;
  };
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f},   // the centre of the first pixel, not its edge
      {0.25f, 0.0f, 0.5f},  // half way between the two centres
      {0.5f, 0.0f, 1.0f},   // the centre of the second pixel
      {0.9f, 0.7f, 1.0f},   // beyond the last centre: clamped
      {-3.0f, 0.0f, 0.0f},  // before the first: clamped
      {7.0f, -2.0f, 1.0f},
  };
  for (const Case& c : cases) {
    Color s = t.GetPixelBilinear(c.u, c.v);
    ExpectColorNear(s, {c.grey, c.grey, c.grey, 1}, 1e-6f, "u=" + std::to_string(c.u));
  }
  // Non-finite coordinates give a pixel of the texture, not a wild read.
  Color nan_sample = t.GetPixelBilinear(std::nanf(""), std::numeric_limits<float>::infinity());
  EXPECT_EQ(nan_sample, Color::Black());

  // Rows mix the same way.
  Texture rows(1, 2, PixelFormat::RGB24, false);
  rows.SetPixel(0, 1, Color::White());
  ExpectColorNear(rows.GetPixelBilinear(0.0f, 0.25f), {0.5f, 0.5f, 0.5f, 1}, 1e-6f, "v=0.25");
}

TEST(TextureTest, ApplyClearsThePendingChanges) {
  Texture t(2, 2);
  EXPECT_TRUE(t.HasUnappliedChanges());
  t.Apply();
  EXPECT_FALSE(t.HasUnappliedChanges());
  EXPECT_EQ(t.applyCount(), 1);
  t.SetPixel(0, 0, Color::White());
  EXPECT_TRUE(t.HasUnappliedChanges());
  t.SetPixel(9, 9, Color::White());  // outside: no change
  t.Apply();
  t.SetPixel(9, 9, Color::White());
  EXPECT_FALSE(t.HasUnappliedChanges());
}

TEST(TextureTest, ReadPixelsCopiesTheScreenClipped) {
  engine::Screen::Configure(4, 3, engine::ScreenOrientation::Portrait);
  engine::Texture& screen = engine::Screen::framebuffer();
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) screen.SetPixel(x, y, Rgb(x * 50, y * 50, 7));

  Texture whole(4, 3, PixelFormat::RGB24, false);
  whole.ReadPixels(0, 0, 4, 3, 0, 0);
  EXPECT_EQ(whole.pixels(), screen.pixels());

  // A rectangle reaching past the screen and past the texture copies only
  // what lies on both; the rest of the texture stays as it was.
  Texture part(3, 3, PixelFormat::RGB24, false);
  part.ReadPixels(2, 1, 10, 10, 1, 0);
  EXPECT_EQ(part.GetPixel(1, 0), Rgb(100, 50, 7));
  EXPECT_EQ(part.GetPixel(2, 1), Rgb(150, 100, 7));
  EXPECT_EQ(part.GetPixel(0, 0), Color::Black());
  EXPECT_EQ(part.GetPixel(1, 2), Color::Black());  // screen row 3 does not exist

  Texture none(2, 2, PixelFormat::RGB24, false);
  none.ReadPixels(-100, -100, 50, 50, 0, 0);
  none.ReadPixels(0, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::max(),
                  std::numeric_limits<int>::min(), 0);
  EXPECT_EQ(none.GetPixel(0, 0), Color::Black());
  engine::Screen::Reset();
}

TEST(TextureTest, PngRoundTripsExactlyWithTheTopRowFirst) {
  for (PixelFormat format : {PixelFormat::RGB24, PixelFormat::RGBA32}) {
    Texture source = Gradient(5, 4, format);
    if (format == PixelFormat::RGBA32) source.SetPixel(2, 3, {1, 0, 0, 0.5f});
    common::Bytes png = source.EncodeToPNG();
    ASSERT_EQ(engine::ImagePixels::Sniff(png), engine::ImageCodec::Png);

    // The file's rows run from the texture's top row down.
    engine::ImagePixels decoded = engine::ImagePixels::Decode(png);
    ASSERT_EQ(decoded.format, format);
    ASSERT_EQ(decoded.pixels.size(), source.pixels().size());
    size_t row = 5u * static_cast<size_t>(decoded.BytesPerPixel());
    for (size_t y = 0; y < 4; ++y) {
      EXPECT_TRUE(std::equal(decoded.pixels.begin() + static_cast<std::ptrdiff_t>(y * row),
                             decoded.pixels.begin() + static_cast<std::ptrdiff_t>((y + 1) * row),
                             source.pixels().begin() + static_cast<std::ptrdiff_t>((3 - y) * row)))
          << "file row " << y;
    }

    Texture loaded(1, 1, PixelFormat::RGB24, true);
    ASSERT_TRUE(loaded.LoadImage(png));
    EXPECT_EQ(loaded.width(), 5);
    EXPECT_EQ(loaded.height(), 4);
    EXPECT_EQ(loaded.format(), format);
    EXPECT_EQ(loaded.pixels(), source.pixels());
  }
}

TEST(TextureTest, JpegFilesDecodeElsewhereToTheirSize) {
  engine_test::TempDir dir;
  struct Case {
    int width, height;
    PixelFormat format;
    int quality;
  };
  const Case cases[] = {{240, 135, PixelFormat::RGB24, 60},
                        {134, 238, PixelFormat::RGB24, 80},
                        {7, 3, PixelFormat::RGBA32, 75},
                        {1, 1, PixelFormat::RGB24, -20},    // clamped to 1
                        {16, 9, PixelFormat::RGB24, 400}};  // clamped to 100
  for (const Case& c : cases) {
    Texture t = Gradient(c.width, c.height, c.format);
    common::Bytes jpeg = t.EncodeToJPG(c.quality);
    std::filesystem::path file = dir.path() / ("picture" + std::to_string(c.width) + ".jpg");
    WriteBytes(file, jpeg);
    EXPECT_EQ(engine_test::JpegSizeByDjpeg(file), (std::pair{c.width, c.height}))
        << c.width << " x " << c.height;
  }
  // The default quality is 75, and the coder is deterministic.
  Texture t = Gradient(32, 32, PixelFormat::RGB24);
  EXPECT_EQ(t.EncodeToJPG(), t.EncodeToJPG(75));
  EXPECT_NE(t.EncodeToJPG(), t.EncodeToJPG(20));

  // Decoded back, a flat colour survives the lossy coding nearly unchanged
  // and keeps its orientation.
  Texture halves(16, 16, PixelFormat::RGB24, false);
  for (int y = 8; y < 16; ++y)
    for (int x = 0; x < 16; ++x) halves.SetPixel(x, y, Color::White());
  Texture back(2, 2);
  ASSERT_TRUE(back.LoadImage(halves.EncodeToJPG(95)));
  ASSERT_EQ(back.format(), PixelFormat::RGB24);
  ExpectColorNear(back.GetPixel(3, 13), Color::White(), 0.05f, "top half");
  ExpectColorNear(back.GetPixel(3, 2), Color::Black(), 0.05f, "bottom half");
}

TEST(TextureTest, AFailedDecodeLeavesTheTextureAsItWas) {
  Texture good = Gradient(6, 5, PixelFormat::RGB24);
  common::Bytes png = good.EncodeToPNG();
  common::Bytes jpeg = good.EncodeToJPG();
  common::Bytes truncated_png(png.begin(),
                              png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  common::Bytes truncated_jpeg(jpeg.begin(), jpeg.begin() + 40);
  common::Bytes bad_crc = png;
  bad_crc[20] ^= 0xff;  // inside the header chunk
  const std::pair<const char*, common::Bytes> inputs[] = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"truncated PNG", truncated_png},
      {"truncated JPEG", truncated_jpeg},
      {"PNG with a damaged header", bad_crc},
  };
  for (const auto& [name, bytes] : inputs) {
    Texture t(3, 2, PixelFormat::RGBA32, false);
    t.SetPixel(1, 1, Rgb(9, 8, 7));
    common::Bytes before = t.pixels();
    EXPECT_FALSE(t.LoadImage(bytes)) << name;
    EXPECT_EQ(t.width(), 3) << name;
    EXPECT_EQ(t.height(), 2) << name;
    EXPECT_EQ(t.format(), PixelFormat::RGBA32) << name;
    EXPECT_EQ(t.pixels(), before) << name;
  }
}

TEST(TextureTest, ADestroyedTextureHoldsNothing) {
  Texture t = Gradient(3, 3, PixelFormat::RGB24);
  common::Bytes png = t.EncodeToPNG();
  t.Destroy();
  EXPECT_TRUE(t.IsDestroyed());
  EXPECT_TRUE(t.pixels().empty());
  EXPECT_EQ(t.GetPixel(1, 1), Color::Black());
  t.SetPixel(1, 1, Color::White());  // nothing to write
  EXPECT_FALSE(t.LoadImage(png));
  EXPECT_THROW(t.EncodeToJPG(), common::InvalidOperationException);
  EXPECT_THROW(t.EncodeToPNG(), common::InvalidOperationException);
}

}  // namespace
