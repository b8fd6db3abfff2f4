#include "tests/support/media_fixture.h"

#include <png.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace roomshell {

namespace store_test {
namespace {

void U16(common::Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void U32(common::Bytes& out, uint32_t v) {
  U16(out, v & 0xFFFF);
  U16(out, v >> 16);
}
void Tag(common::Bytes& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

common::Bytes Pixels(int width, int height, int channels) {
  common::Bytes px(static_cast<size_t>(width * height * channels));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        px[static_cast<size_t>((y * width + x) * channels + c)] =
            static_cast<uint8_t>(c == 3 ? 128 : (x * 40 + y * 20 + c * 60) & 0xFF);
  return px;
}

}  // namespace

common::Bytes Wav(const std::vector<float>& samples, int channels, int frequency, int bits,
                  int format, bool extensible) {
  common::Bytes data;
  for (float s : samples) {
    if (format == 3 && bits == 32) {
      uint32_t u;
      std::memcpy(&u, &s, 4);
      U32(data, u);
    } else if (format == 3) {
      double d = s;
      uint64_t u;
      std::memcpy(&u, &d, 8);
      U32(data, static_cast<uint32_t>(u));
      U32(data, static_cast<uint32_t>(u >> 32));
    } else if (bits == 8) {
      data.push_back(static_cast<uint8_t>(std::lround(s * 127) + 128));
    } else {
      int64_t v = std::llround(s * ((1LL << (bits - 1)) - 1));
      for (int i = 0; i < bits / 8; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
  common::Bytes fmt;
  U16(fmt, extensible ? 0xFFFE : static_cast<uint32_t>(format));
  U16(fmt, static_cast<uint32_t>(channels));
  U32(fmt, static_cast<uint32_t>(frequency));
  U32(fmt, static_cast<uint32_t>(frequency * channels * bits / 8));
  U16(fmt, static_cast<uint32_t>(channels * bits / 8));
  U16(fmt, static_cast<uint32_t>(bits));
  if (extensible) {
    U16(fmt, 22);
    U16(fmt, static_cast<uint32_t>(bits));
    U32(fmt, 0);
    U16(fmt, static_cast<uint32_t>(format));  // the GUID's first two bytes
    for (int i = 0; i < 14; ++i) fmt.push_back(0);
  }
  common::Bytes out;
  Tag(out, "RIFF");
  U32(out, static_cast<uint32_t>(4 + 8 + fmt.size() + 8 + 8 + 4 + data.size()));
  Tag(out, "WAVE");
  Tag(out, "LIST");  // a chunk the reader must skip
  U32(out, 4);
  Tag(out, "INFO");
  Tag(out, "fmt ");
  U32(out, static_cast<uint32_t>(fmt.size()));
  for (uint8_t b : fmt) out.push_back(b);
  Tag(out, "data");
  U32(out, static_cast<uint32_t>(data.size()));
  for (uint8_t b : data) out.push_back(b);
  return out;
}

common::Bytes Png(int width, int height, bool alpha) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  common::Bytes px = Pixels(width, height, alpha ? 4 : 3);
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, px.data(), 0, nullptr))
    throw std::runtime_error("png size");
  common::Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr))
    throw std::runtime_error("png write");
  out.resize(size);
  return out;
}

common::Bytes Jpeg(int width, int height) {
  tjhandle tj = tjInitCompress();
  common::Bytes px = Pixels(width, height, 3);
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, px.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_444, 90, 0);
  common::Bytes out;
  if (rc == 0) out.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("jpeg write");
  return out;
}

}  // namespace store_test

}  // namespace roomshell
