// The call stack of the point where an exception was thrown, for the fault record. Catching
// happens after the stack has unwound, so the frames are taken when the exception is thrown:
// every throw on a thread records its frames there (a few microseconds; exceptions are for
// faults only, never on the service's ordinary paths), and the catch site asks for them.
#pragma once

#include <cstddef>
#include <typeinfo>
#include <vector>

namespace mcpbridge::http::detail {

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

// The frames recorded when the exception being handled was thrown, or an empty list when they
// are not known (thrown where the hook does not reach, or another exception was thrown on this
// thread since). Call from inside a catch block.
std::vector<const void*> framesOfCurrentException();

// Frames of the calling point, innermost first, skipping `skip` frames besides this function.
std::vector<const void*> framesHere(std::size_t skip);

}  // namespace mcpbridge::http::detail
