// Large blocks on Windows: the heap gives large blocks back on its own, and large pages need a
// privilege a console program does not have, so there is nothing to do.
#include "mcp-http-bridge/platform/memory.hpp"

namespace mcpbridge::platform {

void setUpLargeBlocks() noexcept {}

void adviseLargePages(void* block, std::size_t size) noexcept {
  (void)block;
  (void)size;
}

// Windows commits what it maps, so a buffer there grows with realloc.
void* reserveSpace(std::size_t size) noexcept {
  (void)size;
  return nullptr;
}

void releaseSpace(void* block, std::size_t size) noexcept {
  (void)block;
  (void)size;
}

void returnFreeMemory() noexcept {}

}  // namespace mcpbridge::platform
