// roomshell-fuzz-seeds OUT_DIR: writes a small seed corpus for every fuzz
// target to OUT_DIR/<target>/, made with the project's own writers (pack
// and package writer, signer, framer, typed-data serializer, byte buffer,
// JSON writer, bundle writer, WAV maker, voice codec, preference store,
// the application's built-in UI packages). Seeds that depend on this build's keys (signed
// envelopes, encrypted packages) are only valid for the build that made them, which is why
// scripts/fuzz makes them afresh for its build.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <cmath>

#include "app/builtin_ui_packages.h"
#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/json.h"
#include "engine/asset_bundle.h"
#include "engine/preferences.h"
#include "engine/texture.h"
#include "fuzz/fuzz_support.h"
#include "net/byte_array.h"
#include "net/io_handler.h"
#include "net/packet.h"
#include "net/system_controller.h"
#include "net/t_array.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "platform/voice_codec.h"
#include "resources/asset_config.h"
#include "resources/asset_config_file.h"
#include "tests/support/media_fixture.h"
#include "tests/support/net_test_support.h"
#include "tests/support/release_fixture.h"
#include "tools/release/package_writer.h"
#include "ui/builtin_resources.h"

namespace roomshell {

namespace {

using nimbra::client::ByteArray;
using nimbra::client::TArray;
using nimbra::client::TDataSerializer;
using nimbra::client::TObject;

// Copies the characters byte for byte with no terminator added, so the text "x" becomes a one-byte
// array.
common::Bytes Text(std::string_view text) {
  const auto bytes = common::AsBytes(text);
  return common::Bytes(bytes.begin(), bytes.end());
}

// Both Put overloads end in the byte version, which makes the target's folder on demand, so a new
// target needs no setup. A seed stored again under the same target and name takes the place of the
// earlier one, so names must be unique within a target.
class Corpus {
 public:
  explicit Corpus(std::filesystem::path root) : root_(std::move(root)) {}

  void Put(const std::string& target, const std::string& name, const common::Bytes& bytes) {
    const std::filesystem::path dir = root_ / target;
    std::filesystem::create_directories(dir);
    common::AtomicReplace(dir / name, common::AsText(bytes));
  }
  void Put(const std::string& target, const std::string& name, const std::string& text) {
    Put(target, name, Text(text));
  }

 private:
  std::filesystem::path root_;
};

// A braced byte at a call site becomes an array of its own: {0x00} is one zero byte and not an
// empty array. The seeds use this to put selector bytes in front of a payload.
common::Bytes Cat(std::initializer_list<common::Bytes> parts) {
  common::Bytes out;
  for (const common::Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A module pack as the release tool lays it out: resources by name, an
// asset configuration, and the nested Lua pack.
common::Bytes ModulePack() {
  const common::Bytes config = nimbra::host::AssetConfigFile::Write(
      {{"click", "base/base_script/sound/click", "base/base_script/bundles/sound.bundle"},
       {"bg", "base/base_script/ui/bg", "base/base_script/bundles/ui.bundle"}});
  // The inner pack has to be finished first, because it goes into the outer pack as the plain
  // bytes of one entry. The name "lua_pack" matters: the pack targets index an entry of that name
  // as a pack in its own right.
  const common::Bytes lua =
      release::WritePack({{"Main.lua", Text("function Main() print('hi') end\n")},
                          {"game/room.lua", Text("return {id = 1}\n")}});
  return release::WritePack({{"base/base_script/asset_config.bytes", config},
                             {"base/base_script/bundles/sound.bundle", Text("bundle")},
                             {"base/base_script/ui/bg.txt", Text("background")},
                             {"lua_pack", lua}});
}

// The values are picked for their type: 0x7f is the largest signed byte, 1 << 40 does not fit in
// 32 bits, and 1.25 and -0.5 are exact in binary. The same inner object is placed both in the list
// and under "room".
std::shared_ptr<TObject> SampleObject() {
  auto inner = TObject::newInstance();
  inner->putUtfString("name", "table 7");
  inner->putShort("seats", 4);
  auto list = TArray::newInstance();
  list->addInt(1);
  list->addString("two");
  list->addDouble(3.5);
  list->addNull();
  list->addTObject(inner);
  auto o = TObject::newInstance();
  o->putBool("ok", true);
  o->putByte("b", 0x7f);
  o->putShort("s", -2);
  o->putInt("i", 123456);
  o->putLong("l", int64_t{1} << 40);
  o->putFloat("f", 1.25f);
  o->putDouble("d", -0.5);
  o->putString("text", "你好");
  o->putByteArray("raw", common::Bytes{0, 1, 2, 255});
  o->putNull("nothing");
  o->putTArray("list", list);
  o->putTObject("room", inner);
  return o;
}

// Holds the whole sample object, so a decoder has to go down through array, object, list and inner
// object. It also puts bool, long, float and array elements in an array, which the sample object's
// own list lacks.
std::shared_ptr<TArray> SampleArray() {
  auto a = TArray::newInstance();
  a->addBool(false);
  a->addLong(-7);
  a->addFloat(2.0f);
  a->addTObject(SampleObject());
  auto nested = TArray::newInstance();
  nested->addString("x");
  a->addTArray(nested);
  return a;
}

// The parameters may be null, as they are for the ping frame.
nimbra::client::Packet MakePacket(uint8_t action, std::shared_ptr<TObject> params) {
  nimbra::client::Packet p;
  p.actionID = action;
  p.parameters = std::move(params);
  return p;
}

// Returns frames * channels samples, interleaved frame by frame, with a peak of 0.6 so that
// nothing reaches full scale. For 100 frames of two channels that is 200 samples.
std::vector<float> Tone(int frames, int channels, double hz, int rate) {
  std::vector<float> samples;
  for (int i = 0; i < frames; ++i) {
    for (int ch = 0; ch < channels; ++ch) {
      // The channel number is added as a phase in radians, so channels differ: in frame 0 channel
      // 0 is 0 and channel 1 is 0.6 * sin(1), about 0.505. The product is already a double when it
      // is divided by the rate, so no fraction is lost.
      samples.push_back(static_cast<float>(0.6 * std::sin(2 * M_PI * hz * i / rate + ch)));
    }
  }
  return samples;
}

// The media formats, each made by the writer the project uses for it.
void WriteMedia(Corpus& c) {
  // WAV files in every sample format the reader takes.
  c.Put("wav", "gen-pcm16-mono.wav", store_test::Wav(Tone(200, 1, 440, 8000), 1, 8000, 16));
  // Channel count and rate are passed twice, once to make the samples and once to the WAV maker.
  // Change both together, or the file will describe other audio than it holds.
  c.Put("wav", "gen-pcm8-stereo.wav", store_test::Wav(Tone(100, 2, 220, 22050), 2, 22050, 8));
  c.Put("wav", "gen-pcm24.wav", store_test::Wav(Tone(100, 1, 330, 44100), 1, 44100, 24));
  c.Put("wav", "gen-pcm32-ext.wav",
        store_test::Wav(Tone(50, 3, 110, 48000), 3, 48000, 32, 1, true));
  c.Put("wav", "gen-float32.wav", store_test::Wav(Tone(80, 1, 440, 16000), 1, 16000, 32, 3));
  c.Put("wav", "gen-float64.wav", store_test::Wav(Tone(40, 2, 440, 16000), 2, 16000, 64, 3));

  // An asset bundle with one entry of every kind.
  engine::AssetBundleWriter bundle;
  bundle.Add("click.wav", engine::AssetType::AudioClip,
             store_test::Wav(Tone(120, 1, 880, 8000), 1, 8000, 16),
             engine::AssetBundle::kFlagPreloadAudioData);
  // Added without the preload flag that the click clip carries, so the bundle has a clip of each
  // sort.
  bundle.Add("music.wav", engine::AssetType::AudioClip,
             store_test::Wav(Tone(60, 2, 220, 8000), 2, 8000, 16));
  bundle.Add("bg.png", engine::AssetType::Texture, store_test::Png(6, 4, true));
  bundle.Add("card.jpg", engine::AssetType::Texture, store_test::Jpeg(8, 8));
  bundle.Add("rules.txt", engine::AssetType::TextAsset, Text("规则\n"));
  bundle.Add("Card.prefab", engine::AssetType::Prefab,
             Text(R"({"name":"Card","children":[{"name":"Face","components":[]}]})"));
  // The entry type comes from the argument and not from the content, so plain text can stand under
  // Font.
  bundle.Add("font.ttf", engine::AssetType::Font, Text("not really a font"));
  c.Put("asset_bundle", "gen-bundle.bundle", bundle.Finish());
  engine::AssetBundleWriter empty;
  c.Put("asset_bundle", "gen-empty.bundle", empty.Finish());

  // Voice messages: the wire form (raw DEFLATE, first byte odd) and the PCM
  // framing inside it (first byte even).
  const common::Bytes pcm = voice_codec::EncodeSamples(Tone(800, 1, 300, 8000));
  // The leading 0x01 is odd and selects the compressed form; the two seeds after it start with
  // 0x00, which is even, and carry the PCM bytes directly.
  c.Put("voice_data", "gen-message.bin", Cat({{0x01}, voice_codec::RawDeflate(pcm)}));
  c.Put("voice_data", "gen-pcm.bin", Cat({{0x00}, pcm}));
  // One byte follows the last encoded sample, so the data ends in something EncodeSamples did not
  // write.
  c.Put("voice_data", "gen-pcm-odd.bin", Cat({{0x00}, pcm, {0x7f}}));
}

// The hand-written inputs: device profiles, UI packages, the preference file.
void WriteSettings(Corpus& c) {
  common::Json profile = common::Json::OrderedObject();
  profile.Set("platform", "Android")
      .Set("battery", 64.5)
      .Set("room_id", "778812")
      .Set("installed_version_code", 7)
      .Set("clipboard", "复制")
      .Set("wechat", common::Json::OrderedObject()
                         .Set("result", "code")
                         .Set("code", "c0de")
                         .Set("delay", 0.25))
      .Set("share", common::Json::OrderedObject().Set("completes", false))
      .Set("screen", common::Json::OrderedObject()
                         .Set("width", 1080)
                         .Set("height", 1920)
                         .Set("orientation", "portrait"))
      .Set("raises", common::Json::Array().Push("__getBattery"))
      .Set("permissions",
           common::Json::OrderedObject().Set("android.permission.ACCESS_FINE_LOCATION", false));
  c.Put("device_profile", "gen-profile.json", profile.Write());
  c.Put("device_profile", "gen-empty.json", std::string("{}"));

  // Has to run before the lookups below, which search by name. A name that is not found is skipped
  // without an error and simply gives no seed.
  RegisterBuiltinUiPackages();
  for (const char* name :
       {"base/embed/ui/Hotupdate_fui.bytes", "base/embed/ui/DebugLog_fui.bytes"}) {
    if (auto bytes = ui::BuiltinResources::Find(name)) {
      // Only the last part of the path is kept, since Put creates the target folder but no folders
      // below it: "base/embed/ui/DebugLog_fui.bytes" is stored as "DebugLog_fui.bytes".
      c.Put("ui_package", std::filesystem::path(name).filename().string(), std::string(*bytes));
    }
  }

  // The store works on a file path, so this seed takes a detour through a temporary file. The
  // process id in its name keeps generators running side by side apart.
  const std::filesystem::path scratch =
      std::filesystem::temp_directory_path() /
      ("roomshell-fuzz-seeds-" + std::to_string(::getpid()) + ".txt");
  {
    // The enclosing block ends the store's life before the file is read and removed, so the store
    // cannot touch the file afterwards.
    engine::PreferenceStore store(scratch);
    store.SetInt("music", 80);
    store.SetInt("sound", -3);
    store.SetString("name", "玩家\tone\nline\\");
    store.SetString("", "");
    store.Save();
  }
  c.Put("preferences", "gen-preferences.txt", common::ReadFile(scratch));
  std::filesystem::remove(scratch);
}

// Signed envelopes (this build's fuzz key) whose payloads each break one
// rule behind the signature, so the fuzzer starts past the check instead of
// having to forge it.
void WriteSignedEnvelopes(Corpus& c) {
  auto put = [&c](const std::string& name, const common::Json& payload) {
    c.Put("release_envelope", "gen-" + name + ".signed",
          fuzz::Signer().Envelope(common::AsBytes(payload.Write())));
  };
  put("valid", secure_test::ValidPayload());
  // Starts from a new valid payload on each call, so one seed's change does not carry over into
  // the next and a refusal can be traced to a single field.
  auto with = [](const std::string& key, common::Json value) {
    common::Json p = secure_test::ValidPayload();
    p.Set(key, std::move(value));
    return p;
  };
  // The envelope target asks the parser for "Android", so a correctly signed manifest for another
  // platform reaches the platform check.
  put("platform", with("platform", "iOS"));
  // One below the smallest sequence a parsed manifest may have, which is 1.
  put("sequence-zero", with("sequence", 0));
  put("sequence-text", with("sequence", "5"));
  put("channel-http", with("channel_url", "http://cdn.example.com/game"));
  put("init-array", with("init", common::Json::Array()));
  put("no-modules", with("modules", common::Json::Array()));
  // Begins as a valid entry, so that the URL alone is wrong: it climbs out of its folder and does
  // not start with "Android/".
  common::Json unsafe = secure_test::ModuleEntry("base/base_script");
  unsafe.Set("url", "../escape.enc");
  put("module-url", with("modules", common::Json::Array().Push(unsafe)));
  // Modules are looked up by path, while the order list must have as many items as there are
  // modules, so a repeated path cannot be represented.
  put("module-twice", with("modules", common::Json::Array()
                                          .Push(secure_test::ModuleEntry("base/base_script"))
                                          .Push(secure_test::ModuleEntry("base/base_script"))));
  put("format", with("format", 2));
}

void Write(Corpus& c) {
  using nimbra::client::IOHandler;
  using nimbra::client::SystemController;
  const TDataSerializer& s = TDataSerializer::me();

  // JSON value model.
  common::Json doc = common::Json::OrderedObject();
  doc.Set("n", 1)
      .Set("big", int64_t{1} << 40)
      .Set("x", 2.5)
      .Set("t", "a\"\\\n\u00e9")
      .Set("list", common::Json::Array().Push(true).Push(common::Json()).Push(-3));
  c.Put("json", "gen-object.json", doc.Write());

  // Module pack, pack index windows, encrypted package.
  const common::Bytes pack = ModulePack();
  c.Put("module_pack", "gen-module.pack", pack);
  c.Put("pack_index", "gen-whole.bin", Cat({{0x00, 0xff}, pack}));
  c.Put("pack_index", "gen-window.bin", Cat({{0x04, 0x00}, common::Bytes(4, 0x20), pack}));
  const common::Bytes package = release::EncryptPackage(pack, fuzz::ClientContentKeys());
  c.Put("decrypt", "gen-package-tagged.bin", Cat({{0x01}, package}));
  c.Put("decrypt", "gen-package.bin", Cat({{0x00}, package}));

  // Asset configuration.
  c.Put("asset_config", "gen-config.bytes",
        nimbra::host::AssetConfigFile::Write(
            {{"a", "base/base_script/a", "base/base_script/bundles/x.bundle"},
             {"b", "base/base_script/b", "base/base_script/bundles/y.bundle"}}));

  // Manifest payload and its envelope.
  const std::string payload_text = secure_test::ValidPayload().Write();
  c.Put("release_payload", "gen-payload.json", payload_text);
  c.Put("release_envelope", "gen-envelope.signed",
        fuzz::Signer().Envelope(common::AsBytes(payload_text)));

  // Typed documents.
  c.Put("tdata_binary", "gen-object.bin", s.object2Binary(*SampleObject()).bytes());
  c.Put("tdata_binary", "gen-array.bin", s.array2Binary(*SampleArray()).bytes());
  c.Put("tdata_json", "gen-object.json", s.object2json(*SampleObject()));
  c.Put("tdata_json", "gen-array.json", s.array2json(*SampleArray()));

  // A stream of frames: a ping, a response, an event and a compressed one.
  auto response = TObject::newInstance();
  response->putInt(SystemController::REQUEST_GID, 1);
  response->putInt(SystemController::REQUEST_RESULT, 0);
  response->putTObject(SystemController::REQUEST_PARM, SampleObject());
  auto event = TObject::newInstance();
  event->putUtfString(SystemController::REQUEST_CMD, "chat");
  event->putTObject(SystemController::REQUEST_PARM, SampleObject());
  const common::Bytes stream = Cat(
      {IOHandler::encodeFrame(MakePacket(SystemController::ACTION_PINGPONG, nullptr), 100),
       IOHandler::encodeFrame(MakePacket(SystemController::ACTION_REQUST_CMD, response), 1 << 20),
       IOHandler::encodeFrame(MakePacket(SystemController::ACTION_EVENT_CMD, event), 1 << 20),
       IOHandler::encodeFrame(MakePacket(SystemController::ACTION_EVENT_CMD, event), 0)});
  c.Put("frame_reader", "gen-stream.bin", Cat({{0x00}, stream}));
  c.Put("frame_reader", "gen-stream-cut.bin", Cat({{0x35}, stream}));

  // Amplifications: a 69 KB compressed frame that inflates to 61 million
  // NULL values, documents of 4 MB of NULL values and a JSON text of 4 MB
  // of zeros (millions of values, hundreds of MB once decoded without a
  // bound). The targets' input and memory limits (scripts/fuzz) are set so
  // that inputs like these fail them unless decoding is bounded by what
  // arrived.
  c.Put("frame_reader", "gen-null-bomb.bin",
        Cat({{0x00}, nimbra::client::testing::NullBombFrame(1862)}));
  ByteArray nulls;
  nulls.writeByte(0x0A);  // an array of arrays of NULL values
  nulls.writeShort(128);
  for (int i = 0; i < 128; ++i) {
    nulls.writeByte(0x0A);
    nulls.writeShort(32767);
    nulls.writeBytes(common::Bytes(32767, 0x00));
  }
  const common::Bytes array_doc = nulls.bytes();
  c.Put("tdata_binary", "gen-null-array.bin", array_doc);
  // The same values in an object: one key, then the array's bytes.
  ByteArray object;
  object.writeByte(0x0B);
  object.writeShort(1);
  object.writeString("n");
  object.writeBytes(array_doc);
  c.Put("tdata_binary", "gen-null-object.bin", object.bytes());
  std::string zeros = "[0";
  for (int i = 1; i < 2'000'000; ++i) zeros += ",0";
  zeros += "]";
  c.Put("tdata_json", "gen-zeros-array.json", zeros);
  c.Put("tdata_json", "gen-zeros-object.json", "{\"n\":" + zeros + "}");

  WriteMedia(c);
  WriteSettings(c);
  WriteSignedEnvelopes(c);
}

}  // namespace

}  // namespace roomshell

// Returns 2 for wrong usage and 0 once every writer has run. Exceptions are not caught here, so a
// writer that throws ends the program and leaves the seeds written so far in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  roomshell::Corpus corpus(argv[1]);
  Write(corpus);
  return 0;
}
