/*
 * Turns PNG or JPEG bytes into tightly packed 8-bit pixels. Decode picks a decoder from the
 * leading bytes, and both decoders follow the same order: read the header, check the size, and
 * only then allocate the buffer and decode into it. Library failures become InvalidDataException,
 * and the library handles are released on every way out.
 */
#include "engine/image_pixels.h"

#include <png.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/errors.h"

namespace engine {
namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void CheckSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) throw common::InvalidDataException("Image has no pixels");
  // The sides are tested first and the product is computed in 64 bits. For example, 16384x4096 is
  // exactly 67,108,864 pixels and passes, while 16384x4097 is rejected although both sides are
  // within the limit.
  if (width > ImagePixels::kMaxSide || height > ImagePixels::kMaxSide ||
      width * height > ImagePixels::kMaxPixels)
    throw common::InvalidDataException("Image too large (" + std::to_string(width) + "x" +
                                       std::to_string(height) + ")");
}

ImagePixels DecodePng(std::span<const uint8_t> data) {
  png_image image;
  // libpng requires the structure to be zeroed, with the version set, before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // The simplified reader reports failures through image.message instead of
  // longjmp, which keeps C++ objects out of libpng's error path.
  struct Guard {
    png_image* img;
    ~Guard() { png_image_free(img); }
  } guard{&image};
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size()))
    throw common::InvalidDataException(std::string("Invalid PNG image: ") + image.message);
  CheckSize(image.width, image.height);
  ImagePixels out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Setting the format asks libpng to convert, so grey, palette and 16-bit sources also come out
  // as 8-bit RGB or RGBA. It must be set before PNG_IMAGE_SIZE, which computes the buffer size
  // from it.
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  out.format = alpha ? PixelFormat::RGBA32 : PixelFormat::RGB24;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr))
    throw common::InvalidDataException(std::string("Invalid PNG image: ") + image.message);
  return out;
}

ImagePixels DecodeJpeg(std::span<const uint8_t> data) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) throw common::InvalidDataException("JPEG decoder unavailable");
  // unsigned long has 32 bits on some platforms, so this check keeps the cast below from cutting
  // the length short.
  if (data.size() > static_cast<size_t>(UINT32_MAX))
    throw common::InvalidDataException("Invalid JPEG image: too long");
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  auto* src = const_cast<unsigned char*>(data.data());
  auto size = static_cast<unsigned long>(data.size());
  if (tjDecompressHeader3(tj.get(), src, size, &width, &height, &subsamp, &colorspace) != 0)
    throw common::InvalidDataException(std::string("Invalid JPEG image: ") +
                                       tjGetErrorStr2(tj.get()));
  CheckSize(width, height);
  ImagePixels out;
  out.width = width;
  out.height = height;
  out.format = PixelFormat::RGB24;
  // Three bytes a pixel with no row padding, matching the pitch of 0 passed below; a 10x2 image
  // takes 60 bytes.
  out.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  // LIMITSCANS stops progressive files built to take forever to decode.
  if (tjDecompress2(tj.get(), src, size, out.pixels.data(), width, 0, height, TJPF_RGB,
                    TJFLAG_LIMITSCANS) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL)
    throw common::InvalidDataException(std::string("Invalid JPEG image: ") +
                                       tjGetErrorStr2(tj.get()));
  // Also reached after a warning: tjDecompress2 returns nonzero for warnings too, and only
  // TJERR_FATAL throws.
  return out;
}

}  // namespace

ImageCodec ImagePixels::Sniff(std::span<const uint8_t> data) {
  // The length is tested before the bytes are read, so empty or very short input falls through to
  // None.
  if (data.size() >= sizeof kPngSignature &&
      std::memcmp(data.data(), kPngSignature, sizeof kPngSignature) == 0)
    return ImageCodec::Png;
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)
    return ImageCodec::Jpeg;
  return ImageCodec::None;
}

ImagePixels ImagePixels::Decode(std::span<const uint8_t> data) {
  switch (Sniff(data)) {
    case ImageCodec::Png:
      return DecodePng(data);
    case ImageCodec::Jpeg:
      return DecodeJpeg(data);
    case ImageCodec::None:
      break;
  }
  throw common::InvalidDataException("Image is neither PNG nor JPEG");
}

}  // namespace engine
