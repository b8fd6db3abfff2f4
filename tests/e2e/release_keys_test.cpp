// The key set a build's client is made with, as the README's "a release of
// your own" steps change it: `roomshell-release keygen`, then a configure
// with -DROOMSHELL_RELEASE_KEYS. The build's own cmake/ReleaseKeys.cmake runs
// in a small project of the test's (no compiler needed); the build must name
// the key set and its signing key in release-key-set.txt, which the play
// script of ./run signs the sample game with.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;  // standard output and error
};

Outcome RunProgram(std::vector<std::string> argv, const fs::path& scratch) {
  e2e::ChildProcess child(std::move(argv), scratch / "stderr");
  Outcome outcome;
  outcome.output = child.ReadRest(std::chrono::seconds(120));
  outcome.status = child.Wait(std::chrono::seconds(60));
  outcome.output += common::ReadFile(scratch / "stderr");
  return outcome;
}

// The base64 modulus a key file lists.
std::string ModulusOf(const fs::path& key_file) {
  const std::string json = common::ReadFile(key_file);
  const size_t at = json.find('"', json.find(':', json.find("\"modulus\"")) + 1) + 1;
  return json.substr(at, json.find('"', at) - at);
}

class ReleaseKeySet : public testing::Test {
 protected:
  void SetUp() override {
    project_ = temp_.path() / "project";
    build_ = temp_.path() / "build";
    common::AtomicReplace(project_ / "CMakeLists.txt",
                          "cmake_minimum_required(VERSION 3.20)\n"
                          "project(keys NONE)\n"
                          "list(APPEND CMAKE_MODULE_PATH \"" ROOMSHELL_SOURCE_DIR
                          "/cmake\")\n"
                          "include(ReleaseKeys)\n"
                          "roomshell_release_key_material(unit)\n");
  }
  Outcome Configure(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {ROOMSHELL_CMAKE_COMMAND, "-S", project_.string(), "-B",
                                     build_.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return RunProgram(argv, temp_.path());
  }
  // `roomshell-release keygen --out DIR`.
  void Keygen(const fs::path& dir) {
    const Outcome keygen =
        RunProgram({ROOMSHELL_RELEASE_PATH, "keygen", "--out", dir.string()}, temp_.path());
    ASSERT_EQ(keygen.status, 0) << keygen.output;
  }
  std::string KeySetFile() const { return common::ReadFile(build_ / "release-key-set.txt"); }
  std::string Unit() const {
    return common::ReadFile(build_ / "generated" / "secure_release_key_material_values.cpp");
  }

  engine_test::TempDir temp_;
  fs::path project_;
  fs::path build_;
};

TEST_F(ReleaseKeySet, TheReadmeStepsLeaveTheBuildNamingTheNewKeysAndTheirSigningKey) {
  // The first configure makes a development key set and names it.
  Outcome first = Configure({});
  ASSERT_EQ(first.status, 0) << first.output;
  const fs::path dev = build_ / "release-keys";
  EXPECT_EQ(KeySetFile(), (dev / "release-keys.json").string() + "\n" +
                              (dev / "signing-key.pem").string() + "\n");

  // keygen, then the configure with the new key file: the client's key
  // material and the named key set are the new ones, the signing key the
  // one keygen wrote beside it.
  const fs::path keys = temp_.path() / "keys";
  ASSERT_NO_FATAL_FAILURE(Keygen(keys));
  Outcome second = Configure({"-DROOMSHELL_RELEASE_KEYS=" + (keys / "release-keys.json").string()});
  ASSERT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(KeySetFile(), (keys / "release-keys.json").string() + "\n" +
                              (keys / "signing-key.pem").string() + "\n");
  EXPECT_NE(Unit().find(ModulusOf(keys / "release-keys.json")), std::string::npos);
  EXPECT_EQ(Unit().find(ModulusOf(dev / "release-keys.json")), std::string::npos);

  // A later plain configure (what ./run does) keeps them.
  Outcome again = Configure({});
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(KeySetFile(), (keys / "release-keys.json").string() + "\n" +
                              (keys / "signing-key.pem").string() + "\n");
}

TEST_F(ReleaseKeySet, ASigningKeyOfAnotherSetIsNotTakenForTheKeyFiles) {
  const fs::path keys = temp_.path() / "keys";
  const fs::path other = temp_.path() / "other";
  ASSERT_NO_FATAL_FAILURE(Keygen(keys));
  ASSERT_NO_FATAL_FAILURE(Keygen(other));
  const std::string key_file = "-DROOMSHELL_RELEASE_KEYS=" + (keys / "release-keys.json").string();

  // Named explicitly: the configure stops and says which.
  Outcome named = Configure(
      {key_file, "-DROOMSHELL_RELEASE_SIGNING_KEY=" + (other / "signing-key.pem").string()});
  EXPECT_NE(named.status, 0);
  EXPECT_NE(named.output.find("is not the signing key of"), std::string::npos) << named.output;

  // Beside the key file: a warning, and no signing key is named.
  fs::remove_all(build_);
  fs::copy_file(other / "signing-key.pem", keys / "signing-key.pem",
                fs::copy_options::overwrite_existing);
  Outcome beside = Configure({key_file, "-DROOMSHELL_RELEASE_SIGNING_KEY="});
  ASSERT_EQ(beside.status, 0) << beside.output;
  EXPECT_NE(beside.output.find("is not the signing key of"), std::string::npos) << beside.output;
  EXPECT_EQ(KeySetFile(), (keys / "release-keys.json").string() + "\n\n");
}

}  // namespace
