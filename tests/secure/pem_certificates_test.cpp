#include "secure/pem_certificates.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/atomic_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace roomshell {

namespace {

using secure::CountPemCertificates;
using secure::FirstUnreadableCertificate;

class PemCertificatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first_ = common::ReadFile(engine_test::MakeAuthority(dir_.path(), "first").cert_file);
    second_ = common::ReadFile(engine_test::MakeAuthority(dir_.path(), "second").cert_file);
    trusted_ = common::ReadFile(engine_test::WriteTrustedForm(
        engine_test::MakeAuthority(dir_.path(), "third").cert_file, dir_.path() / "trusted.pem"));
  }

  // `pem` with a character outside base64 in the middle of its body.
  static std::string Damaged(std::string pem) {
    pem[pem.find('\n') + 40] = '!';
    return pem;
  }

  engine_test::TempDir dir_;
  std::string first_;
  std::string second_;
  std::string trusted_;  // "BEGIN TRUSTED CERTIFICATE"
};

TEST_F(PemCertificatesTest, ReportsTheFirstCertificateThatDoesNotParse) {
  const std::string key_only = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string cut = first_.substr(0, first_.size() / 2);
  struct Case {
    const char* name;
    std::string pem;
    size_t blocks;
    std::optional<size_t> unreadable;  // position of the first that fails
  };
  const Case cases[] = {
      {"empty", "", 0, std::nullopt},
      {"a key but no certificate", key_only, 0, std::nullopt},
      {"one certificate", first_, 1, std::nullopt},
      {"two, with text around them", "# bundle\n" + first_ + "\n" + second_ + "trailer\n", 2,
       std::nullopt},
      {"the first cut short", cut, 1, 1},
      {"the second damaged", first_ + Damaged(second_), 2, 2},
      {"the first damaged, the second sound", Damaged(first_) + second_, 2, 1},
      {"one with trust settings", trusted_, 1, std::nullopt},
      {"both forms mixed", first_ + trusted_ + second_, 3, std::nullopt},
      {"trust settings damaged", first_ + Damaged(trusted_), 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountPemCertificates(c.pem), c.blocks);
    const auto problem = FirstUnreadableCertificate(c.pem, c.blocks);
    ASSERT_EQ(problem.has_value(), c.unreadable.has_value());
    if (problem) {
      EXPECT_EQ(problem->position, *c.unreadable);
      EXPECT_FALSE(problem->reason.empty());
    }
  }
}

// A caller that counted more blocks than parse (a marker inside a comment,
// say) hears of the missing one instead of reading past the end.
TEST_F(PemCertificatesTest, MoreCertificatesAskedForThanTheBundleHolds) {
  const auto problem = FirstUnreadableCertificate(first_, 2);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->position, 2u);
}

}  // namespace

}  // namespace roomshell
