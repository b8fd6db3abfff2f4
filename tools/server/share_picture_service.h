// SharePictureService: the reference share-picture service, an HTTP server
// beside the room server that makes a player's personal share poster:
//
//   GET /share?nick=<standard base64 of the UTF-8 nick>&uid=<user id>
//
// answers 200 with a PNG poster of kWidth x kHeight: a plain background with
// a band at the top and at the bottom and, in the middle, on a white square,
// the QR code of InviteText(uid, nick). The query is read as the client
// writes it, without URL-escaping: a base64 "+" stays a "+" (only %XX
// escapes are undone), so the nick decodes to what was sent.
//
// Refused with 400 and a short reason: a missing parameter, a nick that is
// not base64 or not UTF-8 or longer than kMaxNickBytes once decoded, and a
// uid other than 1 to kMaxUidBytes letters, digits, "_" or "-" (the client
// puts it into file names and the URL as it is). Other paths give 404.
//
// Serves on a thread of its own from start() to stop() (or destruction).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace room_server {

class HttpServerThread;

class SharePictureService {
 public:
  static constexpr int kWidth = 600;
  static constexpr int kHeight = 900;
  static constexpr size_t kMaxNickBytes = 256;
  static constexpr size_t kMaxUidBytes = 64;

  SharePictureService(std::string host, uint16_t port);
  ~SharePictureService();
  SharePictureService(const SharePictureService&) = delete;
  SharePictureService& operator=(const SharePictureService&) = delete;

  // The parameter `name` of a raw query ("a=1&b=2"), %XX escapes undone and
  // "+" kept; none when absent or badly escaped. A repeated name keeps the
  // first value.
  static std::optional<std::string> QueryValue(std::string_view query, std::string_view name);
  // The nick of a base64 text; none when it is not valid base64 of UTF-8
  // text of at most kMaxNickBytes bytes.
  static std::optional<std::string> DecodeNick(std::string_view base64);
  static bool IsValidUid(std::string_view uid);
  // What the poster's QR code says.
  static std::string InviteText(std::string_view uid, std::string_view nick);
  // The PNG bytes of the poster.
  static std::string Poster(std::string_view uid, std::string_view nick);

  // Binds; throws std::runtime_error on failure. start() binds if needed.
  void listen();
  uint16_t port() const { return _port; }
  // The URL the client passes to QRCodePicture.Take.
  std::string url() const;
  // Serves on the service's thread; returns once connections are accepted.
  void start();
  // Stops serving and joins the thread; no effect when not started.
  void stop();

 private:
  std::string _host;
  uint16_t _port;
  std::unique_ptr<httplib::Server> _server;
  std::unique_ptr<HttpServerThread> _serving;
  bool _bound = false;
};

}  // namespace room_server
