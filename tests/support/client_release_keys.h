// The key set the client under test was built with and the development
// signing key that matches it, for tests that build releases of their own,
// and the writer they lay release files out with. The test target defines
// ROOMSHELL_RELEASE_KEY_FILE and ROOMSHELL_RELEASE_SIGNING_KEY_FILE.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/atomic_file.h"
#include "tools/release/release_keys.h"
#include "tools/release/release_signer.h"

namespace roomshell {

namespace release_test {

inline const release::ReleaseKeys& ClientKeys() {
  static const release::ReleaseKeys keys = release::ReleaseKeys::Load(ROOMSHELL_RELEASE_KEY_FILE);
  return keys;
}

inline const release::ReleaseSigner& ClientSigner() {
  static const release::ReleaseSigner signer =
      release::ReleaseSigner::FromPem(common::ReadFile(ROOMSHELL_RELEASE_SIGNING_KEY_FILE));
  return signer;
}

// Writes `text` as the file `path`, making its folders first.
inline void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  common::AtomicReplace(path, text);
}

}  // namespace release_test

}  // namespace roomshell
