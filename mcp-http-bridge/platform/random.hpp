// Bytes from the system's random source, for values that must not be guessed (session ids).
#pragma once

#include <cstddef>

#include "mcp-http-bridge/base/error.hpp"

namespace mcpbridge::platform {

// Fills `size` bytes at `out` from the system's random source (getrandom on POSIX,
// BCryptGenRandom on Windows). Fails only when the source cannot be read.
Status randomBytes(void* out, std::size_t size);

}  // namespace mcpbridge::platform
