// The call stack of the point where an exception was thrown, for the fault record. Catching
// happens after the stack has unwound, so the frames are taken when the exception is thrown:
// every throw on a thread records its frames there (a few microseconds; exceptions are for
// faults only, never on the service's ordinary paths), and the catch site asks for them.
#pragma once

#include <cstddef>
#include <typeinfo>
#include <vector>

namespace mcpbridge::detail {

inline constexpr std::size_t kMaxThrowFrames = 128;

// What the last throw on this thread left behind.
struct LastThrow {
  const void* object = nullptr;          // the exception object
  const std::type_info* type = nullptr;  // its type
  std::size_t frameCount = 0;
  const void* frames[kMaxThrowFrames];   // return addresses, innermost first
};

// This thread's record; null where throws cannot be observed (the platform has no hook).
const LastThrow* lastThrow() noexcept;

// Frames of the calling point, innermost first, skipping `skip` frames besides this function.
std::vector<const void*> framesHere(std::size_t skip);

}  // namespace mcpbridge::detail
