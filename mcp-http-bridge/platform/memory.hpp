// How the process holds and gives back memory for large messages.
#pragma once

#include <cstddef>

namespace mcpbridge::platform {

// Sets the process's allocator up for large messages, once at start-up: a block of a megabyte or
// more is always mapped on its own, so that freeing it gives it back to the system at once
// (the allocator would otherwise raise that bound after the first large free and keep such
// blocks in its heap).
void setUpLargeBlocks() noexcept;

// Asks the system to back a fresh large block, as the allocator (malloc, operator new) returned
// it, with large pages where it can: a block of 64 MiB is then first touched in 32 faults instead
// of 16,384. Harmless where unsupported.
void adviseLargePages(void* block, std::size_t size) noexcept;

// Address space for a buffer that may grow very large without moving: `size` bytes mapped but
// backed only as they are written, on large pages where it can; null where unsupported (Windows)
// or refused. releaseSpace unmaps what reserveSpace mapped.
void* reserveSpace(std::size_t size) noexcept;
void releaseSpace(void* block, std::size_t size) noexcept;

// Gives the free memory the allocator still holds back to the system (after a large result).
void returnFreeMemory() noexcept;

}  // namespace mcpbridge::platform
