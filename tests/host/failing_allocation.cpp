// Preloaded into the tool by the memory tests: the allocation numbered
// QZ_FAIL_ALLOCATION (1 the first after loading) fails, as malloc does when
// memory runs out; when it has failed one, QZ_FAILED_MARK is created, so a
// test knows when its numbers have passed the run's last allocation.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

std::atomic<long> gCount{0};
long gFailAt = -1;
const char* gMark = nullptr;

// dlsym itself may allocate before the real functions are known.
alignas(16) char gEarly[1 << 16];
std::atomic<size_t> gEarlyUsed{0};

void* early(size_t n) {
  const size_t at = gEarlyUsed.fetch_add((n + 15) & ~size_t{15});
  return at + n <= sizeof gEarly ? gEarly + at : nullptr;
}

bool fromEarly(void* p) {
  return static_cast<char*>(p) >= gEarly &&
         static_cast<char*>(p) < gEarly + sizeof gEarly;
}

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void readSettings() {
  const char* at = getenv("QZ_FAIL_ALLOCATION");
  gMark = getenv("QZ_FAILED_MARK");
  gFailAt = at != nullptr ? atol(at) : -1;
}

bool failsNow() {
  if (gFailAt <= 0 || gCount.fetch_add(1) + 1 != gFailAt)
    return false;
  if (gMark != nullptr) {
    const int fd = open(gMark, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
      close(fd);
  }
  errno = ENOMEM;
  return true;
}

using Malloc = void* (*)(size_t);
using Calloc = void* (*)(size_t, size_t);
using Realloc = void* (*)(void*, size_t);
using Memalign = int (*)(void**, size_t, size_t);
using Aligned = void* (*)(size_t, size_t);
using Free = void (*)(void*);

std::atomic<Malloc> gMalloc{nullptr};
std::atomic<Calloc> gCalloc{nullptr};
std::atomic<bool> gResolving{false};

}  // namespace

extern "C" {

void* malloc(size_t n) {
  Malloc f = gMalloc.load();
  if (f == nullptr) {
    if (gResolving.exchange(true))
      return early(n);
    f = real<Malloc>("malloc");
    gMalloc.store(f);
    gResolving.store(false);
  }
  return failsNow() ? nullptr : f(n);
}

void* calloc(size_t count, size_t size) {
  Calloc f = gCalloc.load();
  if (f == nullptr) {
    // dlsym calls calloc while it resolves: zeroed static memory serves.
    if (gResolving.exchange(true))
      return size != 0 && count > sizeof gEarly / size ? nullptr
                                                       : early(count * size);
    f = real<Calloc>("calloc");
    gCalloc.store(f);
    gResolving.store(false);
  }
  return failsNow() ? nullptr : f(count, size);
}

void* realloc(void* p, size_t n) {
  static const Realloc f = real<Realloc>("realloc");
  return failsNow() ? nullptr : f(p, n);
}

int posix_memalign(void** p, size_t alignment, size_t n) {
  static const Memalign f = real<Memalign>("posix_memalign");
  return failsNow() ? ENOMEM : f(p, alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
  static const Aligned f = real<Aligned>("aligned_alloc");
  return failsNow() ? nullptr : f(alignment, n);
}

void free(void* p) {
  static const Free f = real<Free>("free");
  if (!fromEarly(p))
    f(p);
}

}  // extern "C"
