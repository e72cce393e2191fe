// Fresh array memory in the host tests holds 0xA5, not the zeros new pages
// happen to hold, so a buffer the toolkit reads before writing shows it.
// Array new and delete go through malloc and free together, which the
// sanitizers follow as a matched pair.
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kPoison = 0xA5;

void* poisoned(std::size_t bytes) noexcept {
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p != nullptr)
    std::memset(p, kPoison, bytes);
  return p;
}

}  // namespace

void* operator new[](std::size_t bytes) {
  void* p = poisoned(bytes);
  if (p == nullptr)
    throw std::bad_alloc();
  return p;
}

void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return poisoned(bytes);
}

void operator delete[](void* p) noexcept {
  std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
