/*
 * Packs assets with AssetBundleWriter, opens the bytes with AssetBundle and checks what comes out,
 * from whole bundles down to the WAV and image decoders beneath them. Most failure tests take
 * valid bytes from a helper, alter a few at known offsets and expect a refusal. The refusal
 * differs by layer: opening a bad bundle gives null and a logged warning, loading an entry that
 * does not decode gives an empty asset and a logged error, while the writer and the decoders
 * throw.
 */
#include "engine/asset_bundle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/errors.h"
#include "engine/asset_bundle_wav.h"
#include "engine/audio_clip.h"
#include "engine/log.h"
#include "tests/support/media_fixture.h"

namespace roomshell {

namespace store_test {
namespace {

using engine::AssetBundle;
using engine::AssetBundleWriter;
using engine::AssetType;

// A string literal converted to string_view ends at its first zero byte, so test data passed this
// way must not contain one.
common::Bytes Bytes(std::string_view s) { return common::Bytes(s.begin(), s.end()); }

// At least one entry of each storable kind, with the two sounds differing in the preload flag and
// the two pictures in format. The tests look entries up by these names and check their exact sizes
// and values, so changes here need matching changes there.
common::Bytes SampleBundle() {
  AssetBundleWriter w;
  w.Add("click.wav", AssetType::AudioClip, Wav({0.0f, 0.5f, -0.5f, 1.0f}, 2, 22050, 16),
        AssetBundle::kFlagPreloadAudioData);
  w.Add("music.wav", AssetType::AudioClip, Wav({0.25f, -0.25f}, 1, 8000, 16));
  w.Add("logo.png", AssetType::Texture, Png(3, 2, true));
  w.Add("photo.jpg", AssetType::Texture, Jpeg(8, 4));
  w.Add("ui/Hotupdate_fui.bytes", AssetType::TextAsset, Bytes("package"));
  w.Add("Card", AssetType::Prefab,
        Bytes(R"({"name":"Card","children":[{"name":"Face","components":[]}]})"));
  w.Add("main.ttf", AssetType::Font, Bytes("font bytes"));
  return w.Finish();
}

TEST(AssetBundleTest, LoadsEveryKindFromMemory) {
  auto bundle = AssetBundle::LoadFromMemory(SampleBundle());
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(bundle->entries().size(), 7u);

  auto click = bundle->LoadAsset("click.wav", AssetType::AudioClip).As<engine::AudioClip>();
  ASSERT_NE(click, nullptr);
  EXPECT_EQ(click->channels(), 2);
  EXPECT_EQ(click->frequency(), 22050);
  // Counts samples per channel: the four values written for click.wav in two channels make 2.
  EXPECT_EQ(click->samples(), 2);
  EXPECT_TRUE(click->preloadAudioData());
  EXPECT_EQ(click->loadState(), engine::AudioDataLoadState::Loaded);
  // The data is interleaved, so index 1 is the second channel's first sample. One step of 16-bit
  // audio is 1 / 32768, about 0.00003, which the tolerance of 0.0001 covers.
  EXPECT_NEAR(click->data()[1], 0.5f, 1e-4);

  auto music = bundle->LoadAsset("music.wav", AssetType::AudioClip).As<engine::AudioClip>();
  ASSERT_NE(music, nullptr);
  // Without the flag the clip already knows its length but holds no decoded audio. LoadAudioData
  // must be called before data() is read.
  EXPECT_FALSE(music->preloadAudioData());
  EXPECT_EQ(music->loadState(), engine::AudioDataLoadState::Unloaded);
  EXPECT_EQ(music->samples(), 2);
  EXPECT_TRUE(music->LoadAudioData());
  EXPECT_NEAR(music->data()[1], -0.25f, 1e-4);

  auto logo = bundle->LoadAsset("logo.png", AssetType::Texture).As<engine::TextureAsset>();
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->width(), 3);
  EXPECT_EQ(logo->height(), 2);
  EXPECT_EQ(logo->image().format, engine::PixelFormat::RGBA32);
  EXPECT_EQ(logo->image().pixels.size(), 3u * 2 * 4);
  // With four bytes per pixel, index 3 is the alpha of the first pixel.
  EXPECT_EQ(logo->image().pixels[3], 128);  // alpha kept

  auto photo = bundle->LoadAsset("photo.jpg", AssetType::Texture).As<engine::TextureAsset>();
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(photo->image().format, engine::PixelFormat::RGB24);
  EXPECT_EQ(photo->image().pixels.size(), 8u * 4 * 3);

  auto text =
      bundle->LoadAsset("ui/Hotupdate_fui.bytes", AssetType::TextAsset).As<engine::TextAsset>();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), "package");

  auto card = bundle->LoadAsset("Card", AssetType::Prefab).As<engine::Prefab>();
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->root().At("children").AsArray()[0].At("name").AsString(), "Face");

  auto font = bundle->LoadAsset("main.ttf", AssetType::Font).As<engine::Font>();
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(std::string(font->bytes().begin(), font->bytes().end()), "font bytes");
}

TEST(AssetBundleTest, LookupByNameAndKind) {
  auto bundle = AssetBundle::LoadFromMemory(SampleBundle());
  ASSERT_NE(bundle, nullptr);
  engine::AssetObject first = bundle->LoadAsset("Card", AssetType::Prefab);
  EXPECT_EQ(bundle->LoadAsset("Card", AssetType::Prefab), first);
  // AssetType::Object in a lookup stands for any kind. A concrete kind must match the entry's own,
  // and names are compared with case, so "card" does not find "Card".
  EXPECT_EQ(bundle->LoadAsset("Card", AssetType::Object), first);
  EXPECT_FALSE(bundle->LoadAsset("Card", AssetType::TextAsset));
  EXPECT_FALSE(bundle->LoadAsset("card", AssetType::Prefab));
  EXPECT_FALSE(bundle->LoadAsset("missing", AssetType::Object));
}

TEST(AssetBundleTest, UnloadKeepsOrDestroysLoadedObjects) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy);
    // Other bundles may be open already, so the count is compared with its value at the start and
    // not with zero.
    int open = AssetBundle::OpenCount();
    auto bundle = AssetBundle::LoadFromMemory(SampleBundle());
    EXPECT_EQ(AssetBundle::OpenCount(), open + 1);
    auto text =
        bundle->LoadAsset("ui/Hotupdate_fui.bytes", AssetType::TextAsset).As<engine::TextAsset>();
    auto clip = bundle->LoadAsset("click.wav", AssetType::AudioClip).As<engine::AudioClip>();
    bundle->Unload(destroy);
    EXPECT_EQ(AssetBundle::OpenCount(), open);
    EXPECT_TRUE(bundle->IsUnloaded());
    // The flag decides only about objects already loaded: kept ones stay usable, destroyed ones
    // report themselves as unloaded. The bundle itself is closed in both cases and loads nothing
    // more.
    EXPECT_EQ(text->IsUnloaded(), destroy);
    EXPECT_EQ(clip->IsUnloaded(), destroy);
    if (!destroy) {
      EXPECT_EQ(text->text(), "package");
    }
    EXPECT_FALSE(bundle->LoadAsset("Card", AssetType::Prefab));
  }
}

// Patches a copy of a valid bundle.
common::Bytes Patched(const std::function<void(common::Bytes&)>& patch) {
  // Both names have one letter, which fixes the offsets used by the callers. Longer names or more
  // entries would shift them.
  AssetBundleWriter w;
  w.Add("a", AssetType::TextAsset, Bytes("AAAA"));
  w.Add("b", AssetType::TextAsset, Bytes("BB"));
  common::Bytes bytes = w.Finish();
  patch(bytes);
  return bytes;
}

TEST(AssetBundleTest, BytesThatAreNotABundleOpenAsNone) {
  // Table layout of the two-entry bundle: header 16 bytes, entry "a" at 16
  // (type, flags, length 1, name, offset at 21, length at 25), entry "b" at 29.
  struct Case {
    const char* name;
    common::Bytes bytes;
  };
  // Each patch breaks one rule of the format. Entries are 13 bytes apart, so the name of "b" lies
  // at 20 + 13 = 33, and writing 'a' there makes a duplicate. An offset of 20 at byte 21 points
  // into the table, which ends at 42. A length of 200 at byte 25 reaches far beyond the few bytes
  // of data, and dropping the last byte cuts into the data of "b".
  const Case cases[] = {
      {"empty", {}},
      {"text", Bytes("hello, world, not a bundle")},
      {"magic only", Bytes("RSBUNDLE")},
      {"version 2", Patched([](auto& b) { b[8] = 2; })},
      {"reserved bits", Patched([](auto& b) { b[10] = 1; })},
      {"count past the table", Patched([](auto& b) { b[12] = 3; })},
      {"unknown type", Patched([](auto& b) { b[16] = 9; })},
      {"flags on a text asset", Patched([](auto& b) { b[17] = 1; })},
      {"empty name", Patched([](auto& b) { b[18] = 0; })},
      {"duplicate name", Patched([](auto& b) { b[33] = 'a'; })},
      {"data inside the table", Patched([](auto& b) { b[21] = 20; })},
      {"overlapping regions", Patched([](auto& b) { b[38] = static_cast<uint8_t>(b[21] + 1); })},
      {"past the end", Patched([](auto& b) { b[25] = 200; })},
      {"truncated data", Patched([](auto& b) { b.pop_back(); })},
  };
  std::vector<std::string> warnings;
  int id = engine::Log::Subscribe([&](const std::string& text, const std::string&,
                                      engine::LogType) { warnings.push_back(text); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings.clear();
    EXPECT_EQ(AssetBundle::LoadFromMemory(c.bytes), nullptr);
    // One refused bundle must give one warning, so that a failure is neither silent nor reported
    // twice.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("[AssetBundle] cannot open bundle"), std::string::npos);
  }
  engine::Log::Unsubscribe(id);
  // The unpatched bundle opens, and an empty region at the very end is fine.
  EXPECT_NE(AssetBundle::LoadFromMemory(Patched([](auto&) {})), nullptr);
  AssetBundleWriter w;
  // No data at all gives a region of length zero, which needs no byte behind its offset.
  w.Add("empty", AssetType::TextAsset, {});
  EXPECT_NE(AssetBundle::LoadFromMemory(w.Finish()), nullptr);
}

TEST(AssetBundleTest, WriterRefusesWhatWouldNotLoad) {
  struct Case {
    const char* name;
    AssetType type;
    common::Bytes data;
    uint8_t flags;
  };
  // The first five hold data that does not fit the declared kind: damaged sound and PNG bodies
  // behind a correct signature, a GIF, a JSON array where an object is needed, and "children" that
  // is not an array. The others break entry rules: the preload flag on text, an empty name, and
  // Object, which serves for lookups and cannot be stored.
  const Case cases[] = {
      {"bad.wav", AssetType::AudioClip, Bytes("RIFF....WAVEjunk"), 0},
      {"bad.png", AssetType::Texture, Bytes("\x89PNG\r\n\x1a\nbroken"), 0},
      {"gif.gif", AssetType::Texture, Bytes("GIF89a"), 0},
      {"bad.json", AssetType::Prefab, Bytes("[1,2]"), 0},
      {"kids.json", AssetType::Prefab, Bytes(R"({"children":{}})"), 0},
      {"text", AssetType::TextAsset, Bytes("x"), AssetBundle::kFlagPreloadAudioData},
      {"", AssetType::TextAsset, Bytes("x"), 0},
      {"any", AssetType::Object, Bytes("x"), 0},
  };
  for (const Case& c : cases) {
    AssetBundleWriter w;
    EXPECT_THROW(w.Add(c.name, c.type, c.data, c.flags), common::Exception) << c.name;
    // A refused Add must leave nothing behind, so the writer is still empty.
    EXPECT_EQ(w.size(), 0u);
  }
  AssetBundleWriter w;
  w.Add("x", AssetType::TextAsset, Bytes("1"));
  // Names are unique in a bundle across kinds; a font cannot share the name of a text asset.
  EXPECT_THROW(w.Add("x", AssetType::Font, Bytes("2")), common::ArgumentException);
}

TEST(AssetBundleTest, EntryDataThatDoesNotDecodeLoadsAsNone) {
  // Built by hand around the writer's checks: a texture entry with bad data.
  AssetBundleWriter w;
  // Stored as text, the bytes are not examined as a picture. Changing byte 16, the type field of
  // the first entry, then makes a texture of them.
  w.Add("logo.png", AssetType::TextAsset, Bytes("\x89PNG\r\n\x1a\n broken"));
  common::Bytes bytes = w.Finish();
  bytes[16] = static_cast<uint8_t>(AssetType::Texture);
  auto bundle = AssetBundle::LoadFromMemory(bytes);
  // Opening succeeds because the table is valid; the picture is decoded only when the asset is
  // loaded.
  ASSERT_NE(bundle, nullptr);
  std::vector<std::string> errors;
  int id = engine::Log::Subscribe(
      [&](const std::string& text, const std::string&, engine::LogType type) {
        if (type == engine::LogType::Error) errors.push_back(text);
      });
  EXPECT_FALSE(bundle->LoadAsset("logo.png", AssetType::Texture));
  // Done before the first ASSERT, which may leave the test at once, so the callback is gone while
  // the vector it refers to still exists.
  engine::Log::Unsubscribe(id);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("logo.png"), std::string::npos);
}

TEST(WavTest, SampleFormats) {
  const std::vector<float> input = {0.0f, 0.5f, -0.5f, 0.9f};
  struct Case {
    // Format 1 is integer PCM and 3 is IEEE float. The tolerance follows the step size: 1 / 128 is
    // about 0.008 for 8 bits, while float data must come back exactly.
    int bits, format;
    bool extensible;
    float tolerance;
  };
  for (const Case& c : {Case{8, 1, false, 0.02f}, Case{16, 1, false, 1e-4f},
                        Case{24, 1, false, 1e-6f}, Case{32, 1, false, 1e-6f}, Case{32, 3, false, 0},
                        Case{64, 3, false, 0}, Case{16, 1, true, 1e-4f}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, format " << c.format);
    engine::WavAudio wav = engine::DecodeWav(Wav(input, 2, 44100, c.bits, c.format, c.extensible));
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.frequency, 44100);
    // Here the vector holds the interleaved values of both channels, so its size equals the
    // input's and not the number of frames.
    ASSERT_EQ(wav.samples.size(), input.size());
    for (size_t i = 0; i < input.size(); ++i) EXPECT_NEAR(wav.samples[i], input[i], c.tolerance);
  }
}

TEST(WavTest, StreamWithoutFinalSizeIsCutAtTheEnd) {
  common::Bytes wav = Wav({0.1f, 0.2f, 0.3f}, 1, 8000, 16);
  // The file ends with three 16-bit samples, 6 bytes, and the 4-byte size of the data chunk lies
  // just before them.
  size_t data_size_at = wav.size() - 6 - 4;
  // The size becomes 0xFFFFFFFF, as in a stream whose length was not known when its header was
  // written. The decoder has to use what is there: 7 bytes with the extra one, hence 3 whole
  // frames.
  std::memset(wav.data() + data_size_at, 0xFF, 4);
  wav.push_back(0x7F);  // half a frame, dropped
  EXPECT_EQ(engine::DecodeWav(wav).samples.size(), 3u);
}

TEST(WavTest, MalformedFilesAreRejected) {
  common::Bytes good = Wav({0.1f, 0.2f}, 1, 8000, 16);
  struct Case {
    const char* name;
    std::function<void(common::Bytes&)> patch;
  };
  // The offsets add up from the parts of the file: 12 bytes of RIFF header, a 12-byte chunk, then
  // 8 bytes of chunk header before the format fields at 32. Channels are at +2, the rate at +4,
  // the block size at +12 and the bits at +14. A block of 3 contradicts mono 16-bit audio, which
  // needs 2, and cutting at 48 leaves the format without any data chunk.
  const Case cases[] = {
      {"not RIFF", [](auto& b) { b[0] = 'X'; }},
      {"12 bits", [](auto& b) { b[12 + 12 + 8 + 14] = 12; }},
      {"no channels", [](auto& b) { b[12 + 12 + 8 + 2] = 0; }},
      {"zero rate", [](auto& b) { std::memset(b.data() + 12 + 12 + 8 + 4, 0, 4); }},
      {"block mismatch", [](auto& b) { b[12 + 12 + 8 + 12] = 3; }},
      {"chunk past the end", [](auto& b) { b[12 + 4] = 0xF0; }},
      {"no data", [](auto& b) { b.resize(12 + 12 + 8 + 16); }},
  };
  for (const Case& c : cases) {
    // Each patch works on its own copy, so the damage of one case does not reach the next.
    common::Bytes bad = good;
    c.patch(bad);
    EXPECT_THROW(engine::DecodeWav(bad), common::InvalidDataException) << c.name;
  }
}

TEST(ImagePixelsTest, HostileHeadersAreRejectedBeforeAllocating) {
  common::Bytes png = Png(2, 2, false);
  // IHDR width at offset 16, big-endian: claim 1,000,000 pixels wide.
  png[16] = 0x00;
  // Together the four bytes read 0x000F4240: 15 * 65536 + 66 * 256 + 64 = 1,000,000.
  png[17] = 0x0F;
  png[18] = 0x42;
  png[19] = 0x40;
  EXPECT_THROW(engine::ImagePixels::Decode(png), common::InvalidDataException);
  common::Bytes jpeg = Jpeg(8, 8);
  // A third of the file keeps the correct start of a JPEG but loses its end, and the decoder must
  // refuse it instead of returning a partial picture.
  jpeg.resize(jpeg.size() / 3);
  EXPECT_THROW(engine::ImagePixels::Decode(jpeg), common::InvalidDataException);
  EXPECT_THROW(engine::ImagePixels::Decode(common::Bytes{0xFF, 0xD8, 0xFF}),
               common::InvalidDataException);
}

}  // namespace
}  // namespace store_test

}  // namespace roomshell
