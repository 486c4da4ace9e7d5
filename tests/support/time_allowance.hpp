// Limits on how fast the service reacts, stretched for builds that run it several times slower.
#pragma once

#include <chrono>
#include <cstdlib>

namespace mcpbridge::testsupport {

// `limit` times MHB_TEST_TIME_FACTOR (a whole number, default 1). The limits such tests hold are
// meant for optimised and lightly instrumented builds; the ThreadSanitizer test preset sets the
// factor, as its build starts processes and runs the service a few times slower.
inline std::chrono::milliseconds timeAllowance(std::chrono::milliseconds limit) {
  const char* text = std::getenv("MHB_TEST_TIME_FACTOR");
  const long factor = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
  return factor > 1 ? limit * factor : limit;
}

}  // namespace mcpbridge::testsupport
