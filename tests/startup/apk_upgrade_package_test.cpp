/*
 * Checks an app update from its JSON description to the installed file. Description() supplies a
 * valid object and the parse tests spoil one member at a time, so a refusal points to that
 * member's rule. The CheckInstalled test wraps the same description in a platform object and
 * compares it with an installed version handed over by a callback. The file tests build a small
 * installer in a temporary directory, with a package whose size and digest are computed from it,
 * then damage copies of it to see what Validate and Publish refuse.
 */
#include "startup/apk_upgrade_package.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/atomic_file.h"
#include "common/encoding.h"
#include "common/errors.h"
#include "common/json.h"
#include "tests/support/engine_fixture.h"

namespace roomshell {

namespace {

using common::Json;

// Has the 64 hex digits of a SHA-256 but belongs to no file, as parsing looks at its form alone.
// The letters in it matter: they give the lower-case test something to convert.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds a new object on each call, so a test can overwrite members without touching another case.
// The values 1024 and 42 are compared again further down.
Json Description() {
  return Json::Parse(R"({"enabled": true, "url": "https://dl.example.com/app.apk",
    "sha256": ")" + kDigest +
                     R"(", "size": 1024, "version_code": 42})");
}

// One replacement in an otherwise valid description: value takes the place of the member called
// key.
struct ParseCase {
  const char* key;
  Json value;
  bool accepted;
};

// Writes the value as JSON, so the trace of a failed case tells the number 0 from the string "0".
std::string Describe(const ParseCase& c) { return std::string(c.key) + " = " + c.value.Write(); }

// Addresses must be absolute https ones, whatever the case of the scheme, with no user part and no
// fragment, even an empty one after "@" or "#". A digest must match as a whole string: 64 good
// digits followed by a newline are refused.
TEST(ApkUpgradePackageTryParse, EachFieldRule) {
  // The rows sit on both sides of the limits: size runs from 1 to 2147483647 and version_code from
  // 1 to 9223372036854775807, one more being refused. Both also come as strings of plain digits,
  // so "2048" passes while a sign, a space or a comma fails.
  const ParseCase cases[] = {
      {"url", Json(), false},
      {"url", Json(5), false},
      {"url", "http://dl.example.com/app.apk", false},
      {"url", "ftp://dl.example.com/app.apk", false},
      {"url", "https://user:pw@dl.example.com/app.apk", false},
      {"url", "https://@dl.example.com/app.apk", false},
      {"url", "https://dl.example.com/app.apk#part", false},
      {"url", "https://dl.example.com/app.apk#", false},
      {"url", "/app.apk", false},
      {"url", "dl.example.com/app.apk", false},
      {"url", "HTTPS://dl.example.com/app.apk?v=3", true},
      {"sha256", Json(), false},
      {"sha256", kDigest.substr(1), false},
      {"sha256", kDigest + "0", false},
      {"sha256", kDigest + "\n", false},
      {"sha256", "g" + kDigest.substr(1), false},
      {"sha256", Json(12345), false},
      {"size", Json(), false},
      {"size", Json(0), false},
      {"size", Json(-1), false},
      {"size", Json(int64_t{2147483648}), false},
      {"size", Json(2147483647), true},
      {"size", Json(1), true},
      {"size", "2048", true},
      {"size", "+2048", false},
      {"size", " 2048", false},
      {"size", "2048 ", false},
      {"size", "2,048", false},
      {"size", "", false},
      {"size", "99999999999999999999", false},
      {"size", Json(1.5), false},
      {"size", Json(true), false},
      {"size", Json::Array(), false},
      {"version_code", Json(), false},
      {"version_code", Json(0), false},
      {"version_code", "0", false},
      {"version_code", Json(-3), false},
      {"version_code", "7", true},
      {"version_code", "-7", false},
      {"version_code", Json(int64_t{9223372036854775807}), true},
      {"version_code", "9223372036854775808", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(Describe(c));
    Json data = Description();
    data.Set(c.key, c.value);
    std::optional<ApkUpgradePackage> package;
    // Starts with an old message, so the accepted cases prove that TryParse clears it.
    std::optional<std::string> error = "stale";
    EXPECT_EQ(ApkUpgradePackage::TryParse(&data, package, error), c.accepted);
    if (c.accepted) {
      EXPECT_TRUE(package.has_value());
      EXPECT_FALSE(error.has_value());
    } else {
      EXPECT_FALSE(package.has_value());
      EXPECT_EQ(error, ApkUpgradePackage::kIncompleteDescription);
    }
  }
}

// A null pointer means there is no description and gives the ordinary message. A JSON string is
// refused too, even when its text would be a good address.
TEST(ApkUpgradePackageTryParse, AbsentOrNonObjectData) {
  std::optional<ApkUpgradePackage> package;
  std::optional<std::string> error;
  EXPECT_FALSE(ApkUpgradePackage::TryParse(nullptr, package, error));
  EXPECT_EQ(error, ApkUpgradePackage::kIncompleteDescription);
  Json text("https://dl.example.com/app.apk");
  EXPECT_FALSE(ApkUpgradePackage::TryParse(&text, package, error));
}

// Normalising lowers the scheme and host, drops the default port 443, resolves "/releases/../" to
// "/" and keeps the query.
TEST(ApkUpgradePackageTryParse, KeepsTheNormalisedAddressAndALowerCaseDigest) {
  Json data = Description();
  data.Set("url", "HTTPS://DL.Example.com:443/releases/../app.apk?v=3");
  std::string upper = kDigest;
  // The cast matters because toupper is undefined for a negative char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  data.Set("sha256", upper);
  // Leading zeros are allowed and the number stays decimal: "0001024" gives 1024.
  data.Set("size", "0001024");
  std::optional<ApkUpgradePackage> package;
  std::optional<std::string> error;
  ASSERT_TRUE(ApkUpgradePackage::TryParse(&data, package, error));
  EXPECT_EQ(package->Url, "https://dl.example.com/app.apk?v=3");
  EXPECT_EQ(package->Sha256, kDigest);
  EXPECT_EQ(package->Size, 1024);
  EXPECT_EQ(package->VersionCode, 42);

  // A port other than the default stays, and an empty path becomes "/". The package still holds
  // the first result here, so this also shows that a later parse replaces it.
  data.Set("url", "https://dl.example.com:8443");
  ASSERT_TRUE(ApkUpgradePackage::TryParse(&data, package, error));
  EXPECT_EQ(package->Url, "https://dl.example.com:8443/");
}

TEST(ApkUpgradePackageCheckInstalled, OnlyAnEnabledValidDescriptionAsksTheInstalledVersion) {
  struct Case {
    const char* name;
    const char* apk_update;  // JSON of the member, or nullptr for none
    // Zero is how the callback says that the version could not be read, which ends in Failed and
    // not in an offer.
    int64_t installed;
    ApkUpgradePackage::InstallerCheck expected;
    const char* error;
    bool asks_installed;
  };
  using C = ApkUpgradePackage::InstallerCheck;
  // The described version is 42, so installed versions 41, 42 and 43 cover older, equal and newer.
  // These strings must outlive the table below, which keeps pointers into them.
  const std::string valid = Description().Write();
  std::string as_text = valid;
  // The first "true" in the text is the value of enabled. In quotes it becomes a string, which
  // does not count as enabled.
  as_text.replace(as_text.find("true"), 4, "\"true\"");
  std::string disabled = valid;
  disabled.replace(disabled.find("true"), 4, "false");
  std::string broken = valid;
  broken.replace(broken.find("https"), 5, "http");
  const Case cases[] = {
      {"absent", nullptr, 41, C::Skip, nullptr, false},
      {"not an object", "[1]", 41, C::Skip, nullptr, false},
      {"enabled as a string", as_text.c_str(), 41, C::Skip, nullptr, false},
      {"disabled", disabled.c_str(), 41, C::Skip, nullptr, false},
      {"invalid description", broken.c_str(), 41, C::Failed,
       ApkUpgradePackage::kIncompleteDescription, false},
      {"installed unknown", valid.c_str(), 0, C::Failed, ApkUpgradePackage::kCannotReadInstalled,
       true},
      {"installed older", valid.c_str(), 41, C::Offer, nullptr, true},
      {"installed equal", valid.c_str(), 42, C::UpToDate, nullptr, true},
      {"installed newer", valid.c_str(), 43, C::UpToDate, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json platform = Json::Object();
    platform.Set("version", "1.2.0");
    if (c.apk_update != nullptr) platform.Set("apk_update", Json::Parse(c.apk_update));
    // Set by the callback itself, so it shows whether CheckInstalled asked for the version or
    // decided without it.
    bool asked = false;
    std::optional<ApkUpgradePackage> package;
    std::optional<std::string> error;
    auto result = ApkUpgradePackage::CheckInstalled(
        platform,
        [&] {
          asked = true;
          return c.installed;
        },
        package, error);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(asked, c.asks_installed);
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_FALSE(error.has_value());
    }
    // The package is handed out for UpToDate as well as Offer. With an unknown installed version
    // it stays empty, although the description was valid.
    EXPECT_EQ(package.has_value(), c.expected == C::Offer || c.expected == C::UpToDate);
  }
}

// EVP_Digest sets len to 32 for SHA-256, so just that part of the larger buffer becomes the 64
// lower-case digits.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return common::HexLower({digest, len});
}

class ApkUpgradePackageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Begins with the signature of a ZIP entry. With the filler and the ending the installer has 4
    // + 3000 + 14 = 3018 bytes, and package_ describes exactly these.
    installer_.assign("PK\x03\x04", 4);
    installer_.append(3000, 'x');
    installer_.append("end of archive");
    package_.Url = "https://dl.example.com/app.apk";
    package_.Sha256 = Sha256Hex(installer_);
    package_.Size = static_cast<int64_t>(installer_.size());
    package_.VersionCode = 42;
  }
  // Replaces a file of the same name. The stream is a temporary that closes at the end of its
  // statement, so the data is on disk when the path is returned.
  std::filesystem::path Write(const std::string& name, const std::string& data) {
    std::ofstream(dir_ / name, std::ios::binary) << data;
    return dir_ / name;
  }

  // The message Validate raises for `path`, or "" when it accepts it.
  std::string ValidateMessage(const std::filesystem::path& path) {
    // Catches just the exception for bad data; another kind escapes and fails the test.
    try {
      package_.Validate(path);
      return "";
    } catch (const common::InvalidDataException& e) {
      return e.what();
    }
  }

  // Must stay above dir_, which is initialised from it, as members are set up in order of
  // declaration.
  engine_test::TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
  std::string installer_;
  ApkUpgradePackage package_;
};

TEST_F(ApkUpgradePackageFiles, ValidateChecksLengthThenSignatureThenDigest) {
  std::string not_zip = installer_;
  not_zip[0] = 'Q';
  ApkUpgradePackage not_zip_package = package_;
  // The digest is taken from the changed bytes, and the length is the same, so the signature is
  // the one check left to fail.
  not_zip_package.Sha256 = Sha256Hex(not_zip);
  std::string tampered = installer_;
  // Byte 100 lies in the filler, so length and signature still hold and the digest has to catch
  // it.
  tampered[100] = 'y';

  EXPECT_EQ(ValidateMessage(Write("good.apk", installer_)), "");
  EXPECT_EQ(ValidateMessage(dir_ / "missing.apk"), ApkUpgradePackage::kIncompleteFile);
  // Without its first byte the file has also lost its signature and its digest, yet the message is
  // about length, so length is checked first.
  EXPECT_EQ(ValidateMessage(Write("short.apk", installer_.substr(1))),
            ApkUpgradePackage::kIncompleteFile);
  EXPECT_EQ(ValidateMessage(Write("long.apk", installer_ + "!")),
            ApkUpgradePackage::kIncompleteFile);
  EXPECT_EQ(ValidateMessage(Write("tampered.apk", tampered)), ApkUpgradePackage::kDigestMismatch);
  // A directory in place of the file is reported like a missing one.
  std::filesystem::create_directory(dir_ / "folder.apk");
  EXPECT_EQ(ValidateMessage(dir_ / "folder.apk"), ApkUpgradePackage::kIncompleteFile);

  // Right length and digest, but not a ZIP archive.
  auto path = Write("notzip.apk", not_zip);
  try {
    // Called directly because ValidateMessage checks against package_, whose digest is that of the
    // good installer.
    not_zip_package.Validate(path);
    ADD_FAILURE() << "accepted";
  } catch (const common::InvalidDataException& e) {
    EXPECT_STREQ(e.what(), ApkUpgradePackage::kNotAnInstaller);
  }
}

// Publish checks the part file before it touches the destination, so a refused download leaves the
// older installer as it was.
TEST_F(ApkUpgradePackageFiles, PublishReplacesOnlyWithAValidFile) {
  auto destination = Write("apk-update.apk", "an older installer");
  auto bad = Write("apk-update.apk.part", installer_.substr(0, 10));
  EXPECT_THROW(package_.Publish(bad, destination), common::InvalidDataException);
  EXPECT_EQ(common::ReadFile(destination), "an older installer");

  auto good = Write("apk-update.apk.part", installer_);
  package_.Publish(good, destination);
  EXPECT_EQ(common::ReadFile(destination), installer_);
  // The part file is gone after a successful publish.
  EXPECT_FALSE(std::filesystem::exists(good));

  // The destination need not exist beforehand.
  auto fresh = dir_ / "fresh.apk";
  package_.Publish(Write("fresh.apk.part", installer_), fresh);
  EXPECT_EQ(common::ReadFile(fresh), installer_);
}

}  // namespace

}  // namespace roomshell
