// A voice message body from the download service, as raw DEFLATE (first
// byte odd) or as the inflated PCM framing (first byte even). Inflating
// either gives at most the bound or InvalidDataException, never more; PCM
// decodes to half its length in samples of value / 32767 (so -32768 reads
// a little below -1), whose encoding gives the
// same 16-bit block back (-32768, which has no float twin, as -32767); and
// whatever inflated deflates and inflates back to itself.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/errors.h"
#include "platform/voice_codec.h"

namespace roomshell {

namespace {

// Small enough that every input stays fast, large enough for real
// messages (20 s of voice is 320,000 bytes).
constexpr size_t kLimit = 1 << 20;

void CheckPcm(std::span<const uint8_t> block) {
  const std::vector<float> samples = voice_codec::DecodeSamples(block);
  if (samples.size() != block.size() / 2) std::abort();
  for (float s : samples) {
    if (!(s >= -32768.0f / 32767.0f && s <= 1.0f)) std::abort();
  }
  const common::Bytes again = voice_codec::EncodeSamples(samples);
  if (again.size() != samples.size() * 2) std::abort();
  for (size_t i = 0; i + 1 < block.size(); i += 2) {
    int16_t was = static_cast<int16_t>(block[i] | (block[i + 1] << 8));
    int16_t now = static_cast<int16_t>(again[i] | (again[i + 1] << 8));
    if (now != (was == -32768 ? -32767 : was)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> body(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    CheckPcm(body);
    return 0;
  }
  common::Bytes inflated;
  try {
    inflated = voice_codec::RawInflate(body, kLimit);
  } catch (const common::InvalidDataException&) {
    return 0;
  }
  if (inflated.size() > kLimit) std::abort();
  if (voice_codec::RawInflate(voice_codec::RawDeflate(inflated), kLimit) != inflated) std::abort();
  CheckPcm(inflated);
  return 0;
}

}  // namespace roomshell
