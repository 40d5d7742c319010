#include "corelib/rpc/session_mem.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace corelib::rpc {

namespace {

constexpr size_t kMemHeader = alignof(std::max_align_t) > sizeof(size_t) ? alignof(std::max_align_t) : sizeof(size_t);

void* MemMalloc(size_t n, void* ud) {
  if (n > SIZE_MAX - kMemHeader) return nullptr;
  auto* base = static_cast<char*>(std::malloc(n + kMemHeader));
  if (base == nullptr) return nullptr;
  std::memcpy(base, &n, sizeof(n));
  static_cast<Budget*>(ud)->Charge(n);
  return base + kMemHeader;
}

void MemFree(void* p, void* ud) {
  if (p == nullptr) return;
  char* base = static_cast<char*>(p) - kMemHeader;
  size_t n = 0;
  std::memcpy(&n, base, sizeof(n));
  static_cast<Budget*>(ud)->Release(n);
  std::free(base);
}

void* MemCalloc(size_t count, size_t size, void* ud) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = MemMalloc(count * size, ud);
  if (p != nullptr) std::memset(p, 0, count * size);
  return p;
}

void* MemRealloc(void* p, size_t n, void* ud) {
  if (p == nullptr) return MemMalloc(n, ud);
  if (n == 0) {
    MemFree(p, ud);
    return nullptr;
  }
  size_t old = 0;
  std::memcpy(&old, static_cast<char*>(p) - kMemHeader, sizeof(old));
  void* q = MemMalloc(n, ud);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(old, n));
  MemFree(p, ud);
  return q;
}

}  // namespace

nghttp2_mem BudgetAllocator(Budget* budget) { return nghttp2_mem{budget, MemMalloc, MemFree, MemCalloc, MemRealloc}; }

}  // namespace corelib::rpc
