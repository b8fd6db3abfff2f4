// Game.Utils and HTTPManager: template copies and UI graphs, local time
// text, local text files kept inside their folder, scaled pictures, the
// location task on the manual clock, and downloads from a loopback server.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "engine/asset_bundle_assets.h"
#include "engine/location.h"
#include "engine/permission.h"
#include "engine/transform.h"
#include "pictures_fixture.h"
#include "platform/game_utils.h"
#include "platform/http_manager.h"
#include "ui/event_listener.h"
#include "ui/graph.h"

namespace roomshell {

namespace {

namespace fs = std::filesystem;
using engine::LocationService;
using engine::Permission;
using Game::Utils;

class GameUtilsTest : public PicturesTest {
 protected:
};

// ---- templates and the UI ----------------------------------------------

TEST_F(GameUtilsTest, ACopyOfATemplateHasItsTransformReset) {
  Build();
  // Position, rotation and scale all differ from what the copy should end up with, so a value that
  // was left alone is noticed.
  auto prefab = std::make_shared<engine::Prefab>(
      "Card",
      common::Json::Parse(R"({"name":"Card","position":[4,5,6],"rotation":[0,0,0.6,0.8],)"
                          R"("scale":[2,2,2],"children":[{"name":"Face","position":[1,1,1]}]})"));
  auto copy = Utils::CopyPrefab(prefab);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name(), "Card(Clone)");
  auto t = copy->GetComponent<engine::Transform>();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->localPosition, (engine::Vector3{0, 0, 0}));
  EXPECT_EQ(t->localRotation, engine::Quaternion::identity());
  // The reset scale is 100 on each axis, neither the template's 2 nor the usual 1.
  EXPECT_EQ(t->localScale, (engine::Vector3{100, 100, 100}));
  // Only the copy's own transform is reset, not its children's.
  auto face = engine::GameObject::Find("Face");
  ASSERT_TRUE(face);
  EXPECT_EQ(face->GetComponent<engine::Transform>()->localPosition, (engine::Vector3{1, 1, 1}));

  EXPECT_THROW(Utils::CopyPrefab(nullptr), common::ArgumentNullException);
}

TEST_F(GameUtilsTest, AGraphKeepsItsFirstNativeObject) {
  Build();
  auto graph = std::make_shared<ui::Graph>();
  auto first = std::make_shared<ui::EngineObjectWrapper>(engine::GameObject::Create("first"));
  graph->SetNativeObject(first);
  // The graph shows something already: the path is not even looked up.
  Utils::SetNativeObject(graph.get(), "prefabs/not/in/any/module");
  EXPECT_EQ(graph->nativeObject(), first);

  // An empty graph and a path nobody knows: the failure reaches the caller
  // and the graph stays empty.
  auto empty = std::make_shared<ui::Graph>();
  EXPECT_THROW(Utils::SetNativeObject(empty.get(), "prefabs/unknown"),
               common::ArgumentNullException);
  EXPECT_FALSE(empty->nativeObject());

  // Only a graph holds a native object.
  auto plain = std::make_shared<ui::Element>();
  // The same unknown path gives ArgumentNullException on an empty graph, so this exception shows
  // that the kind of target is checked before the path matters. A null target is treated like an
  // element of the wrong kind.
  EXPECT_THROW(Utils::SetNativeObject(plain.get(), "prefabs/unknown"),
               common::InvalidCastException);
  EXPECT_THROW(Utils::SetNativeObject(nullptr, "prefabs/unknown"), common::InvalidCastException);
}

TEST_F(GameUtilsTest, DoubleClicksAreToldFromSingleOnes) {
  ui::EventContext single;
  ui::EventContext twice;
  twice.inputEvent.isDoubleClick = true;
  EXPECT_FALSE(Utils::IsDoubleClick(single));
  EXPECT_TRUE(Utils::IsDoubleClick(twice));
}

// ---- local time ----------------------------------------------------------

class TimeZone {
 public:
  // Switches the time zone of the whole process for the lifetime of the object. The old value is
  // copied into a string because setenv may invalidate the pointer from getenv, and tzset makes
  // the C library read the new value.
  explicit TimeZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts the former zone back, so nested objects must end in reverse order. A variable that was
  // not set is removed again, as an empty TZ is not the same as none.
  ~TimeZone() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was not set before.
  std::optional<std::string> old_;
};

TEST(GameUtilsTimeTest, LocalTimeText) {
  struct Case {
    const char* tz;  // POSIX form: the offset west of UTC
    int64_t time;
    const char* text;
  };
  // In POSIX form "UTC-8" lies eight hours ahead of UTC. 1700000000 is 2023-11-14 22:13:20 in UTC,
  // hence 06:13:20 the next day there and 17:13:20 in "UTC+5". The last two rows are the first and
  // last seconds that can be shown, in years 1 and 9999, and -1 covers times before 1970.
  const Case cases[] = {
      {"UTC-8", 0, "1970-01-01 08:00:00"},  // a device in UTC+8
      {"UTC", 0, "1970-01-01 00:00:00"},
      {"UTC", -1, "1969-12-31 23:59:59"},
      {"UTC-8", 1700000000, "2023-11-15 06:13:20"},
      {"UTC+5", 1700000000, "2023-11-14 17:13:20"},
      {"UTC", 253402300799, "9999-12-31 23:59:59"},
      {"UTC", -62135596800, "0001-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.tz);
    EXPECT_EQ(Utils::GetTime(c.time), c.text) << c.tz << " " << c.time;
  }
  // UTC keeps a zone offset from shifting the limits tested next.
  TimeZone utc("UTC");
  // The first two values lie one second beyond the limits accepted above; the other two are the
  // ends of the integer type, where careless arithmetic would overflow.
  for (int64_t t : {int64_t{253402300800}, int64_t{-62135596801}, INT64_MAX, INT64_MIN}) {
    EXPECT_THROW(Utils::GetTime(t), common::ArgumentOutOfRangeException) << t;
  }
}

// ---- local text files ----------------------------------------------------

TEST_F(GameUtilsTest, LocalFilesRoundTripAndClear) {
  Build();
  EXPECT_EQ(Utils::FileDir(), (D() / "UserData/").string());
  // Asking for the folder does not create it, and loading while it is absent gives nullopt instead
  // of an exception. The saves below work without the test making the folder.
  EXPECT_FALSE(fs::exists(Utils::FileDir()));
  EXPECT_EQ(Utils::LoadLocalFile("settings"), std::nullopt);

  Utils::SaveLocalFile("settings", R"({"music":80,"名字":"玩家"})");
  EXPECT_EQ(Utils::LoadLocalFile("settings"), R"({"music":80,"名字":"玩家"})");
  Utils::SaveLocalFile("settings", "");  // replaced, not appended
  // An empty file loads as an empty string, which callers can tell from the nullopt of a missing
  // one.
  EXPECT_EQ(Utils::LoadLocalFile("settings"), "");

  Utils::SaveLocalFile("42", "room 42");
  Utils::SaveLocalFile("43", "room 43");
  // Takes a number and removes the file whose key is that number in decimal, here "42". The
  // neighbouring "43" has to survive.
  Utils::ClearLocalFile(42);
  EXPECT_EQ(Utils::LoadLocalFile("42"), std::nullopt);
  EXPECT_EQ(Utils::LoadLocalFile("43"), "room 43");
  Utils::ClearLocalFile(42);  // already gone: nothing to do
  Utils::ClearLocalFile(-7);
  // Clearing numbers that have no file must leave the other files alone.
  EXPECT_EQ(Utils::LoadLocalFile("settings"), "");
}

TEST_F(GameUtilsTest, KeysThatLeaveTheUserDataFolderAreRefused) {
  Build();
  // Gives the key with the embedded zero below a real file to hit, should it be cut short at the
  // zero.
  Utils::SaveLocalFile("inside", "x");
  fs::path outside = D() / "outside";
  // An absolute key names a file of D itself; one outside D is refused.
  const std::string absolute = (D().parent_path() / "absolute").string();
  // "a/../../outside" goes down one level and up two, so it ends beside UserData. Backslashes are
  // refused as separators as well. The explicit length of 21 keeps the text after the embedded
  // zero; without it the key would be plain "inside", which is allowed.
  const std::string keys[] = {
      "../outside",
      "a/../../outside",
      "..",
      absolute,
      "\\outside",
      "..\\outside",
      std::string("inside\0../../outside", 21),
      "",
  };
  // Saving and loading are both tried, because each has to refuse the key by itself.
  for (const std::string& key : keys) {
    EXPECT_THROW(Utils::SaveLocalFile(key, "escaped"), common::ArgumentException) << key;
    EXPECT_THROW(Utils::LoadLocalFile(key), common::ArgumentException) << key;
  }
  // An exception alone would not prove that nothing was written before it was thrown.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(absolute));
  // A dotted name that stays inside is an ordinary key.
  Utils::SaveLocalFile("..hidden", "fine");
  EXPECT_EQ(Utils::LoadLocalFile("..hidden"), "fine");
  EXPECT_EQ(Utils::LoadLocalFile("inside"), "x");
  // An absolute key pointing into the folder reaches the same file as the relative key "inside".
  EXPECT_EQ(Utils::LoadLocalFile((D() / "UserData/inside").string()), "x");
}

// ---- scaled pictures -----------------------------------------------------

TEST_F(GameUtilsTest, AScaledPictureIsWrittenAndReturned) {
  Build();
  // One size smaller than the 100 by 50 source, one larger and the smallest possible. The
  // proportions are not those of the source, so the picture is stretched to the requested size,
  // not fitted into it.
  const std::tuple<int, int, engine::PixelFormat> cases[] = {
      {30, 20, engine::PixelFormat::RGB24},
      {200, 300, engine::PixelFormat::RGBA32},
      {1, 1, engine::PixelFormat::RGB24}};
  auto source = TwoColours(100, 50);
  for (const auto& [width, height, format] : cases) {
    auto picture = TwoColours(100, 50, format);
    // Only the width goes into the name, so the widths in the table must differ from one another.
    fs::path file = D() / ("scaled" + std::to_string(width) + ".jpg");
    // The height comes before the width in this call, the reverse of the order in the table.
    // Swapping them still compiles, and only the size checks would notice.
    auto scaled = Utils::SaveScaledPicture(file.filename().string(), *picture, height, width);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width(), width);
    EXPECT_EQ(scaled->height(), height);
    EXPECT_EQ(scaled->format(), format);
    EXPECT_FALSE(scaled->mipmaps());
    EXPECT_FALSE(scaled->HasUnappliedChanges());
    // Reads the size from the written file, since the returned texture says nothing about what
    // reached the disk.
    EXPECT_EQ(engine_test::JpegSizeByDjpeg(file), (std::pair{width, height}));
  }
  // Pixel (x, y) samples the source at (x / width, y / height).
  auto scaled = Utils::SaveScaledPicture("s.jpg", *source, 5, 4);
  // The result is 4 wide and 5 high, so pixel (1, 0) samples at 1/4 = 0.25 and pixel (2, 4) at 2/4
  // = 0.5 and 4/5 = 0.8. No half-pixel offset is added.
  EXPECT_EQ(scaled->GetPixel(1, 0), source->GetPixelBilinear(0.25f, 0));
  EXPECT_EQ(scaled->GetPixel(2, 4), source->GetPixelBilinear(0.5f, 0.8f));
}

// ---- location --------------------------------------------------------------

struct Fix {
  bool ok;
  double latitude, longitude;
  // Exact comparison of doubles is fine here because the coordinates are passed on without
  // arithmetic.
  bool operator==(const Fix&) const = default;
};

// Lets a failed comparison print the coordinates instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Fix& f) {
  return os << "(" << f.ok << ", " << f.latitude << ", " << f.longitude << ")";
}

TEST_F(GameUtilsTest, LocationWithServicesOffAnswersAtOnce) {
  Build();
  // The location service is reached through static functions, so settings from an earlier test
  // could otherwise still apply.
  LocationService::Reset();
  EXPECT_FALSE(Utils::IsGPSEnable());
  std::vector<Fix> fixes;
  Utils::LocalAddress([&](bool ok, double lat, double lon) { fixes.push_back({ok, lat, lon}); });
  // The clock has not been advanced, so the answer was given inside the call itself.
  EXPECT_EQ(fixes, (std::vector<Fix>{{false, 0, 0}}));
  EXPECT_EQ(LocationService::lastRequest().starts, 0);
}

TEST_F(GameUtilsTest, LocationFixesAndTheirFailures) {
  struct Case {
    const char* name;
    engine::LocationSettings location;
    std::optional<Permission::Rule> permission;
    // With a start-up of 2.5 s the poll at 3 s is the first to see the fix. If permission comes
    // after 3 s, start-up ends at 5.5 s and the poll at 6 s sees it. Without a fix the task gives
    // up after 20 polls, and without permission after 30 s.
    double seconds;  // when the task answers (polls of one second)
    Fix expected;
    int requests;  // of the permission
  };
  // The start-up time falls between two polls on purpose, so the expected second does not depend
  // on which of two simultaneous events runs first.
  auto located = [](double lat, double lon, bool has_fix = true) {
    engine::LocationSettings s;
    s.enabled = true;
    s.has_fix = has_fix;
    s.startup_seconds = 2.5;
    s.fix = {lat, lon, 10};
    return s;
  };
  // Latitude and longitude both zero count as no fix, but a single zero, as on the equator, is a
  // real position. A rule of false with a time is granted that long after the request; with
  // nullopt it is never granted.
  const Case cases[] = {
      {"a fix", located(31.23, 121.47), std::nullopt, 3, {true, 31.23, 121.47}, 0},
      {"a fix at 0, 0", located(0, 0), std::nullopt, 3, {false, 0, 0}, 0},
      {"a fix on the equator", located(0, 121.47), std::nullopt, 3, {true, 0, 121.47}, 0},
      {"no fix within 20 polls", located(31.23, 121.47, false), std::nullopt, 20, {false, 0, 0}, 0},
      {"granted after 3 s",
       located(31.23, 121.47),
       Permission::Rule{false, 3.0},
       6,
       {true, 31.23, 121.47},
       1},
      {"never granted",
       located(31.23, 121.47),
       Permission::Rule{false, std::nullopt},
       30,
       {false, 0, 0},
       1},
  };
  Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case, because the service and the permissions keep their state between
    // cases.
    LocationService::Configure(c.location);
    if (c.permission)
      Permission::Configure({{Permission::FineLocation, *c.permission}});
    else
      Permission::Reset();
    std::vector<Fix> fixes;
    Utils::LocalAddress([&](bool ok, double lat, double lon) { fixes.push_back({ok, lat, lon}); });
    EXPECT_TRUE(fixes.empty());
    // Brackets the answer within one second: for an expected 3 s there must be nothing at 2.5 s
    // and an answer at 3.5 s.
    Advance(c.seconds - 0.5);
    EXPECT_TRUE(fixes.empty()) << "answered early";
    Advance(1);
    EXPECT_EQ(fixes, std::vector<Fix>{c.expected});
    EXPECT_EQ(Permission::requestCount(Permission::FineLocation), c.requests);
    // The service must be stopped after failures too, not only after a fix.
    EXPECT_EQ(LocationService::status(), engine::LocationServiceStatus::Stopped);
    EXPECT_EQ(LocationService::lastRequest().desiredAccuracyInMeters, 50);
    EXPECT_EQ(LocationService::lastRequest().updateDistanceInMeters, 50);
    // Runs on well past the answer, so a poll or timeout left behind would show up as a second
    // entry.
    Advance(30);
    EXPECT_EQ(fixes.size(), 1u);
  }
}

TEST_F(GameUtilsTest, LocationWithoutACallbackDoesNothing) {
  Build();
  engine::LocationSettings s;
  s.enabled = true;
  LocationService::Configure(s);
  // Location is switched on here, so the missing start below can only come from the missing
  // callback.
  EXPECT_TRUE(Utils::IsGPSEnable());
  Utils::LocalAddress(nullptr);
  Advance(3);
  EXPECT_EQ(LocationService::lastRequest().starts, 0);
}

// ---- downloads -------------------------------------------------------------

TEST_F(GameUtilsTest, ADownloadWritesTheFileThenCallsBack) {
  Build();
  PictureServer server("/files/rules.txt");
  server.Set({200, "规则 v2\n", "text/plain"});
  fs::path file = D() / "rules.txt";
  // An older file under the same name has to be replaced completely.
  WriteFile(file, "old rules");
  int calls = 0;
  bool written_before_call = false;
  Utils::DownloadFile(server.Url(), "rules.txt", [&] {
    // The file is read inside the callback, because a check after the wait could not tell whether
    // the write came first.
    ++calls;
    written_before_call = common::ReadFile(file) == "规则 v2\n";
  });
  ASSERT_TRUE(RunUntil([&] { return calls > 0; }));
  EXPECT_TRUE(written_before_call);
  // Further frames would reveal a callback that fires again.
  engine_->RunFrames(10);
  EXPECT_EQ(calls, 1);
}

TEST_F(GameUtilsTest, AFailedDownloadWritesNothingAndNeverCallsBack) {
  Build();
  PictureServer server("/files/rules.txt");
  struct Case {
    const char* name;
    PictureServer::Answer answer;
  };
  const Case cases[] = {{"not found", {404, "missing", "text/plain"}},
                        {"server error", {500, "broken", "text/plain"}},
                        {"forbidden", {403, "", "text/plain"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Set(c.answer);
    // The server's list of requests grows from case to case, so the wait below counts from here.
    size_t before = server.targets().size();
    fs::path fresh = D() / "fresh.txt", kept = D() / "kept.txt";
    // The existing file shows that a failure neither empties nor replaces what was there, while
    // "fresh.txt" shows that nothing new appears.
    WriteFile(kept, "kept");
    int calls = 0;
    Utils::DownloadFile(server.Url(), "fresh.txt", [&] { ++calls; });
    Utils::DownloadFile(server.Url(), "kept.txt", [&] { ++calls; });
    ASSERT_TRUE(RunUntil([&] { return server.targets().size() == before + 2; }));
    // The server has seen both requests by now, but the client may not have handled the answers
    // yet. No callback marks that moment, so a number of frames is run instead.
    engine_->RunFrames(120);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(common::ReadFile(kept), "kept");
  }
  // Nothing to connect to at all.
  int calls = 0;
  // The download hands back nothing to wait on, so a plain request for the same URL shows when
  // such a failure has been reported.
  auto request = HTTPManager::SendRequest("not a url", nullptr);
  Utils::DownloadFile("not a url", "fresh.txt", [&] { ++calls; });
  ASSERT_TRUE(RunUntil([&] { return request->State == HTTPRequest::kFailed; }));
  engine_->RunFrames(60);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(fs::exists(D() / "fresh.txt"));
}

// A URL from a script names a local file only inside the data folders.
TEST_F(GameUtilsTest, ADownloadOfALocalFileOutsideTheDataFoldersIsRefused) {
  Build();
  WriteFile(D() / "source.txt", "local copy");
  int calls = 0;
  Utils::DownloadFile("file://" + (D() / "source.txt").string(), "copy.txt", [&] { ++calls; });
  Utils::DownloadFile("file:///etc/hostname", "stolen.txt", [&] { ++calls; });
  auto probe = HTTPManager::SendRequest("file:///etc/hostname", nullptr);
  // Waits for the permitted copy and for the refusal of the probe, so the refused download has had
  // a similar chance to finish before its file is looked for.
  ASSERT_TRUE(RunUntil([&] { return calls == 1 && probe->State == HTTPRequest::kFailed; }));
  engine_->RunFrames(10);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(common::ReadFile(D() / "copy.txt"), "local copy");
  EXPECT_FALSE(fs::exists(D() / "stolen.txt"));
  ASSERT_TRUE(probe->Exception);
  EXPECT_STREQ(probe->Exception->what(), "File URL outside the data folders");
}

TEST_F(GameUtilsTest, HttpRequestsReportTheirStates) {
  Build();
  PictureServer ok("/ok");
  ok.Set({200, "body", "text/plain"});
  PictureServer missing("/missing");
  missing.Set({404, "", "text/plain"});

  std::vector<std::string> finished;
  auto a = HTTPManager::SendRequest(ok.Url(), [&](HTTPRequest& r, HTTPResponse& response) {
    // The handler gets the response owned by the request, not a separate copy.
    EXPECT_EQ(&response, r.Response.get());
    finished.push_back("ok");
  });
  auto b = HTTPManager::SendRequest(
      missing.Url(), [&](HTTPRequest&, HTTPResponse&) { finished.push_back("missing"); });
  // The call returns while the request is still running. The response object exists already but
  // does not report success, so callers must look at the state first.
  EXPECT_EQ(a->State, HTTPRequest::kRunning);
  ASSERT_TRUE(a->Response);
  EXPECT_FALSE(a->Response->IsSuccess);
  EXPECT_EQ(b->State, HTTPRequest::kRunning);
  // Both run at once, on one runner object.
  ASSERT_TRUE(RunUntil([&] { return finished.size() == 2; }));
  // Counted only after both requests have finished, so the runner has to outlive its requests to
  // be found here.
  int runners = 0;
  for (const auto& object : engine_->objects())
    if (object->name() == "HTTPManager") ++runners;
  EXPECT_EQ(runners, 1);

  EXPECT_EQ(a->State, HTTPRequest::kSucceeded);
  EXPECT_TRUE(a->Response->IsSuccess);
  ASSERT_TRUE(a->Response->Data);
  EXPECT_EQ(std::string(a->Response->Data->begin(), a->Response->Data->end()), "body");
  EXPECT_FALSE(a->Exception);

  EXPECT_EQ(b->State, HTTPRequest::kFailed);
  EXPECT_FALSE(b->Response->IsSuccess);
  // A failed request carries an exception and no data, although the server did reply; a successful
  // one is the other way round.
  EXPECT_FALSE(b->Response->Data);
  ASSERT_TRUE(b->Exception);
  EXPECT_NE(std::string(b->Exception->what()), "");

  // A request without a handler still runs to its end.
  auto c = HTTPManager::SendRequest(ok.Url(), nullptr);
  ASSERT_TRUE(RunUntil([&] { return c->State == HTTPRequest::kSucceeded; }));
}

}  // namespace

}  // namespace roomshell
