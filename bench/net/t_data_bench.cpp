// Typed data: binary and JSON encode/decode of a typical request message
// (about 1 KB in binary), of a 1 MB array of records and of single objects
// with 1k, 8k and 32k keys (where the key index, not the parsing, decides),
// so the two forms are compared on the same content in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "net/t_array.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"

namespace nimbra::client {
namespace {

std::shared_ptr<TObject> Player(int i) {
  auto p = TObject::newInstance();
  p->putInt("uid", 100000 + i);
  p->putString("nick", "player_" + std::to_string(i));
  p->putShort("seat", static_cast<int16_t>(i % 4));
  p->putBool("ready", i % 2 == 0);
  p->putLong("coins", int64_t{1} << 33 | i);
  p->putDouble("lat", 31.2304 + i * 0.001);
  return p;
}

// A room-state response as a game server sends it: command, request id,
// result and a parameter object with the table and its players.
std::shared_ptr<TObject> RoomStateMessage() {
  auto params = TObject::newInstance();
  params->putInt("room_id", 882301);
  params->putString("rule", "4 players, 8 rounds, dealer rotates, double on win");
  params->putByte("round", 3);
  params->putFloat("rate", 1.5f);
  auto players = TArray::newInstance();
  for (int i = 0; i < 4; ++i) players->addTObject(Player(i));
  params->putTArray("players", players);
  auto hand = TArray::newInstance();
  for (int i = 0; i < 40; ++i) hand->addByte(static_cast<uint8_t>(i * 3));
  params->putTArray("hand", hand);
  params->putByteArray("seed", common::Bytes(64, 0x5A));
  params->putString("notice", std::string(300, 'n'));
  auto request = TObject::newInstance();
  request->putString("$c", "room.state");
  request->putInt("$gi", 42);
  request->putShort("$r", 0);
  request->putTObject("$p", params);
  auto packet = TObject::newInstance();
  packet->putByte("a", 1);
  packet->putTObject("p", request);
  return packet;
}

std::shared_ptr<TArray> BigArray() {
  auto arr = TArray::newInstance();
  // 11,500 records of ~90 bytes: about 1 MB in binary.
  for (int i = 0; i < 11500; ++i) arr->addTObject(Player(i));
  return arr;
}

void Report(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

// One object with `keys` integer entries named "key_<n>".
std::shared_ptr<TObject> WideObject(int keys) {
  auto obj = TObject::newInstance();
  for (int i = 0; i < keys; ++i) obj->putInt(std::string("key_").append(std::to_string(i)), i);
  return obj;
}

void BM_WideBinaryDecode(benchmark::State& state) {
  ByteArray in = WideObject(static_cast<int>(state.range(0)))->toBinary();
  for (auto _ : state) benchmark::DoNotOptimize(TObject::newFromBinaryData(in));
  Report(state, in.bytes().size());
}

void BM_WideJsonDecode(benchmark::State& state) {
  const std::string in = WideObject(static_cast<int>(state.range(0)))->toJson();
  for (auto _ : state) benchmark::DoNotOptimize(TObject::newFromJson(in));
  Report(state, in.size());
}

// The two documents, each with its own factories.
struct MessageDoc {
  static std::shared_ptr<ITObject> Make() { return RoomStateMessage(); }
  static auto FromBinary(ByteArray& in) { return TObject::newFromBinaryData(in); }
  static auto FromJson(std::string_view text) { return TObject::newFromJson(text); }
};
struct ArrayDoc {
  static std::shared_ptr<ITArray> Make() { return BigArray(); }
  static auto FromBinary(ByteArray& in) { return TArray::newFromBinaryData(in); }
  static auto FromJson(std::string_view text) { return TArray::newFromJson(text); }
};

template <typename Doc>
void BM_BinaryEncode(benchmark::State& state) {
  const auto doc = Doc::Make();
  for (auto _ : state) benchmark::DoNotOptimize(doc->toBinary());
  Report(state, doc->toBinary().bytes().size());
}

template <typename Doc>
void BM_BinaryDecode(benchmark::State& state) {
  ByteArray in = Doc::Make()->toBinary();
  for (auto _ : state) benchmark::DoNotOptimize(Doc::FromBinary(in));
  Report(state, in.bytes().size());
}

template <typename Doc>
void BM_JsonEncode(benchmark::State& state) {
  const auto doc = Doc::Make();
  for (auto _ : state) benchmark::DoNotOptimize(doc->toJson());
  Report(state, doc->toJson().size());
}

template <typename Doc>
void BM_JsonDecode(benchmark::State& state) {
  const std::string in = Doc::Make()->toJson();
  for (auto _ : state) benchmark::DoNotOptimize(Doc::FromJson(in));
  Report(state, in.size());
}

BENCHMARK_TEMPLATE(BM_BinaryEncode, MessageDoc);
BENCHMARK_TEMPLATE(BM_BinaryDecode, MessageDoc);
BENCHMARK_TEMPLATE(BM_JsonEncode, MessageDoc);
BENCHMARK_TEMPLATE(BM_JsonDecode, MessageDoc);
BENCHMARK_TEMPLATE(BM_BinaryEncode, ArrayDoc)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_BinaryDecode, ArrayDoc)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_JsonEncode, ArrayDoc)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_JsonDecode, ArrayDoc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WideBinaryDecode)->Arg(1000)->Arg(8000)->Arg(32000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WideJsonDecode)->Arg(1000)->Arg(8000)->Arg(32000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nimbra::client

BENCHMARK_MAIN();
