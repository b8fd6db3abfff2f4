// The reference share-picture service: its query, nick and uid rules, its
// refusals over real HTTP, and the client's share picture made from its
// poster, whose QR code an independent reader reads back.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pictures_fixture.h"
#include "platform/qr_code_picture.h"
#include "tools/server/share_picture_service.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;
using room_server::SharePictureService;

// QueryValue keeps two results apart: an empty string for a name that is there without a value,
// and nullopt for a name that is missing or whose value has a broken percent escape.
TEST(SharePictureServiceTest, QueryValuesAreTakenAsTheClientWritesThem) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  // A value starts after the first "=", so Base64 padding stays in it: "nick=YWI=" gives "YWI=".
  // The whole name must match, which keeps "nickname" from answering for "nick", and the first of
  // two equal names wins.
  const Case cases[] = {
      {"nick=YWI=&uid=42", "nick", "YWI="},
      {"nick=YWI=&uid=42", "uid", "42"},
      {"nick=a+b/c=&uid=1", "nick", "a+b/c="},  // "+" is not a space here
      {"nick=YWI%3D&uid=1", "nick", "YWI="},
      {"uid=1&nick=x&uid=2", "uid", "1"},
      {"nick=&uid=1", "nick", ""},
      {"nick&uid=1", "nick", ""},
      {"nickname=x&uid=1", "nick", std::nullopt},
      {"uid=1", "nick", std::nullopt},
      {"", "nick", std::nullopt},
      {"nick=%4&uid=1", "nick", std::nullopt},
      {"nick=%zz", "nick", std::nullopt},
      {"nick=%", "nick", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SharePictureService::QueryValue(c.query, c.name), c.value)
        << c.query << " " << c.name;
  }
}

TEST(SharePictureServiceTest, NicksAndUidsItAccepts) {
  // Padding is required: "ab" is two bytes and needs "YWI=", while the six bytes of "玩家" fill
  // eight characters and need none.
  const std::pair<const char*, std::optional<std::string>> nicks[] = {
      {"YWI=", "ab"},          {"", ""},
      {"546p5a62", "玩家"},    {"YWI", std::nullopt},  // unpadded
      {"YW I=", std::nullopt},  // a "+" the URL decoding would have turned into a space
      {"@@@@", std::nullopt},  {"/w==", std::nullopt},  // the byte 0xff is not UTF-8
  };
  for (const auto& [text, nick] : nicks)
    EXPECT_EQ(SharePictureService::DecodeNick(text), nick) << text;
  // The limit applies to the decoded nick, not to its longer Base64 text: exactly kMaxNickBytes
  // passes and one byte more is refused.
  std::string longest(SharePictureService::kMaxNickBytes, 'n');
  EXPECT_EQ(SharePictureService::DecodeNick(common::Base64Encode(longest)), longest);
  EXPECT_EQ(SharePictureService::DecodeNick(common::Base64Encode(longest + "n")), std::nullopt);

  for (const char* uid : {"1001", "user_7-b", "A"})
    EXPECT_TRUE(SharePictureService::IsValidUid(uid)) << uid;
  // The last entry is built with its length, 2, so that the zero byte is part of the uid; from a
  // plain literal it would arrive as the valid "1".
  for (const std::string& uid : std::vector<std::string>{
           "", "a/b", "..", "a b", "1&x=2", "玩家", std::string(65, '1'), std::string("1\0", 2)})
    EXPECT_FALSE(SharePictureService::IsValidUid(uid)) << uid;
}

TEST(SharePictureServiceTest, ItAnswersPostersAndRefusesTheRest) {
  // Port 0 lets the system choose a free port, so the client has to ask port() after start().
  SharePictureService service("127.0.0.1", 0);
  service.start();
  httplib::Client client("127.0.0.1", service.port());
  client.set_read_timeout(10);

  auto poster = client.Get("/share?nick=546p5a62YWI=&uid=1001");
  // The result is empty when the request itself failed, so this must hold before the poster is
  // dereferenced.
  ASSERT_TRUE(poster);
  EXPECT_EQ(poster->status, 200);
  EXPECT_EQ(poster->get_header_value("Content-Type"), "image/png");
  engine::Texture picture(2, 2);
  ASSERT_TRUE(picture.LoadImage(common::AsBytes(poster->body)));
  EXPECT_EQ(picture.width(), SharePictureService::kWidth);
  EXPECT_EQ(picture.height(), SharePictureService::kHeight);

  // A missing or invalid nick or uid gives 400. The last query is valid, so its 404 comes from the
  // path alone.
  const std::pair<const char*, int> refused[] = {
      {"/share?uid=1001", 400},          {"/share?nick=YWI=", 400},
      {"/share?nick=YWI&uid=1001", 400}, {"/share?nick=YWI=&uid=../1001", 400},
      {"/share?nick=YWI=&uid=", 400},    {"/other?nick=YWI=&uid=1001", 404},
  };
  for (const auto& [target, status] : refused) {
    auto r = client.Get(target);
    ASSERT_TRUE(r) << target;
    EXPECT_EQ(r->status, status) << target;
  }
  service.stop();
  service.stop();  // a second stop does nothing
}

class SharePictureFlowTest : public PicturesTest {};

TEST_F(SharePictureFlowTest, TheStoredSharePictureCarriesTheNickItWasAskedFor) {
  SharePictureService service("127.0.0.1", 0);
  service.start();
  Build();
  // The nicks are plain text here. Client and service have to agree on the encoding between them,
  // for example "玩家ab" as "546p5a62YWI=", or the text in the QR code would differ at the end.
  const std::pair<const char*, const char*> players[] = {{"玩家ab", "1001"}, {"a>b?", "user_2"}};
  for (const auto& [nick, uid] : players) {
    SCOPED_TRACE(nick);
    std::vector<int> results;
    QRCodePicture::Take(
        service.url(), nick, uid, [&](int r) { results.push_back(r); }, false);
    // The answer arrives while the engine is stepped. It must be there before the files are
    // examined, and results must outlive the callback that refers to it.
    ASSERT_TRUE(RunUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<int>{1});
    fs::path picture = D() / ("qrcode" + std::string(uid) + ".jpg");
    EXPECT_EQ(engine_test::JpegSizeByDjpeg(picture), (std::pair{600, 900}));
    // The thumbnail keeps the picture's proportions: 900 reduced to 240 takes 600 to 160.
    EXPECT_EQ(engine_test::JpegSizeByDjpeg(D() / ("qrcode" + std::string(uid) + "_thumb.jpg")),
              (std::pair{160, 240}));
    // The picture is a lossy JPEG, so reading the code back also shows that it is still legible
    // after the client stored it.
    EXPECT_EQ(engine_test::QrTextByZbar(picture), SharePictureService::InviteText(uid, nick));
  }
}

}  // namespace

}  // namespace roomshell
