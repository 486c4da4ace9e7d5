// Room for large messages: strings of many megabytes are reserved through here, so that the
// process can have the system back them with large pages before they are first written, and
// give them back as a whole when they go.
#pragma once

#include <cstddef>
#include <string>

namespace mcpbridge {

// From this size on a block counts as large.
inline constexpr std::size_t kLargeBlock = std::size_t{2} << 20;

// Called with a freshly allocated large block before anything is written to it. Set once at
// start-up, before any other thread runs; unset, large blocks are reserved as any other.
using LargeBlockAdvice = void (*)(void* block, std::size_t size) noexcept;
void setLargeBlockAdvice(LargeBlockAdvice advice) noexcept;

namespace detail {
void reserveLargeBlock(std::string& s, std::size_t n);
}
// For a large n, as s.reserve(n), and the advice set hears of the block before it is written;
// otherwise nothing (the string grows as it would anyway).
inline void reserveLarge(std::string& s, std::size_t n) {
  if (n >= kLargeBlock && n > s.capacity()) detail::reserveLargeBlock(s, n);
}
// Tells the advice set about a large block allocated elsewhere (with malloc, say).
void adviseLargeBlock(void* block, std::size_t size) noexcept;

// Address space a buffer can grow into without ever moving: `reserve` maps `size` bytes that the
// system backs only as they are written (null when it cannot), `release` gives them back. A block
// that realloc moves has its pages remapped, and the first pass over remapped pages can cost as
// much as copying them. Set once at start-up, before any other thread runs; unset, buffers grow
// with realloc.
struct GrowingSpace {
  void* (*reserve)(std::size_t size) noexcept = nullptr;
  void (*release)(void* block, std::size_t size) noexcept = nullptr;
};
void setGrowingSpace(GrowingSpace space) noexcept;
GrowingSpace growingSpace() noexcept;

}  // namespace mcpbridge
