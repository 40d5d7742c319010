// Framed messages waiting to go out as DATA, in order: the session's data
// source copies from them into its frames, and a message counts as sent
// once its last byte is taken. The same at both ends (a server's answers, a
// client's request body).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

namespace corelib::rpc {

class Outbox {
 public:
  bool Empty() const { return queue_.empty(); }
  void Push(std::string framed) { queue_.push_back(std::move(framed)); }
  // Puts a message back before the others, for another attempt of a call.
  void PushFront(std::string framed) { queue_.push_front(std::move(framed)); }
  // The first message goes again from its start (on a new stream).
  void Rewind() { front_ = 0; }
  void Clear() {
    queue_.clear();
    front_ = 0;
  }
  const std::deque<std::string>& Messages() const { return queue_; }

  // Copies up to `length` bytes into buf; each message whose last byte went
  // is handed to sent(std::string&&) before it leaves. The bytes copied.
  template <typename Sent>
  size_t Take(uint8_t* buf, size_t length, Sent&& sent) {
    size_t n = 0;
    while (n < length && !queue_.empty()) {
      std::string& front = queue_.front();
      const size_t take = std::min(length - n, front.size() - front_);
      std::memcpy(buf + n, front.data() + front_, take);
      n += take;
      front_ += take;
      if (front_ == front.size()) {
        sent(std::move(front));
        queue_.pop_front();
        front_ = 0;
      }
    }
    return n;
  }
  size_t Take(uint8_t* buf, size_t length) {
    return Take(buf, length, [](std::string&&) {});
  }

 private:
  std::deque<std::string> queue_;
  size_t front_ = 0;  // the bytes of the first message taken already
};

}  // namespace corelib::rpc
