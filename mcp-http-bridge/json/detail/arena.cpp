// The arena behind a document.
#include "mcp-http-bridge/json/detail/arena.hpp"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mcp-http-bridge/base/large_block.hpp"

namespace mcpbridge::json::detail {

namespace {

// Chunks stay between these sizes; an allocation larger than a quarter of the current chunk
// gets a chunk of its own, so a long text is never copied to make room and wastes nothing.
// The first chunk is kept small enough that many small documents in one message (a value
// repeated under the same key, say) cost little each.
constexpr std::size_t kFirstChunkMin = 512;
constexpr std::size_t kFirstChunkMax = std::size_t{64} << 10;
constexpr std::size_t kChunkMax = std::size_t{1} << 20;

}  // namespace

void* allocateOrThrow(std::size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

Arena* Arena::create(std::size_t expect) {
  const std::size_t size = std::clamp(expect, kFirstChunkMin, kFirstChunkMax);
  auto* chunk = static_cast<Chunk*>(allocateOrThrow(sizeof(Chunk) + sizeof(Arena) + size));
  chunk->next = nullptr;
  chunk->size = sizeof(Arena) + size;
  auto* arena = new (chunk + 1) Arena();
  arena->chunks_ = chunk;
  arena->cur_ = reinterpret_cast<char*>(arena + 1);
  arena->end_ = arena->cur_ + size;
  arena->nextChunk_ = std::min(size * 2, kChunkMax);
  return arena;
}

void Arena::destroy(Arena* arena) noexcept {
  if (arena == nullptr) return;
  for (Chunk* c = arena->own_; c != nullptr;) {
    Chunk* next = c->next;
    std::free(c);
    c = next;
  }
  Chunk* c = arena->chunks_;
  arena->~Arena();
  while (c != nullptr) {
    Chunk* next = c->next;
    std::free(c);  // the last one freed holds the arena
    c = next;
  }
}

void Arena::addBumpChunk(std::size_t atLeast) {
  const std::size_t size = std::max(nextChunk_, atLeast + 8);
  auto* chunk = static_cast<Chunk*>(allocateOrThrow(sizeof(Chunk) + size));
  chunk->size = size;
  // The chunk holding the arena stays last, so that it is freed last.
  chunk->next = chunks_;
  chunks_ = chunk;
  cur_ = reinterpret_cast<char*>(chunk + 1);
  end_ = cur_ + size;
  nextChunk_ = std::min(nextChunk_ * 2, kChunkMax);
}

char* Arena::allocateOwnChunk(std::size_t n) {
  auto* chunk = static_cast<Chunk*>(allocateOrThrow(sizeof(Chunk) + n));
  chunk->size = n;
  chunk->next = own_;
  own_ = chunk;
  adviseLargeBlock(chunk, sizeof(Chunk) + n);
  return reinterpret_cast<char*>(chunk + 1);
}

void* Arena::allocateSlow(std::size_t n) {
  if (n > nextChunk_ / 4) return allocateOwnChunk(n);
  addBumpChunk(n);
  return allocate(n);
}

char* Arena::openText(std::size_t room) {
  assert(open_ == nullptr);
  if (static_cast<std::size_t>(end_ - cur_) >= room) {
    open_ = cur_;
    openOwn_ = false;
  } else if (room > nextChunk_ / 4) {
    open_ = allocateOwnChunk(room);
    openOwn_ = true;
  } else {
    addBumpChunk(room);
    open_ = cur_;
    openOwn_ = false;
  }
  return open_;
}

char* Arena::growText(std::size_t used, std::size_t room) {
  assert(open_ != nullptr && used <= room);
  if (openOwn_) {
    // A chunk of its own grows with realloc: a large block is remapped, not copied.
    auto* chunk = static_cast<Chunk*>(std::realloc(own_, sizeof(Chunk) + room));
    if (chunk == nullptr) throw std::bad_alloc();
    chunk->size = room;
    own_ = chunk;
    adviseLargeBlock(chunk, sizeof(Chunk) + room);
    open_ = reinterpret_cast<char*>(chunk + 1);
    return open_;
  }
  if (static_cast<std::size_t>(end_ - open_) >= room) return open_;
  char* const old = open_;
  open_ = nullptr;
  char* grown = openText(room);
  std::memcpy(grown, old, used);
  return grown;
}

void Arena::closeText(std::size_t used) noexcept {
  assert(open_ != nullptr);
  if (!openOwn_) cur_ = open_ + used;
  open_ = nullptr;
}

}  // namespace mcpbridge::json::detail
