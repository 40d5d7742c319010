// The keepalive of one HTTP/2 connection, the same at both ends: a PING
// once the peer was quiet for the keepalive time, the connection given up
// when its answer is later than the time-out. A client also stops pinging
// after a few PINGs that met no HEADERS or DATA (a server counts those as
// strikes), and backs off when told it pinged too often.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace corelib::rpc {

class Keepalive {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Due {
    kNothing,
    kPing,      // a PING is to go now (counted as sent)
    kTimedOut,  // the PING sent was not answered within the time-out
  };

  // maxPingsWithoutData 0 sets no bound on the PINGs the peer answers with
  // nothing else.
  Keepalive(std::chrono::milliseconds time, std::chrono::milliseconds timeout, int maxPingsWithoutData = 0)
      : time_(time), timeout_(timeout), maxPingsWithoutData_(maxPingsWithoutData) {}

  std::chrono::milliseconds time() const { return time_; }
  // Whether a PING is out and not answered.
  bool Outstanding() const { return pingSent_.has_value(); }
  // Whether a PING may go once the peer was quiet long enough: the caller
  // wants one (`wanted`: calls are open, or pings without calls are asked
  // for), and the peer's strikes leave room for it.
  bool MayPing(bool wanted) const {
    return wanted && (maxPingsWithoutData_ == 0 || pingsWithoutData_ < maxPingsWithoutData_);
  }

  // Something came from the peer.
  void Heard(Clock::time_point now) { lastRead_ = now; }
  // The peer sent HEADERS or DATA: its ping strikes start again.
  void DataSeen() { pingsWithoutData_ = 0; }
  // The peer acknowledged a keepalive PING.
  void Answered() { pingSent_.reset(); }

  // What the clock asks for at `now`. On kPing the PING counts as sent.
  Due Check(Clock::time_point now, bool wanted) {
    if (pingSent_.has_value()) return now - *pingSent_ >= timeout_ ? Due::kTimedOut : Due::kNothing;
    if (!MayPing(wanted) || now - lastRead_ < time_) return Due::kNothing;
    pingSent_ = now;
    if (maxPingsWithoutData_ != 0) ++pingsWithoutData_;
    return Due::kPing;
  }

  // When Check next has something to say, if ever.
  std::optional<Clock::time_point> Next(bool wanted) const {
    if (pingSent_.has_value()) return *pingSent_ + timeout_;
    if (MayPing(wanted)) return lastRead_ + time_;
    return std::nullopt;
  }

  // The keepalive time after a peer's "too many pings": twice this one,
  // within `most`.
  std::chrono::milliseconds BackedOff(std::chrono::milliseconds most) const { return std::min(time_ * 2, most); }

 private:
  const std::chrono::milliseconds time_;
  const std::chrono::milliseconds timeout_;
  const int maxPingsWithoutData_;
  Clock::time_point lastRead_ = Clock::now();
  std::optional<Clock::time_point> pingSent_;
  int pingsWithoutData_ = 0;
};

}  // namespace corelib::rpc
