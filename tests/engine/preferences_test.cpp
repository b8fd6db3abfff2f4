// The preference store: values survive a save and a restart, the file is
// replaced atomically, and a damaged file never stops the engine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/errors.h"
#include "engine/log.h"
#include "engine/preferences.h"
#include "tests/support/engine_fixture.h"

namespace {

using engine::Preferences;
using engine_test::EngineTest;

// Values are set through the static Preferences interface, written by Save and read back after
// Restart, which brings up an engine that has only the file to go by. Tests of damaged files skip
// the store and write the bytes themselves before restarting. The order matters throughout: what
// is not saved before Restart is gone.
class PreferencesTest : public EngineTest {
 protected:
  std::filesystem::path File() const { return dir_.path() / "data" / "preferences.txt"; }
  // Binary mode keeps the line ends exactly as given, which the format cases depend on. The stream
  // closes on return, so the text is on disk before a Restart reads it.
  void WriteFile(const std::string& text) {
    std::ofstream out(File(), std::ios::binary | std::ios::trunc);
    out << text;
  }
};

TEST_F(PreferencesTest, ValuesSurviveSaveAndRestart) {
  // The explicit length of 26 carries the string past its embedded NUL; without it the constructor
  // would stop after 22 characters. Tab and newline also separate fields and lines in the file, so
  // they survive only if escaped.
  const std::string awkward = std::string("tab\there\nline\\back\rret\0nul", 26);
  Preferences::SetInt("music", 7);
  Preferences::SetInt("min", INT32_MIN);
  Preferences::SetString("name", "玩家一");
  Preferences::SetString(awkward, awkward);
  Preferences::SetString("empty", "");
  Preferences::Save();
  Restart();
  EXPECT_EQ(Preferences::GetInt("music"), 7);
  EXPECT_EQ(Preferences::GetInt("min"), INT32_MIN);
  EXPECT_EQ(Preferences::GetString("name"), "玩家一");
  EXPECT_EQ(Preferences::GetString(awkward), awkward);
  EXPECT_TRUE(Preferences::HasKey("empty"));
  // A stored empty string is a value, not a missing key, so the default is not used.
  EXPECT_EQ(Preferences::GetString("empty", "default"), "");
}

TEST_F(PreferencesTest, UnsavedChangesAreLost) {
  Preferences::SetInt("sound", 3);
  Preferences::Save();
  Preferences::SetInt("sound", 4);
  // Neither the new value nor the deletion was saved, so the restart brings back 3. Shutting the
  // engine down does not save by itself.
  Preferences::DeleteKey("sound");
  Restart();
  EXPECT_EQ(Preferences::GetInt("sound"), 3);
}

TEST_F(PreferencesTest, MissingKeysAndOtherTypesGiveTheDefault) {
  Preferences::SetString("text", "5");
  Preferences::SetInt("number", 5);
  // Types are not converted: the string "5" is no int, and the int 5 below is no string.
  EXPECT_EQ(Preferences::GetInt("text", -1), -1);
  EXPECT_EQ(Preferences::GetString("number", "none"), "none");
  EXPECT_EQ(Preferences::GetInt("absent", 9), 9);
  EXPECT_FALSE(Preferences::HasKey("absent"));
  Preferences::DeleteKey("text");
  EXPECT_FALSE(Preferences::HasKey("text"));
  Preferences::DeleteAll();
  EXPECT_FALSE(Preferences::HasKey("number"));
}

TEST_F(PreferencesTest, SaveReplacesTheFileWithoutLeavingATemporary) {
  Preferences::SetInt("a", 1);
  Preferences::Save();
  Preferences::SetInt("b", 2);
  Preferences::Save();
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "data")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"preferences.txt"}));
  // A temporary left over from a crash during an earlier save is not read.
  common::AtomicReplace(File().string() + ".tmp", std::string("garbage"));
  Restart();
  EXPECT_EQ(Preferences::GetInt("b"), 2);
}

TEST_F(PreferencesTest, MissingFileIsAnEmptyStore) {
  // The fixture's engine is already running here, so starting up does not create the file.
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_FALSE(Preferences::HasKey("music"));
}

class CorruptPreferencesTest : public PreferencesTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(CorruptPreferencesTest, IsLoggedAndTreatedAsEmpty) {
  WriteFile(GetParam());
  std::vector<engine::LogType> types;
  // The subscription must come before Restart, because the warning is logged while the new engine
  // loads the file. Comparing with a one-element list also rules out a second log entry of any
  // type.
  int id = engine::Log::Subscribe(
      [&](const std::string&, const std::string&, engine::LogType type) { types.push_back(type); });
  Restart();
  engine::Log::Unsubscribe(id);
  EXPECT_EQ(types, (std::vector<engine::LogType>{engine::LogType::Warning}));
  // Some of the files hold a readable music entry beside the damage, such as the one with a blank
  // last line. The whole file is dropped, not just the bad line.
  EXPECT_FALSE(Preferences::HasKey("music"));
  // The store still works and a save repairs the file.
  Preferences::SetInt("music", 1);
  Preferences::Save();
  Restart();
  EXPECT_EQ(Preferences::GetInt("music"), 1);
}

// The cases go from a bad first line to bad entries: trailing letters after a number, a number
// above the int32 maximum of 2147483647, no number, an unknown type letter, a missing value and an
// unknown escape.
INSTANTIATE_TEST_SUITE_P(
    Files, CorruptPreferencesTest,
    ::testing::Values("", "not a preferences file\n", "roomshell-preferences 2\n",
                      "roomshell-preferences 1\ni\tmusic\t12x\n",
                      "roomshell-preferences 1\ni\tmusic\t99999999999\n",
                      "roomshell-preferences 1\ni\tmusic\t\n",
                      "roomshell-preferences 1\nx\tmusic\t1\n",
                      "roomshell-preferences 1\ns\tmusic\n",
                      "roomshell-preferences 1\ns\tmusic\tbad\\q\n",
                      "roomshell-preferences 1\ni\tmusic\t1",  // torn last line
                      "roomshell-preferences 1\ni\tmusic\t1\n\n"));

TEST_F(PreferencesTest, UnwritableLocationThrowsIOException) {
  WriteFile("a plain file where a directory would be needed");
  // The parent of this path is a regular file, so no directory can be made there. A store of its
  // own leaves the engine's store out of it.
  engine::PreferenceStore store(dir_.path() / "data" / "preferences.txt" / "nested");
  store.SetInt("a", 1);
  EXPECT_THROW(store.Save(), common::IOException);
}

}  // namespace
