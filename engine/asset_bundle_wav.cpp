/*
 * Turns RIFF/WAVE bytes into interleaved floats. ReadLayout checks the headers and returns a
 * WavLayout whose data span points into the caller's bytes; Samples walks that span and has Sample
 * convert each value. DecodeWav does both at once. MakeWavClip reads the layout up front, so
 * malformed bytes throw there, and gives the clip a source that decodes from the kept bytes.
 */
#include "engine/asset_bundle_wav.h"

#include <cstring>
#include <limits>

#include "common/errors.h"
#include "engine/audio_clip.h"

namespace engine {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

[[noreturn]] void Bad(const std::string& why) {
  throw common::InvalidDataException("Invalid WAV audio: " + why);
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Widening each byte to unsigned before shifting keeps a high top byte from running into the sign
// bit of an int.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Relies on ReadLayout having accepted the pair of format and bits: a float that is not 32 bits
// wide must be 64, and PCM reaching the default case must be 32.
float Sample(const uint8_t* p, uint16_t format, int bits) {
  if (format == kFormatFloat) {
    if (bits == 32) {
      float f;
      uint32_t u = U32(p);
      std::memcpy(&f, &u, 4);
      return f;
    }
    uint64_t u = static_cast<uint64_t>(U32(p)) | static_cast<uint64_t>(U32(p + 4)) << 32;
    double d;
    std::memcpy(&d, &u, 8);
    return static_cast<float>(d);
  }
  switch (bits) {
    case 8:
      // 8-bit samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255 gives
      // about 0.992.
      return (static_cast<int>(p[0]) - 128) / 128.0f;
    case 16:
      return static_cast<int16_t>(U16(p)) / 32768.0f;
    case 24: {
      // The three bytes go into the top of the word so that the shift back by 8 copies the sign:
      // FF FF FF becomes 0xFFFFFF00, then -1.
      int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 |
                                       static_cast<uint32_t>(p[1]) << 16 |
                                       static_cast<uint32_t>(p[2]) << 24) >>
                  8;
      return static_cast<float>(v) / 8388608.0f;
    }
    default:
      // Divides as double because a float cannot hold every 32-bit integer; rounding happens once,
      // in the final cast.
      return static_cast<float>(static_cast<int32_t>(U32(p)) / 2147483648.0);
  }
}

struct WavLayout {
  uint16_t format = 0;
  int channels = 0;
  int bits = 0;
  int block = 0;
  int frequency = 0;
  std::span<const uint8_t> data;
  // Rounds down, so a cut-off last frame is dropped: 10 bytes with a block of 4 make 2 frames.
  // ReadLayout never returns a zero block.
  int64_t frames() const { return static_cast<int64_t>(data.size() / static_cast<size_t>(block)); }
};

WavLayout ReadLayout(std::span<const uint8_t> wav) {
  if (wav.size() < 12 || std::memcmp(wav.data(), "RIFF", 4) != 0 ||
      std::memcmp(wav.data() + 8, "WAVE", 4) != 0)
    Bad("not a RIFF/WAVE file");
  size_t pos = 12;
  bool have_format = false;
  uint16_t format = 0;
  int channels = 0, bits = 0, block = 0;
  uint32_t frequency = 0;
  std::span<const uint8_t> data;
  bool have_data = false;
  // pos never passes the end, thanks to the clamp at the bottom of the loop, so this unsigned
  // subtraction cannot wrap.
  while (!have_data && wav.size() - pos >= 8) {
    const uint8_t* head = wav.data() + pos;
    uint32_t size = U32(head + 4);
    pos += 8;
    size_t left = wav.size() - pos;
    if (std::memcmp(head, "data", 4) == 0) {
      if (!have_format) Bad("data before format");
      data = wav.subspan(pos, std::min<size_t>(size, left));
      have_data = true;
      break;
    }
    if (size > left) Bad("truncated chunk");
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) Bad("short format chunk");
      const uint8_t* f = wav.data() + pos;
      format = U16(f);
      channels = U16(f + 2);
      frequency = U32(f + 4);
      block = U16(f + 12);
      bits = U16(f + 14);
      if (format == kFormatExtensible) {
        if (size < 40) Bad("short extensible format chunk");
        format = U16(f + 24);  // the sub-format GUID starts with the plain tag
      }
      have_format = true;
    }
    // Chunks are padded to an even length that the size field leaves out: a size of 5 moves on by
    // 6.
    pos += size + (size & 1);
    if (pos > wav.size()) pos = wav.size();
  }
  if (!have_data) Bad(have_format ? "no data chunk" : "no format chunk");
  bool pcm = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  bool flt = format == kFormatFloat && (bits == 32 || bits == 64);
  if (!pcm && !flt) Bad("unsupported sample format");
  if (channels < 1 || channels > AudioClip::kMaxChannels) Bad("unsupported channel count");
  if (frequency < 1 || frequency > static_cast<uint32_t>(AudioClip::kMaxFrequency))
    Bad("unsupported sample rate");
  // For example, 2 channels of 16 bits need a block of 4. Samples steps by bits / 8 and depends on
  // frames being packed this way.
  if (block != channels * bits / 8) Bad("inconsistent block alignment");

  return {format, channels, bits, block, static_cast<int>(frequency), data};
}

std::vector<float> Samples(const WavLayout& layout) {
  std::vector<float> samples(static_cast<size_t>(layout.frames()) *
                             static_cast<size_t>(layout.channels));
  const uint8_t* p = layout.data.data();
  int step = layout.bits / 8;
  for (float& s : samples) {
    s = Sample(p, layout.format, layout.bits);
    p += step;
  }
  return samples;
}

}  // namespace

WavAudio DecodeWav(std::span<const uint8_t> wav) {
  WavLayout layout = ReadLayout(wav);
  return {layout.channels, layout.frequency, Samples(layout)};
}

AssetObject MakeWavClip(std::string name, common::Bytes wav, bool preload) {
  // Shared so that the source below can be copied without copying the audio; the bytes live as
  // long as a copy of the source does.
  auto bytes = std::make_shared<const common::Bytes>(std::move(wav));
  WavLayout layout = ReadLayout(*bytes);
  return AudioClip::CreateFromSource(std::move(name), layout.frames(), layout.channels,
                                     layout.frequency, preload,
                                     [bytes] { return Samples(ReadLayout(*bytes)); });
}

void AssetTraits<AudioClip>::Unload(AudioClip& clip) { clip.Unload(); }

}  // namespace engine
