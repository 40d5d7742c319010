// Memory that one party may hold of a server: what its connections'
// HTTP/2 sessions allocate, the bytes read and not yet handled, the answers
// waiting for their peer. Budgets nest: a user's connections share the
// user's budget, and every user but root shares one more above it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace corelib::rpc {

class Budget {
 public:
  // `limit` bytes, and within `parent`'s (may be null).
  explicit Budget(size_t limit, std::shared_ptr<Budget> parent = nullptr)
      : limit_(limit), parent_(std::move(parent)) {}

  // Counts n more bytes, whatever the limit: the caller has them already
  // and decides what to do when Over.
  void Charge(size_t n) {
    used_.fetch_add(n, std::memory_order_relaxed);
    if (parent_ != nullptr) parent_->Charge(n);
  }
  void Release(size_t n) {
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (parent_ != nullptr) parent_->Release(n);
  }
  // Brings what `charged` counts of this budget to `now`, charging or
  // releasing the difference.
  void Track(size_t& charged, size_t now) {
    if (now > charged) {
      Charge(now - charged);
    } else {
      Release(charged - now);
    }
    charged = now;
  }
  // Whether this budget or one above it holds more than its limit.
  bool Over() const {
    return used_.load(std::memory_order_relaxed) > limit_ || (parent_ != nullptr && parent_->Over());
  }
  // Whether n more bytes stay within this budget and every one above it.
  bool Fits(size_t n) const {
    const size_t used = used_.load(std::memory_order_relaxed);
    return used <= limit_ && n <= limit_ - used && (parent_ == nullptr || parent_->Fits(n));
  }
  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  const std::shared_ptr<Budget> parent_;
  std::atomic<size_t> used_{0};
};

}  // namespace corelib::rpc
