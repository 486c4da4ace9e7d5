// The files start-up looks at: the existence check of the MCP server's path, and the reading of a
// small file whole (the access tokens).
#pragma once

#include <cstddef>
#include <string>

#include "mcp-http-bridge/base/error.hpp"

namespace mcpbridge::platform {

enum class PathState {
  Exists,    // the status query succeeded (any kind of entry, any permissions)
  NotFound,  // a definite "no such file or directory"
  Unknown,   // the query failed for another reason (access denied, a file used as a directory, ...)
};

// Queries the path exactly as given; nothing is appended or resolved. Only ENOENT (Windows:
// ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND) is NotFound, since start-up must go on and let the
// launch report anything less definite.
PathState queryPath(const std::string& path);

// The whole content of the file at `path`, read at once. The error is the reason alone, in lower
// case: the system's ("no such file or directory", "permission denied", "is a directory"), or
// "larger than <limit> bytes" for a file that holds more than `limit`. Opening does not wait for
// a writer (a FIFO reads as empty).
Expected<std::string> readSmallFile(const std::string& path, std::size_t limit);

}  // namespace mcpbridge::platform
