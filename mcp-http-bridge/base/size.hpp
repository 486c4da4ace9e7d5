// Sizes as settings write them: 16MiB, 64MiB, 512KiB, 1GiB, 1000000, 10MB.
#pragma once

#include <cstdint>
#include <string_view>

#include "mcp-http-bridge/base/error.hpp"

namespace mcpbridge {

// A whole number of bytes, optionally followed by a unit: B, KiB, MiB, GiB, TiB (powers of 1024)
// or kB/KB, MB, GB, TB (powers of 1000). No sign, no fraction, no space. Errors: "invalid size
// \"<text>\"", "unknown unit \"<unit>\" in size \"<text>\"", "size \"<text>\" out of range".
Expected<std::uint64_t> parseSize(std::string_view text);

}  // namespace mcpbridge
