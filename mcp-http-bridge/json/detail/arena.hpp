// The arena behind a document: the texts and containers of a value the reader builds, carved
// out of a few large chunks that all go at once when the document does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mcpbridge::json::detail {

// malloc, throwing std::bad_alloc when it fails.
void* allocateOrThrow(std::size_t n);

// What precedes the elements or members of every non-empty array or object.
struct alignas(8) BlockHeader {
  class Arena* arena;      // the arena the block lies in, or that an owned block keeps alive
  std::uint32_t capacity;  // room for elements or members (owned blocks)
  std::uint32_t sizeHint;  // about how long the container encodes; 0: not known
};
static_assert(sizeof(BlockHeader) == 16);

// Hands out memory from chunks that each grow larger than the last, and frees them all at once.
// Used by one thread at a time.
class Arena {
 public:
  // Makes an arena whose first chunk has room for about `expect` bytes.
  static Arena* create(std::size_t expect);
  static void destroy(Arena* arena) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // n bytes aligned for values.
  void* allocate(std::size_t n) {
    const std::size_t skip = (8 - reinterpret_cast<std::uintptr_t>(cur_) % 8) % 8;
    if (static_cast<std::size_t>(end_ - cur_) >= n + skip) {
      char* p = cur_ + skip;
      cur_ = p + n;
      return p;
    }
    return allocateSlow(n);
  }
  // n bytes of text.
  char* allocateText(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) >= n) {
      char* p = cur_;
      cur_ += n;
      return p;
    }
    return static_cast<char*>(allocateSlow(n));
  }

  // A text whose length is known only once it is written: openText gives room for `room`
  // bytes; growText moves the `used` bytes written so far to room for `room` bytes (in place
  // where it can); closeText keeps the first `used` bytes and gives back the rest of the room.
  // One text is open at a time, and nothing else is allocated while it is.
  char* openText(std::size_t room);
  char* growText(std::size_t used, std::size_t room);
  void closeText(std::size_t used) noexcept;

 private:
  struct Chunk {
    Chunk* next;
    std::size_t size;  // usable bytes after the header
  };
  Arena() = default;
  ~Arena() = default;
  void* allocateSlow(std::size_t n);
  // A chunk of its own for one allocation of n bytes, kept apart from the bump chunks.
  char* allocateOwnChunk(std::size_t n);
  void addBumpChunk(std::size_t atLeast);

  char* cur_ = nullptr;
  char* end_ = nullptr;
  Chunk* chunks_ = nullptr;  // bump chunks, newest first; the first holds the arena itself
  Chunk* own_ = nullptr;     // chunks of single large allocations, newest first
  std::size_t nextChunk_ = 0;
  char* open_ = nullptr;     // the open text's first byte
  bool openOwn_ = false;     // the open text has its own chunk (own_)
};

}  // namespace mcpbridge::json::detail
