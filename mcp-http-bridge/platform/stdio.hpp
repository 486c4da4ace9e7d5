// Unbuffered writes to the process's standard output and standard error.
#pragma once

#include <cstddef>
#include <string_view>

namespace mcpbridge::platform {

// Writes all of `data`, looping on partial writes and EINTR, as one write call whenever the OS
// accepts it whole. Errors are ignored: there is nowhere left to report them.
void writeStdout(std::string_view data) noexcept;
void writeStderr(std::string_view data) noexcept;
// Writes the pieces one after another as one gathered write where the OS has one (writev), so a
// record made of pieces goes out as whole as one made of one text; elsewhere piece by piece.
void writeStderrParts(const std::string_view* parts, std::size_t count) noexcept;

}  // namespace mcpbridge::platform
