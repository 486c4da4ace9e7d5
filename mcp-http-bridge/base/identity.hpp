// Who the service says it is: the client information of the MCP handshake and the health answer
// carry this one name and version. They are part of what the service writes, so they are fixed
// here and never follow the package's version.
#pragma once

#include <string_view>

namespace mcpbridge {

inline constexpr std::string_view kServiceName = "velloran-coordinator-http-bridge";
inline constexpr std::string_view kServiceVersion = "1.0.0";

}  // namespace mcpbridge
