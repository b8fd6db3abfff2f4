/*
 * Fetches, draws and stores QR pictures. Take either reports an existing pair of files through a
 * task one frame later or deletes what would make the pair look complete, sends a request and
 * stores the answer. GenerateQRcode reads its pixels from a ModuleMatrix, which encodes the text
 * and centres the symbol. CombanitePicture draws one texture over a copy of another. Take's
 * download and CombanitePicture both end in StorePicture, which writes a picture together with its
 * thumbnail.
 */
#include "platform/qr_code_picture.h"

#include <qrencode.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <utility>

#include "app/game_application.h"
#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "engine/task.h"
#include "engine/texture.h"
#include "platform/data_file_path.h"
#include "platform/http_manager.h"
#include "platform/picture_scaling.h"

namespace roomshell {

namespace {

// Put in front of the text, this marks the bytes as UTF-8, so that a reader need not guess the
// character set of a non-ASCII text.
constexpr unsigned kUtf8Eci = 26;

// Stores a picture and its thumbnail.
void StorePicture(const engine::Texture& picture, int quality,
                  const std::filesystem::path& picture_path,
                  const std::filesystem::path& thumb_path) {
  auto [w, h] = PictureThumbnailSize(picture.width(), picture.height());
  // Scaled before either file is written, so a failure here leaves the disk untouched. If only the
  // second write fails, the picture stands alone, and Take with noRefresh does not accept it
  // without its thumbnail.
  auto thumb = ScaleTexture(picture, w, h);
  WriteJpegFile(picture_path.string(), picture, quality);
  WriteJpegFile(thumb_path.string(), *thumb, QRCodePicture::kThumbQuality);
}

// The encoder's output of a requested size: the symbol scaled by the
// largest whole factor that fits and centred, without a quiet zone; at
// least as large as the symbol itself.
class ModuleMatrix {
 public:
  ModuleMatrix(const std::string& text, int width, int height) {
    if (text.empty()) throw common::ArgumentException("Found empty contents");
    // Version 0 lets the library choose the smallest symbol that holds the text.
    QRinput* input = QRinput_new2(0, QR_ECLEVEL_L);
    if (input == nullptr) throw common::InvalidOperationException("QR encoder unavailable");
    QRcode* code = nullptr;
    if (QRinput_appendECIheader(input, kUtf8Eci) == 0 &&
        QRinput_append(input, QR_MODE_8, static_cast<int>(text.size()),
                       reinterpret_cast<const unsigned char*>(text.data())) == 0) {
      code = QRcode_encodeInput(input);
    }
    // The input is released before the null check, so a text that does not fit leaks nothing when
    // the exception is thrown.
    QRinput_free(input);
    if (code == nullptr) throw common::ArgumentException("Text does not fit in a QR code");
    side_ = code->width;
    modules_.resize(static_cast<size_t>(side_) * static_cast<size_t>(side_));
    // The library keeps the colour of a module in the lowest bit of its byte, 1 being dark; the
    // higher bits are flags and must be masked off.
    for (size_t i = 0; i < modules_.size(); ++i) modules_[i] = (code->data[i] & 1) != 0;
    QRcode_free(code);
    width_ = std::max(width, side_);
    height_ = std::max(height, side_);
    // A symbol of 21 modules in 100 x 60 gets min(4, 2) = 2 pixels a module and covers 42 x 42,
    // with left_ = 29 and top_ = 9. A request of 10 x 10 is first raised to 21 x 21, so scale_
    // never falls below 1 and Get can divide by it.
    scale_ = std::min(width_ / side_, height_ / side_);
    left_ = (width_ - side_ * scale_) / 2;
    top_ = (height_ - side_ * scale_) / 2;
  }

  // Module (x, y), y counted from the top; false outside the matrix.
  bool Get(int x, int y) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
    int mx = (x - left_), my = (y - top_);
    // The sign is tested before the division, since -1 / 2 truncates to 0 and would repeat the
    // first module in the margin. With left_ = 29 and scale_ = 2, x = 28 is margin, 29 and 30 are
    // module 0, and 31 is module 1.
    if (mx < 0 || my < 0 || mx >= side_ * scale_ || my >= side_ * scale_) return false;
    return modules_[static_cast<size_t>(my / scale_) * static_cast<size_t>(side_) +
                    static_cast<size_t>(mx / scale_)];
  }

 private:
  std::vector<bool> modules_;
  int side_ = 0, width_ = 0, height_ = 0, scale_ = 1, left_ = 0, top_ = 0;
};

engine::Task CallBackNextFrame(Callback<int> callback) {
  co_yield engine::NextFrame{};
  // Moved to a local first, so the task no longer holds the callback while it runs.
  Callback<int> call = std::move(callback);
  call(1);
}

constexpr const char* kTake = "QRCodePicture.Take";

// A user id names two files, so it must be one segment of a file name.
void CheckUid(const std::string& uid) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the string
  // would end before it.
  if (uid.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw common::ArgumentException(
        "QRCodePicture.Take: user id refused: it holds a path separator or NUL");
}

}  // namespace

std::string QRCodePicture::RequestUrl(const std::string& url, const std::string& nick,
                                      const std::string& uid) {
  return url + "?nick=" + common::Base64Encode(nick) + "&uid=" + uid;
}

std::string QRCodePicture::PicturePath(const std::string& uid) {
  return DataFilePath(kTake, "qrcode" + uid + ".jpg").string();
}

std::string QRCodePicture::ThumbPath(const std::string& uid) {
  return DataFilePath(kTake, "qrcode" + uid + "_thumb.jpg").string();
}

void QRCodePicture::Take(const std::string& url, const std::string& nick, const std::string& uid,
                         Callback<int> callback, bool noRefresh) {
  CheckUid(uid);
  std::string picture = PicturePath(uid), thumb = ThumbPath(uid);
  // Both files must be there; if one is missing, noRefresh is ignored and the picture is fetched
  // again.
  if (noRefresh && std::filesystem::exists(picture) && std::filesystem::exists(thumb)) {
    GameApplication* host = GameApplication::Instance();
    if (host == nullptr || host->IsDestroyed())
      throw common::InvalidOperationException("QRCodePicture needs the application host");
    host->StartCoroutine(CallBackNextFrame(std::move(callback)));
    return;
  }
  // Removing one file is enough to break the pair, so after a failed download a later call with
  // noRefresh does not take old files for a complete result.
  if (std::filesystem::exists(picture)) {
    std::filesystem::remove(picture);
  } else if (std::filesystem::exists(thumb)) {
    std::filesystem::remove(thumb);
  }
  // The handler runs after Take has returned, so it owns copies of both paths and the callback
  // itself.
  HTTPManager::SendRequest(RequestUrl(url, nick, uid),
                           [picture, thumb, callback = std::move(callback)](
                               HTTPRequest& request, HTTPResponse& response) mutable {
                             Callback<int> call = std::move(callback);
                             if (request.State != HTTPRequest::kSucceeded || !response.IsSuccess) {
                               call(0);
                               return;
                             }
                             engine::Texture texture(2, 2);
                             if (response.Data) texture.LoadImage(*response.Data);
                             // Both files are written before the callback hears 1; if a write
                             // raises, the callback is not called.
                             StorePicture(texture, kPictureQuality, picture, thumb);
                             call(1);
                           });
}

std::shared_ptr<engine::Texture> QRCodePicture::GenerateQRcode(const std::string& str, int width,
                                                               int height) {
  auto texture = std::make_shared<engine::Texture>(width, height, engine::PixelFormat::RGB24, true);
  // Pixel (c, r) shows module (x = r, y = c), so the matrix is laid out at
  // the transposed size: every read stays inside it, and a texture wider
  // than it is tall still shows the whole symbol.
  ModuleMatrix matrix(str, height, width);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // For a texture 60 wide and 100 high the matrix is 100 x 60. With a 21-module symbol, pixel
      // (c = 9, r = 29) reads Get(29, 9), the symbol's first module.
      texture->SetPixel(c, r, matrix.Get(r, c) ? engine::Color::Black() : engine::Color::White());
    }
  }
  texture->Apply();
  return texture;
}

void QRCodePicture::CombanitePicture(const engine::Texture& tex1, const engine::Texture& tex2,
                                     int posx, int posy, const std::string& filename) {
  // Both names are checked before any pixel is drawn.
  constexpr const char* kCall = "QRCodePicture.CombanitePicture";
  const std::filesystem::path target = DataFilePath(kCall, filename);
  const std::filesystem::path name(filename);
  // The stem drops the extension and any directory part: "poster.jpg" gives "poster_thumb.jpg".
  const std::filesystem::path thumb =
      DataFilePath(kCall, name.stem().string() + "_thumb" + name.extension().string());
  engine::Texture picture(tex1.width(), tex1.height(), engine::PixelFormat::RGB24, true);
  for (int y = 0; y < tex1.height(); ++y)
    for (int x = 0; x < tex1.width(); ++x) picture.SetPixel(x, y, tex1.GetPixel(x, y));
  // Only the part of the overlay that lies on the picture is drawn.
  int64_t first_row = std::max<int64_t>(posy, 0),
          end_row = std::min<int64_t>(int64_t{posy} + tex2.height(), tex1.height());
  // Rows are counted on the picture but columns on tex2. With posx = -10, a tex2 50 wide and a
  // tex1 30 wide, j runs from 10 to 39 and fills picture columns 0 to 29. The sums are 64-bit
  // because a large position plus a width could overflow an int. An overlay wholly outside gives
  // an empty range.
  int64_t first_col = std::max<int64_t>(-int64_t{posx}, 0),
          end_col = std::min<int64_t>(tex2.width(), int64_t{tex1.width()} - posx);
  for (int64_t i = first_row; i < end_row; ++i) {
    for (int64_t j = first_col; j < end_col; ++j) {
      picture.SetPixel(static_cast<int>(posx + j), static_cast<int>(i),
                       tex2.GetPixel(static_cast<int>(j), static_cast<int>(i - posy)));
    }
  }
  picture.Apply();
  StorePicture(picture, engine::Texture::kDefaultJpegQuality, target, thumb);
}

}  // namespace roomshell
