// Large blocks over mmap'd memory: mallopt, madvise(MADV_HUGEPAGE) and malloc_trim.
#include "mcp-http-bridge/platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mcpbridge::platform {

void setUpLargeBlocks() noexcept {
#if defined(__GLIBC__)
  (void)::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

void adviseLargePages(void* block, std::size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
  // The advice covers the whole mapping the allocator made for the block (its header page and its
  // slack too): advice on part of a mapping splits it in two, and the allocator can then no longer
  // grow the block in place with mremap, but copies it.
  constexpr std::uintptr_t kPage = 4096;
#if defined(__GLIBC__)
  size = std::max(size, ::malloc_usable_size(block));
#endif
  const auto begin = reinterpret_cast<std::uintptr_t>(block) & ~(kPage - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(block) + size + kPage - 1) & ~(kPage - 1);
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

void* reserveSpace(std::size_t size) noexcept {
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#if defined(MAP_NORESERVE)
  flags |= MAP_NORESERVE;
#endif
  void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (block == MAP_FAILED) return nullptr;
#if defined(MADV_HUGEPAGE)
  (void)::madvise(block, size, MADV_HUGEPAGE);
#endif
  return block;
}

void releaseSpace(void* block, std::size_t size) noexcept { (void)::munmap(block, size); }

void returnFreeMemory() noexcept {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace mcpbridge::platform
