/*
 * Runs tables of texts through common::ParseLong and common::ParseDouble with bounds that are
 * themselves allowed, and compares both the returned bool and the output variable with the row's
 * optional, where nullopt stands for a refusal.
 */
#include "common/number_text.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(NumberText, WholeTextsInsideTheBoundsAreTaken) {
  struct Case {
    const char* text;
    long min, max;
    std::optional<long> value;
  };
  const Case cases[] = {
      {"5", 1, 10, 5},
      {"1", 1, 10, 1},
      {"10", 1, 10, 10},
      {" 7", 1, 10, 7},
      {"+7", 1, 10, 7},
      {"-3", -5, 5, -3},
      {"0", 1, 10, std::nullopt},
      {"11", 1, 10, std::nullopt},
      {"", 1, 10, std::nullopt},
      {"5x", 1, 10, std::nullopt},
      {"5 ", 1, 10, std::nullopt},
      {"0x5", 0, 10, std::nullopt},
      {"99999999999999999999", 0, 65535, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects -42, so the second check shows that a refused text such as "5x" leaves out as
    // it was.
    long out = -42;
    EXPECT_EQ(common::ParseLong(c.text, c.min, c.max, out), c.value.has_value());
    EXPECT_EQ(out, c.value.value_or(-42));
  }
}

TEST(NumberText, FloatingPointBoundsAndNonNumbers) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"0.5", 0.5},
      {"86400", 86400},
      {"1e2", 100},
      {"0.0001", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"1e999", std::nullopt},
      {"2s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Below the lower bound of 0.001, so -1 can't pass for a parsed value.
    double out = -1;
    EXPECT_EQ(common::ParseDouble(c.text, 0.001, 86400, out), c.value.has_value());
    EXPECT_EQ(out, c.value.value_or(-1));
  }
}

}  // namespace
