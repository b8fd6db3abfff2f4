// roomshell-fuzz-seeds OUT_DIR: writes a small seed corpus for every fuzz
// target to OUT_DIR/<target>/, made with the project's own writers (pack
// and package writer, signer, framer, typed-data serializer, byte buffer,
// JSON writer). Seeds that depend on this build's keys (signed envelopes,
// encrypted packages) are only valid for the build that made them, which is
// why scripts/fuzz makes them afresh for its build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/json.h"
#include "fuzz/fuzz_support.h"
#include "net/byte_array.h"
#include "net/io_handler.h"
#include "net/packet.h"
#include "net/system_controller.h"
#include "net/t_array.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "resources/asset_config.h"
#include "resources/asset_config_file.h"
#include "tests/secure/release_fixture.h"
#include "tools/release/package_writer.h"

namespace {

using nimbra::client::ByteArray;
using nimbra::client::TArray;
using nimbra::client::TDataSerializer;
using nimbra::client::TObject;

common::Bytes Text(std::string_view text) {
  const auto bytes = common::AsBytes(text);
  return common::Bytes(bytes.begin(), bytes.end());
}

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
  const common::Bytes lua = release::WritePack(
      {{"Main.lua", Text("function Main() print('hi') end\n")},
       {"game/room.lua", Text("return {id = 1}\n")}});
  return release::WritePack({{"base/base_script/asset_config.bytes", config},
                             {"base/base_script/bundles/sound.bundle", Text("bundle")},
                             {"base/base_script/ui/bg.txt", Text("background")},
                             {"lua_pack", lua}});
}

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

nimbra::client::Packet MakePacket(uint8_t action, std::shared_ptr<TObject> params) {
  nimbra::client::Packet p;
  p.actionID = action;
  p.parameters = std::move(params);
  return p;
}

void Write(Corpus& c) {
  using nimbra::client::IOHandler;
  using nimbra::client::SystemController;
  const TDataSerializer& s = TDataSerializer::me();

  // JSON value model.
  common::Json doc = common::Json::OrderedObject();
  doc.Set("n", 1).Set("big", int64_t{1} << 40).Set("x", 2.5).Set("t", "a\"\\\n\u00e9")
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
  const common::Bytes stream =
      Cat({IOHandler::encodeFrame(MakePacket(SystemController::ACTION_PINGPONG, nullptr), 100),
           IOHandler::encodeFrame(MakePacket(SystemController::ACTION_REQUST_CMD, response), 1 << 20),
           IOHandler::encodeFrame(MakePacket(SystemController::ACTION_EVENT_CMD, event), 1 << 20),
           IOHandler::encodeFrame(MakePacket(SystemController::ACTION_EVENT_CMD, event), 0)});
  c.Put("frame_reader", "gen-stream.bin", Cat({{0x00}, stream}));
  c.Put("frame_reader", "gen-stream-cut.bin", Cat({{0x35}, stream}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  Corpus corpus(argv[1]);
  Write(corpus);
  return 0;
}
