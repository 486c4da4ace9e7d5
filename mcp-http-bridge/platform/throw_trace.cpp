// The throw hook: on ELF platforms with the GNU C++ runtime, this executable's own __cxa_throw
// comes first in symbol lookup, so every throw (those inside the C++ runtime library included)
// passes here. It records the frames and hands over to the runtime's own __cxa_throw.
//
// This file must hold no throw expression and must not include <cxxabi.h>: either declares
// __cxa_throw with other parameter types than the definition below.
#include "mcp-http-bridge/platform/throw_trace.hpp"

#include <boost/stacktrace/safe_dump_to.hpp>

#if defined(__ELF__) && !defined(_WIN32) && !defined(BOOST_STACKTRACE_USE_NOOP)
#define MHB_THROW_HOOK 1
#include <dlfcn.h>

#include <cstdlib>
#endif

namespace mcpbridge::detail {

#ifdef MHB_THROW_HOOK

namespace {
thread_local LastThrow tlsLastThrow;
}  // namespace

const LastThrow* lastThrow() noexcept { return &tlsLastThrow; }

#else

const LastThrow* lastThrow() noexcept { return nullptr; }

#endif

std::vector<const void*> framesHere(std::size_t skip) {
  const void* frames[kMaxThrowFrames];
  const std::size_t count = boost::stacktrace::detail::this_thread_frames::collect(frames, kMaxThrowFrames, skip + 1);
  return std::vector<const void*>(frames, frames + count);
}

}  // namespace mcpbridge::detail

#ifdef MHB_THROW_HOOK

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using ThrowFunction = void (*)(void*, void*, void (*)(void*));
  static const auto next = reinterpret_cast<ThrowFunction>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (next == nullptr) std::abort();

  auto& last = mcpbridge::detail::tlsLastThrow;
  last.object = object;
  last.type = static_cast<const std::type_info*>(type);
  // Skip this function's own frame: the first frame is the one that threw.
  last.frameCount = boost::stacktrace::detail::this_thread_frames::collect(
      last.frames, mcpbridge::detail::kMaxThrowFrames, 1);
  next(object, type, destroy);
  __builtin_unreachable();
}

#endif
