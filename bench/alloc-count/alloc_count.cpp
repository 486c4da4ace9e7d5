// alloc-count: a library for LD_PRELOAD that counts every heap allocation of the process it is
// loaded into: each call of malloc, calloc, realloc, aligned_alloc, posix_memalign and memalign
// (operator new calls malloc). The count is exact, not sampled. It lives in an 8-byte file named
// by MHB_ALLOC_COUNT_FILE, mapped shared, so a script reads it at any moment with
//   od -An -t u8 -N8 FILE
// without stopping the process. Once loaded, the library takes LD_PRELOAD and
// MHB_ALLOC_COUNT_FILE out of the environment, so the process's children run without it.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

using Counter = std::atomic<std::uint64_t>;
static_assert(Counter::is_always_lock_free);

Counter fallback{0};  // counts until the file is mapped (and for good when there is none)
Counter* counter = &fallback;

inline void count() { counter->fetch_add(1, std::memory_order_relaxed); }

__attribute__((constructor)) void mapCounter() {
  const char* path = std::getenv("MHB_ALLOC_COUNT_FILE");
  if (path != nullptr) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      void* p = ::mmap(nullptr, sizeof(Counter), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      if (p != MAP_FAILED) counter = static_cast<Counter*>(p);
    }
  }
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("MHB_ALLOC_COUNT_FILE");
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(std::size_t size) noexcept {
  count();
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size) noexcept {
  count();
  return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, std::size_t size) noexcept {
  count();
  return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void* memalign(std::size_t alignment, std::size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
