// Unbuffered writes to the process's standard output and standard error.
#pragma once

#include <string_view>

namespace mcpbridge::platform {

// Writes all of `data`, looping on partial writes and EINTR, as one write call whenever the OS
// accepts it whole. Errors are ignored: there is nowhere left to report them.
void writeStdout(std::string_view data) noexcept;
void writeStderr(std::string_view data) noexcept;

}  // namespace mcpbridge::platform
