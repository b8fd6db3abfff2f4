// Typed data: binary and JSON encode/decode of a typical request message
// (about 1 KB in binary) and of a 1 MB array of records, so the two forms
// are compared on the same content in the same run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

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
std::shared_ptr<TObject> Message() {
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

void Report(benchmark::State& state, int64_t bytes) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_MessageBinaryEncode(benchmark::State& state) {
  const auto msg = Message();
  int64_t size = 0;
  for (auto _ : state) {
    ByteArray out = TDataSerializer::me().object2Binary(*msg);
    size = out.length();
    benchmark::DoNotOptimize(out);
  }
  Report(state, size);
}

void BM_MessageBinaryDecode(benchmark::State& state) {
  ByteArray in = Message()->toBinary();
  for (auto _ : state) benchmark::DoNotOptimize(TDataSerializer::me().binary2Object(in));
  Report(state, in.length());
}

void BM_MessageJsonEncode(benchmark::State& state) {
  const auto msg = Message();
  int64_t size = 0;
  for (auto _ : state) {
    std::string out = TDataSerializer::me().object2json(*msg);
    size = static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out);
  }
  Report(state, size);
}

void BM_MessageJsonDecode(benchmark::State& state) {
  const std::string in = Message()->toJson();
  for (auto _ : state) benchmark::DoNotOptimize(TDataSerializer::me().json2object(in));
  Report(state, static_cast<int64_t>(in.size()));
}

void BM_ArrayBinaryEncode(benchmark::State& state) {
  const auto arr = BigArray();
  int64_t size = 0;
  for (auto _ : state) {
    ByteArray out = TDataSerializer::me().array2Binary(*arr);
    size = out.length();
    benchmark::DoNotOptimize(out);
  }
  Report(state, size);
}

void BM_ArrayBinaryDecode(benchmark::State& state) {
  ByteArray in = BigArray()->toBinary();
  for (auto _ : state) benchmark::DoNotOptimize(TDataSerializer::me().binary2Array(in));
  Report(state, in.length());
}

void BM_ArrayJsonEncode(benchmark::State& state) {
  const auto arr = BigArray();
  int64_t size = 0;
  for (auto _ : state) {
    std::string out = TDataSerializer::me().array2json(*arr);
    size = static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out);
  }
  Report(state, size);
}

void BM_ArrayJsonDecode(benchmark::State& state) {
  const std::string in = BigArray()->toJson();
  for (auto _ : state) benchmark::DoNotOptimize(TDataSerializer::me().json2array(in));
  Report(state, static_cast<int64_t>(in.size()));
}

BENCHMARK(BM_MessageBinaryEncode);
BENCHMARK(BM_MessageBinaryDecode);
BENCHMARK(BM_MessageJsonEncode);
BENCHMARK(BM_MessageJsonDecode);
BENCHMARK(BM_ArrayBinaryEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrayBinaryDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrayJsonEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ArrayJsonDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbra::client

BENCHMARK_MAIN();
