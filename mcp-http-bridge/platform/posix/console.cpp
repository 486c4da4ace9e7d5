// Terminal detection on POSIX.
#include "mcp-http-bridge/platform/console.hpp"

#include <unistd.h>

namespace mcpbridge::platform {

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace mcpbridge::platform
