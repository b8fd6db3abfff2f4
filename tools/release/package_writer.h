// The writers of the two release container formats the client reads: packs
// (a table of names, offsets and lengths followed by the data, version 5,
// little-endian, regions back to back in table order) and encrypted packages
// (magic, key id, IV, AES-256-CBC ciphertext, HMAC-SHA-256 tag).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "layout/module_layout.h"
#include "tools/release/release_keys.h"

namespace roomshell::release {

// The canonical pack of `entries`, in the given order. Throws
// InvalidDataException for an unsafe or repeated name, more than 65535
// entries, a name longer than 65535 bytes, or a pack beyond 2 GiB.
common::Bytes WritePack(const std::vector<PackEntry>& entries);

// The IV `build` uses for `plain`: the first 16 bytes of HMAC-SHA-256 under
// the authentication key over a label and the plaintext. Unpredictable
// without the key, and the same for the same module content, so an unchanged
// module keeps its digest and URL across releases.
common::Bytes DerivedIv(std::span<const uint8_t> plain, const ReleaseKeys& keys);

// The encrypted package of `plain`. `iv` is 16 bytes; empty means random.
// Throws InvalidDataException when the package would exceed the largest size
// the client accepts.
common::Bytes EncryptPackage(std::span<const uint8_t> plain, const ReleaseKeys& keys,
                             std::span<const uint8_t> iv = {});

}  // namespace roomshell::release
