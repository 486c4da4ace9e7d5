// Room for large messages.
#include "mcp-http-bridge/base/large_block.hpp"

#include <atomic>

namespace mcpbridge {

namespace {
std::atomic<LargeBlockAdvice> gAdvice{nullptr};
GrowingSpace gGrowingSpace;  // written once at start-up, before other threads exist
}  // namespace

void setGrowingSpace(GrowingSpace space) noexcept { gGrowingSpace = space; }
GrowingSpace growingSpace() noexcept { return gGrowingSpace; }

void setLargeBlockAdvice(LargeBlockAdvice advice) noexcept { gAdvice.store(advice, std::memory_order_relaxed); }

void adviseLargeBlock(void* block, std::size_t size) noexcept {
  if (size < kLargeBlock) return;
  if (LargeBlockAdvice advice = gAdvice.load(std::memory_order_relaxed)) advice(block, size);
}

void detail::reserveLargeBlock(std::string& s, std::size_t n) {
  s.reserve(n);
  // The old contents, if any, were copied in already; advising them again does no harm.
  adviseLargeBlock(s.data(), s.capacity());
}

}  // namespace mcpbridge
