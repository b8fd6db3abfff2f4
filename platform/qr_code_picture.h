// QRCodePicture: the personal share picture (a poster with the player's QR
// code, made by the share-picture service) and QR codes composed locally.
//
// Take fetches url?nick=<base64 of the UTF-8 nick>&uid=<uid> with
// HTTPManager and stores the decoded picture as D/qrcode<uid>.jpg (quality
// 80) with a thumbnail D/qrcode<uid>_thumb.jpg (quality 60), D being the
// persistent data directory; the callback gets 1 when they are written and
// 0 when the download failed. With noRefresh and both files present it
// makes no request and calls back with 1 one frame later. A body that does
// not decode is stored as what the decoder left (a 2 x 2 texture). A uid
// holding a path separator or a NUL is refused (ArgumentException), since
// it names the files.
//
// Every file name here follows the rule of data_file_path.h; a refused one
// raises ArgumentException naming the call before anything is drawn,
// deleted, fetched or written.
//
// GenerateQRcode renders `str` (UTF-8, margin 0, error correction L) as a
// width x height RGB24 texture, the code scaled by the largest whole factor
// that fits and centred, written transposed (pixel (c, r) is the module at
// x = r, y = c). The module matrix is requested at the transposed size
// (height x width), so that reads never leave it: a non-square texture
// shows the whole symbol, centred, and white around it.
//
// CombanitePicture draws tex2 over a copy of tex1 with its bottom-left
// corner at (posx, posy), clipped to tex1, and stores the result as a JPEG
// (quality 75) at D combined with `filename`, plus a thumbnail (quality 60)
// D/<name of filename without extension>_thumb<extension>.
//
// Static; main thread only. Write errors raise.
#pragma once

#include <memory>
#include <string>

#include "platform/callback.h"

namespace engine {
class Texture;
}

namespace roomshell {

class QRCodePicture {
 public:
  static constexpr int kPictureQuality = 80;
  static constexpr int kThumbQuality = 60;

  static void Take(const std::string& url, const std::string& nick, const std::string& uid,
                   Callback<int> callback, bool noRefresh);
  // Throws ArgumentException for an empty text or one too long for a QR
  // code, and ArgumentOutOfRangeException for a size outside 1..16384.
  static std::shared_ptr<engine::Texture> GenerateQRcode(const std::string& str, int width,
                                                         int height);
  static void CombanitePicture(const engine::Texture& tex1, const engine::Texture& tex2, int posx,
                               int posy, const std::string& filename);

  // The request URL and the two files of a user's share picture.
  static std::string RequestUrl(const std::string& url, const std::string& nick,
                                const std::string& uid);
  static std::string PicturePath(const std::string& uid);
  static std::string ThumbPath(const std::string& uid);
};

}  // namespace roomshell
