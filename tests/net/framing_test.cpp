// Frame reassembly and frame building, on hand-built byte streams.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "common/errors.h"
#include "net/byte_array.h"
#include "net/io_handler.h"
#include "net/net_manager.h"
#include "net/t_data_serializer.h"
#include "net/t_object.h"
#include "tests/support/net_test_support.h"

namespace nimbra::client {
namespace {

using common::Bytes;

class Recorder : public IPacketHandler {
 public:
  void handlePacket(Packet& packet) override {
    if (failNext) {
      failNext = false;
      throw common::InvalidDataException("handler refused");
    }
    packets.push_back(packet);
  }
  std::deque<Packet> packets;
  bool failNext = false;
};

// A frame is one flag byte, the payload length as four big-endian bytes, then the payload. The
// length leaves out the 5 header bytes: 300 bytes of payload give 00 00 01 2C.
Bytes Frame(uint8_t flags, const Bytes& payload) {
  Bytes out;
  out.reserve(5 + payload.size());
  out.push_back(flags);
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(payload.size() >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The payload document {"a": action, "p": {"text": text}}.
Bytes Payload(uint8_t action, const std::string& text) {
  TObject doc;
  doc.putByte("a", action);
  auto p = std::make_shared<TObject>();
  p->putString("text", text);
  doc.putTObject("p", p);
  return TDataSerializer::me().object2Binary(doc).bytes();
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string TextOf(const Packet& p) { return p.parameters->getString("text").value_or("?"); }

class FramingTest : public ::testing::Test {
 protected:
  // Cuts the bytes into pieces of at most chunk bytes and makes one onDataRead call for each, with
  // the remainder in the last. chunk must not be 0, or the loop would not advance; 1 << 20 puts a
  // whole test stream into one call.
  void Feed(const Bytes& bytes, size_t chunk) {
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      ByteArray piece(
          Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + chunk, bytes.size()))));
      handler.onDataRead(piece);
    }
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const Packet& p : recorder.packets) out.push_back(TextOf(p));
    return out;
  }

  testing::LogCapture log;
  Recorder recorder;
  IOHandler handler{nullptr, &recorder};
};

TEST_F(FramingTest, ReassemblesAStreamSplitIntoChunksOfEverySize) {
  // 300 characters push the payload past 255 bytes, so two of the length bytes are non-zero. One
  // handler serves all chunk sizes, so bytes or state left over from one size would spoil the
  // next.
  std::string longText(300, 'x');
  const Bytes stream = Concat({Frame(0x00, Payload(1, "first")), Frame(0x00, Payload(2, longText)),
                               Frame(0x00, Payload(1, "third"))});
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE("chunk size " + std::to_string(chunk));
    recorder.packets.clear();
    Feed(stream, chunk);
    ASSERT_EQ(Texts(), (std::vector<std::string>{"first", longText, "third"}));
    EXPECT_EQ(recorder.packets[1].actionID, 2);
    EXPECT_EQ(handler.readState(), PacketReadState::WAIT_NEW_PACKET);
  }
}

TEST_F(FramingTest, TwoFramesInOneChunkAreDispatchedInOrder) {
  Feed(Concat({Frame(0x00, Payload(1, "a")), Frame(0x00, Payload(1, "b"))}), 1 << 20);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(FramingTest, LengthFieldSplitTwoAndTwo) {
  const Bytes frame = Frame(0x00, Payload(1, "split"));
  Feed(Bytes(frame.begin(), frame.begin() + 3), 1 << 20);  // flag + 2 length bytes
  // The 28-byte payload has the length 00 00 00 1C. The first half holds only zeros, so the frame
  // reads correctly only if the second half is joined to it and not taken as a new length.
  EXPECT_EQ(handler.readState(), PacketReadState::WAIT_DATA_SIZE_FRAGMENT);
  Feed(Bytes(frame.begin() + 3, frame.end()), 1 << 20);
  EXPECT_EQ(Texts(), std::vector<std::string>{"split"});
}

TEST_F(FramingTest, AnyNonZeroFlagMeansCompressed) {
  ByteArray compressed(Payload(1, "packed"));
  compressed.compress();
  // encodeFrame marks compression with 0x01; 0x05 checks that the reader compares with zero and
  // not with that value.
  Feed(Frame(0x05, compressed.bytes()), 1 << 20);
  EXPECT_EQ(Texts(), std::vector<std::string>{"packed"});
}

// In each case the length is right and only the content is bad, so the reader still knows where
// the next frame starts. It logs one error, drops the frame and goes on to deliver "after".
TEST_F(FramingTest, UndecodableFramesAreLoggedAndSkipped) {
  TObject noAction;
  noAction.putString("x", "y");
  TObject shortAction;
  shortAction.putShort("a", 1);
  // Nested far beyond the serializer's depth bound.
  Bytes deep;
  // Adds 5,000 levels of 6 bytes, 30,001 bytes with the last one. That is far below the frame
  // limit, so it is the depth that is refused.
  for (int i = 0; i < 5000; ++i) {
    const Bytes level{0x0B, 0x00, 0x01, 0x00, 0x01, 'k'};
    deep.insert(deep.end(), level.begin(), level.end());
  }
  deep.push_back(0x00);
  struct Case {
    const char* name;
    Bytes frame;
    const char* logged;
  } cases[] = {
      {"flagged compressed, not zlib", Frame(0x01, Payload(1, "plain")), "Error handling data "},
      {"not a document", Frame(0x00, Bytes{0x0A, 0x00, 0x00}), "Error handling data "},
      {"empty payload", Frame(0x00, {}), "Error handling data "},
      {"no action id", Frame(0x00, TDataSerializer::me().object2Binary(noAction).bytes()),
       "Request rejected: No Action ID in request!"},
      {"action id not a byte",
       Frame(0x00, TDataSerializer::me().object2Binary(shortAction).bytes()),
       "Error handling data "},
      {"truncated document", Frame(0x00, Bytes{0x0B, 0x00, 0x05, 0x00}), "Error handling data "},
      {"nested too deep", Frame(0x00, deep), "Error handling data "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      recorder.packets.clear();
      // The capture keeps lines from earlier rounds, so the check is on the increase.
      const int before = log.count(LoggerLevel::ERROR, c.logged);
      Feed(Concat({Frame(0x00, Payload(1, "before")), c.frame, Frame(0x00, Payload(1, "after"))}),
           chunk);
      EXPECT_EQ(Texts(), (std::vector<std::string>{"before", "after"})) << "chunk " << chunk;
      EXPECT_EQ(log.count(LoggerLevel::ERROR, c.logged), before + 1);
    }
  }
}

TEST_F(FramingTest, AHandlerFailureSkipsOnlyItsFrame) {
  recorder.failNext = true;
  Feed(Concat({Frame(0x00, Payload(1, "refused")), Frame(0x00, Payload(1, "next"))}), 1 << 20);
  EXPECT_EQ(Texts(), std::vector<std::string>{"next"});
  EXPECT_TRUE(log.contains(LoggerLevel::ERROR, "Error handling data handler refused"));
}

// A frame of exactly the limit is read; a longer or negative announced
// length is refused as soon as its length field is complete, whole or split,
// so the payload behind it is never taken in.
TEST_F(FramingTest, LengthsBeyondTheLimitAreRefusedOnTheLengthAlone) {
  Bytes atLimit = Payload(1, "");
  // The document around an empty text is 23 bytes, so 64 - 23 = 41 characters bring the payload to
  // exactly 64.
  atLimit = Payload(1, std::string(64 - atLimit.size(), 'x'));
  ASSERT_EQ(atLimit.size(), 64u);
  auto head = [](int32_t length) {
    // Converted to unsigned before the shifts, so -2 becomes FF FF FF FE.
    const auto n = static_cast<uint32_t>(length);
    return Bytes{0x00, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  };
  const struct {
    const char* name;
    int32_t length;
    size_t chunk;
  } refused[] = {
      {"one past the limit", 65, 1 << 20},
      {"one past the limit, split length", 65, 2},
      {"the largest length", 0x7FFFFFFF, 1 << 20},
      {"the largest length, byte by byte", 0x7FFFFFFF, 1},
      {"negative", -2, 1 << 20},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    IOHandler reader{nullptr, &recorder};
    reader.setMaxFrameBytes(64);
    reader.onDataRead(Frame(0x00, atLimit));
    ASSERT_EQ(recorder.packets.size(), 1u);
    recorder.packets.clear();
    // Payload bytes in the same chunk as the length: refused before them.
    Bytes stream = Concat({head(c.length), Bytes(4096, 0x5A)});
    bool threw = false;
    for (size_t at = 0; at < stream.size() && !threw; at += c.chunk) {
      const size_t end = std::min(at + c.chunk, stream.size());
      try {
        // A refused length escapes as an exception, whereas a bad payload is logged and skipped.
        // Without a usable length there is no way to find the next frame.
        reader.onDataRead(std::span<const uint8_t>(stream.data() + at, end - at));
      } catch (const common::InvalidDataException&) {
        threw = true;
        // The header ends at offset 4. Fed in twos, the pieces start at 0, 2 and 4, so the third
        // completes the length and must throw; a piece starting at 5 or later holds payload only.
        EXPECT_LT(at, 5u) << "a chunk of payload alone was taken in";
      }
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(recorder.packets.empty());
  }
}

TEST_F(FramingTest, TheLimitComesFromTheNetworkSettings) {
  EXPECT_EQ(handler.maxFrameBytes(), NetManager::DEFAULT_MAX_FRAME_BYTES);
  EXPECT_EQ(NetManager::DEFAULT_MAX_FRAME_BYTES, 16 << 20);
  NetManager::MaxFrameBytes = 1000;
  // The setting is read when a handler is built. A setting of 0, like the -5 given to the setter
  // below, falls back to the default of 16,777,216 bytes.
  EXPECT_EQ(IOHandler(nullptr, &recorder).maxFrameBytes(), 1000);
  NetManager::MaxFrameBytes = 0;  // never unbounded
  EXPECT_EQ(IOHandler(nullptr, &recorder).maxFrameBytes(), NetManager::DEFAULT_MAX_FRAME_BYTES);
  // This fixture does not reset the network settings, so the default is put back by hand for the
  // tests that follow.
  NetManager::MaxFrameBytes = NetManager::DEFAULT_MAX_FRAME_BYTES;
  IOHandler reader{nullptr, &recorder};
  reader.setMaxFrameBytes(-5);
  EXPECT_EQ(reader.maxFrameBytes(), NetManager::DEFAULT_MAX_FRAME_BYTES);
}

TEST(FrameEncodingTest, PingFrameBytes) {
  Packet ping;
  ping.actionID = 0;
  // A packet without parameters has no "p" entry, only the action id. The length field says 8, the
  // number of bytes behind it, and 8 is below the threshold of 100, so the flag is 0.
  EXPECT_EQ(IOHandler::encodeFrame(ping, 100),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x08, 0x0B, 0x00, 0x01, 0x00, 0x01, 0x61, 0x02, 0x00}));
}

// A packet whose payload document is exactly `size` bytes long.
Packet PacketOfPayloadSize(size_t size) {
  // {"a": BYTE, "p": {"s": STRING}} costs 20 bytes around the text.
  auto p = std::make_shared<TObject>();
  // size must be at least 20; a smaller one would wrap around in the unsigned subtraction. A size
  // of 100 gives 80 characters.
  p->putString("s", std::string(size - 20, 'z'));
  Packet packet;
  packet.actionID = 1;
  packet.parameters = p;
  return packet;
}

TEST(FrameEncodingTest, CompressesOnlyPayloadsLongerThanTheThreshold) {
  for (size_t size : {size_t{100}, size_t{101}, size_t{512}, size_t{513}}) {
    for (int32_t threshold : {100, 512}) {
      SCOPED_TRACE("payload " + std::to_string(size) + ", threshold " + std::to_string(threshold));
      const Packet packet = PacketOfPayloadSize(size);
      const Bytes frame = IOHandler::encodeFrame(packet, threshold);
      const uint32_t length = (uint32_t{frame[1]} << 24) | (uint32_t{frame[2]} << 16) |
                              (uint32_t{frame[3]} << 8) | frame[4];
      ASSERT_EQ(frame.size(), 5 + size_t{length});
      ByteArray payload(Bytes(frame.begin() + 5, frame.end()));
      // The comparison is strict: with a threshold of 100, 100 bytes go out plain and 101
      // compressed; with 512 the change comes between 512 and 513.
      if (size > static_cast<size_t>(threshold)) {
        EXPECT_EQ(frame[0], 0x01);
        payload.uncompress();
      } else {
        EXPECT_EQ(frame[0], 0x00);
      }
      EXPECT_EQ(payload.length(), static_cast<int32_t>(size));
      // And it reads back through the framer.
      Recorder recorder;
      IOHandler reader(nullptr, &recorder);
      reader.onDataRead(std::span<const uint8_t>(frame));
      ASSERT_EQ(recorder.packets.size(), 1u);
      EXPECT_EQ(recorder.packets[0].parameters->getString("s")->size(), size - 20);
    }
  }
}

}  // namespace
}  // namespace nimbra::client
