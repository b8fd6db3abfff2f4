/*
 * Answers GET /share by checking two query parameters and drawing a PNG around a QR code. The
 * handler reads the raw query with QueryValue, checks the values with DecodeNick and IsValidUid,
 * and has Poster paint the modules from Encode onto a Canvas. These steps share no mutable state,
 * so several worker threads can draw at once. The object itself holds only the server, its thread
 * and the address; with port 0, url() is right only after listen(), which start() calls if it has
 * not run yet.
 */
#include "tools/server/share_picture_service.h"

#include <httplib.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/encoding.h"
#include "common/errors.h"
#include "net/logger.h"
#include "tools/server/http_serving.h"

namespace room_server {

using nimbra::client::Logger;

namespace {

constexpr unsigned kUtf8Eci = 26;
constexpr int kBand = 110;        // height of the top and bottom bands
constexpr int kCodeSquare = 440;  // the white square the code sits on
constexpr int kQuietModules = 4;  // white modules around the code

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kBackground{245, 238, 220};
constexpr Rgb kBandColour{176, 48, 42};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kDark{0, 0, 0};

// An RGB image of three bytes a pixel, rows from the top with no padding between them, which is
// the layout Png() hands to libpng. On a canvas 600 wide, pixel x = 2, y = 1 starts at byte (1 *
// 600 + 2) * 3 = 1806.
class Canvas {
 public:
  Canvas(int width, int height, Rgb fill)
      : width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 3) {
    Fill(0, 0, width, height, fill);
  }
  // Clips the rectangle to the canvas, so one that is partly or wholly outside writes nothing out
  // of range: x = -5 with w = 20 paints columns 0 to 14.
  void Fill(int x, int y, int w, int h, Rgb c) {
    for (int row = std::max(y, 0); row < std::min(y + h, height_); ++row)
      for (int col = std::max(x, 0); col < std::min(x + w, width_); ++col) {
        uint8_t* p = &pixels_[(static_cast<size_t>(row) * width_ + col) * 3];
        p[0] = c.r;
        p[1] = c.g;
        p[2] = c.b;
      }
  }
  std::string Png() const {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width_);
    image.height = static_cast<png_uint_32>(height_);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first call, given no buffer, only reports the size needed; the second writes into a
    // string of that size and sets `size` to what it wrote. The 0 after the pixels is the row
    // stride, meaning tightly packed rows.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels_.data(), 0, nullptr))
      throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels_.data(), 0, nullptr))
      throw std::runtime_error(std::string("PNG encoding failed: ") + image.message);
    out.resize(size);
    return out;
  }

 private:
  int width_, height_;
  std::vector<uint8_t> pixels_;
};

// The QR symbol of `text` (UTF-8, marked as such), error correction M.
std::unique_ptr<QRcode, void (*)(QRcode*)> Encode(std::string_view text) {
  // Version 0 lets the library pick the smallest symbol that holds the text. The ECI header must
  // be appended before the bytes, because it applies to the data that follows it.
  std::unique_ptr<QRinput, void (*)(QRinput*)> input(QRinput_new2(0, QR_ECLEVEL_M), QRinput_free);
  if (!input || QRinput_appendECIheader(input.get(), kUtf8Eci) != 0 ||
      QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    throw std::runtime_error("cannot encode the invitation");
  }
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(QRcode_encodeInput(input.get()), QRcode_free);
  // A null result is reported as text too long for the largest symbol.
  if (!code) throw std::runtime_error("the invitation does not fit in a QR code");
  return code;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void Refuse(httplib::Response& res, const std::string& why) {
  res.status = 400;
  res.set_content(why + "\n", "text/plain");
}

}  // namespace

std::optional<std::string> SharePictureService::QueryValue(std::string_view query,
                                                           std::string_view name) {
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    // The query moves past this pair before the name is compared, so the `continue` below always
    // makes progress.
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    // Only the first "=" splits the pair, so base64 padding survives: "nick=YQ==" gives "YQ==". A
    // name without "=" has an empty value, which is not the same as being absent.
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '%') {
        value += raw[i];
        continue;
      }
      // Both digits must lie inside the value: "%2B" gives 2 * 16 + 11 = 43, a "+", while "%2" at
      // the end or "%2G" makes the whole value none.
      int hi = i + 2 < raw.size() ? HexDigit(raw[i + 1]) : -1;
      int lo = i + 2 < raw.size() ? HexDigit(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      value += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> SharePictureService::DecodeNick(std::string_view base64) {
  // The decoder skips white space; a nick's text never holds any.
  if (base64.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  // Bounds the text before decoding it: 256 bytes need (256 + 2) / 3 * 4 = 344 characters. Those
  // can also decode to 258 bytes when there is no padding, so the exact length is checked again
  // below.
  if (base64.size() > (kMaxNickBytes + 2) / 3 * 4) return std::nullopt;
  common::Bytes bytes;
  try {
    bytes = common::Base64Decode(base64);
  } catch (const common::FormatException&) {
    return std::nullopt;
  }
  std::string nick(bytes.begin(), bytes.end());
  if (nick.size() > kMaxNickBytes || !common::IsValidUtf8(nick)) return std::nullopt;
  return nick;
}

bool SharePictureService::IsValidUid(std::string_view uid) {
  if (uid.empty() || uid.size() > kMaxUidBytes) return false;
  for (char c : uid) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string SharePictureService::InviteText(std::string_view uid, std::string_view nick) {
  return "roomshell invite uid=" + std::string(uid) + " nick=" + std::string(nick);
}

std::string SharePictureService::Poster(std::string_view uid, std::string_view nick) {
  Canvas canvas(kWidth, kHeight, kBackground);
  canvas.Fill(0, 0, kWidth, kBand, kBandColour);
  canvas.Fill(0, kHeight - kBand, kWidth, kBand, kBandColour);
  const int square_x = (kWidth - kCodeSquare) / 2, square_y = (kHeight - kCodeSquare) / 2;
  canvas.Fill(square_x, square_y, kCodeSquare, kCodeSquare, kWhite);

  auto code = Encode(InviteText(uid, nick));
  // The quiet zone is counted on both sides before dividing, so a whole number of pixels per
  // module leaves room for it. A 33-module code gives 33 + 8 = 41 and a scale of 440 / 41 = 10.
  const int modules = code->width + 2 * kQuietModules;
  const int scale = kCodeSquare / modules;
  if (scale < 1) throw std::runtime_error("the invitation does not fit on the poster");
  // Centres the code itself; the rest of the square becomes its white margin. The 33-module code
  // is 330 pixels wide, so left is 80 + 55 = 135 and top 230 + 55 = 285.
  const int left = square_x + (kCodeSquare - code->width * scale) / 2;
  const int top = square_y + (kCodeSquare - code->width * scale) / 2;
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1)
        canvas.Fill(left + x * scale, top + y * scale, scale, scale, kDark);
  return canvas.Png();
}

SharePictureService::SharePictureService(std::string host, uint16_t port)
    : _host(std::move(host)),
      _port(port),
      _server(std::make_unique<httplib::Server>()),
      _serving(std::make_unique<HttpServerThread>(*_server)) {
  // Posters are asked for with GET alone.
  _server->set_payload_max_length(64 * 1024);
  BoundSlowClients(*_server);
  _server->Get("/share", [](const httplib::Request& req, httplib::Response& res) {
    // Reads the raw target because the library's parsed parameters turn "+" into a space, which
    // would damage a base64 nick.
    size_t mark = req.target.find('?');
    std::string_view query = mark == std::string::npos
                                 ? std::string_view()
                                 : std::string_view(req.target).substr(mark + 1);
    std::optional<std::string> nick_text = QueryValue(query, "nick");
    std::optional<std::string> uid = QueryValue(query, "uid");
    // A badly escaped parameter also comes back as none, so it gets the same answer as a missing
    // one.
    if (!nick_text || !uid) return Refuse(res, "\"nick\" and \"uid\" are expected");
    std::optional<std::string> nick = DecodeNick(*nick_text);
    if (!nick) return Refuse(res, "the nick is not base64 of UTF-8 text of at most 256 bytes");
    if (!IsValidUid(*uid)) return Refuse(res, "invalid uid");
    try {
      res.set_content(Poster(*uid, *nick), "image/png");
    } catch (const std::exception& e) {
      Logger::error(std::string("share: cannot draw a poster: ") + e.what());
      res.status = 500;
      res.set_content("cannot draw the poster\n", "text/plain");
      return;
    }
    Logger::info("share: poster for uid " + *uid);
  });
}

// Stops and joins the serving thread while the server it uses still exists.
SharePictureService::~SharePictureService() { stop(); }

void SharePictureService::listen() {
  // Replaces the requested port with the bound one, which url() then reports; the flag below keeps
  // start() from binding a second time.
  _port = BindHttpServer(*_server, _host, _port);
  _bound = true;
}

std::string SharePictureService::url() const {
  return "http://" + _host + ":" + std::to_string(_port) + "/share";
}

void SharePictureService::start() {
  if (!_bound) listen();
  _serving->Start();
}

void SharePictureService::stop() { _serving->Stop(); }

}  // namespace room_server
