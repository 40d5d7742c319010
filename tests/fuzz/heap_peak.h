// The heap's peak while an input runs, from the sanitizers' allocator
// hooks: every allocation of any thread looks at the heap in use.
#pragma once

#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstddef>

namespace kelm::fuzz {

class HeapPeak {
 public:
  // Installs the hooks once per process.
  HeapPeak() {
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
      return true;
    }();
    (void)installed;
    base_ = __sanitizer_get_current_allocated_bytes();
    peak().store(base_, std::memory_order_relaxed);
  }
  // Bytes above the heap in use at construction, at the highest since.
  size_t Growth() const {
    const size_t p = peak().load(std::memory_order_relaxed);
    return p > base_ ? p - base_ : 0;
  }

 private:
  static std::atomic<size_t>& peak() {
    static std::atomic<size_t> p{0};
    return p;
  }
  static void OnMalloc(const volatile void*, size_t) {
    const size_t now = __sanitizer_get_current_allocated_bytes();
    size_t seen = peak().load(std::memory_order_relaxed);
    while (now > seen && !peak().compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
  }
  static void OnFree(const volatile void*) {}

  size_t base_ = 0;
};

}  // namespace kelm::fuzz
