// Which errors count as one: numbers and addresses of the message do not
// matter, the place (the top frames) does.
#include "common/error_signature.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using common::ErrorSignature;

// Six lines chosen so that the header, the leading error frame, three frames that count and one
// frame below them are all present.
const char* kTraceback =
    "stack traceback:\n"
    "\t[C]: in function 'error'\n"
    "\tMain.lua:4: in function 'Check'\n"
    "\tMain.lua:9: in function <Main.lua:8>\n"
    "\t[C]: at 0x55d0c0a1b2c3\n"
    "\tMain.lua:20: in main chunk";

TEST(ErrorSignatureTest, MasksNumbersAndAddressesButNotNames) {
  struct Case {
    const char* text;
    bool digits;
    const char* masked;
  };
  // A digit run right after a letter stays, so player2 and the 1 of v1 survive while .2.3 becomes
  // .#.#. A bare 0x has no hex digits to mask as an address, so its 0 is masked as a number. With
  // digits false only addresses change: #0 and :57 stay.
  const Case cases[] = {
      {"Main.lua:4: no player 1234", true, "Main.lua:#: no player #"},
      {"bad argument #2 to 'x' (number expected, got table: 0x7f3a2c00ab10)", true,
       "bad argument ## to 'x' (number expected, got table: 0x?)"},
      {"player2 and v1.2.3", true, "player2 and v1.#.#"},
      {"#0 0x000055d0c0a1b2c3 Foo()+0x43 (foo.cpp:57)", false, "#0 0x? Foo()+0x? (foo.cpp:57)"},
      {"0x", true, "#x"},
      {"ends with 0", true, "ends with #"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorSignature::Mask(c.text, c.digits), c.masked);
}

TEST(ErrorSignatureTest, TheTextIsTheMaskedMessageAndTheTopFrames) {
  // Line numbers are masked in the message but kept in the frames, where they tell places apart;
  // only addresses are masked there.
  EXPECT_EQ(ErrorSignature::Text("Main.lua:4: boom 17", kTraceback),
            "Main.lua:#: boom #\n"
            "Main.lua:4: in function 'Check'\n"
            "Main.lua:9: in function <Main.lua:8>\n"
            "[C]: at 0x?");
  // Without frames no trailing newline is added.
  EXPECT_EQ(ErrorSignature::Text("boom", ""), "boom");
}

TEST(ErrorSignatureTest, SameErrorSameSignatureOtherPlaceOtherSignature) {
  const std::string one = ErrorSignature::Of("Main.lua:4: boom 17", kTraceback);
  EXPECT_EQ(one.size(), 16u);
  EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos) << one;
  // 17 and 18 both mask to #.
  EXPECT_EQ(ErrorSignature::Of("Main.lua:4: boom 18", kTraceback), one);
  std::string elsewhere = kTraceback;
  elsewhere.replace(elsewhere.find("Main.lua:9:"), 11, "Main.lua:10:");
  EXPECT_NE(ErrorSignature::Of("Main.lua:4: boom 17", elsewhere), one);
  EXPECT_NE(ErrorSignature::Of("Main.lua:4: bang 17", kTraceback), one);
  // Frames below the top ones do not matter.
  std::string deeper = kTraceback;
  // Main.lua:20 is the fourth frame after the skipped error frame, one past the three that count.
  deeper.replace(deeper.find("Main.lua:20:"), 12, "Other.lua:3:");
  EXPECT_EQ(ErrorSignature::Of("Main.lua:4: boom 17", deeper), one);
}

}  // namespace
