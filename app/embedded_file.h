// EmbeddedFile: one file compiled into the executable (see
// app/builtin/embed.cmake). The generated table kEmbeddedFiles lists them
// all; BuiltinUiPackages hands them to the UI toolkit.
#pragma once

#include <cstddef>

namespace roomshell {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedFileCount;

}  // namespace roomshell
