// A hostile manager for end-to-end tests: it listens on loopback, and for
// each connection the daemon makes it dials the real (development) manager
// and relays HTTP/2 frame by frame. Header blocks are decoded and encoded
// again with HPACK coders of its own on each side, so it can keep a call of
// the daemon to itself, or add frames toward the daemon, without the rest
// of the connection noticing. One armed attack fires once, at its trigger:
//  - a call: the daemon's request of a method is not relayed; the attack
//    answers that stream itself;
//  - the control stream: after the first message of the daemon's
//    ClientConnectTunnel stream has been relayed, the attack adds frames to
//    that stream.
// The attack writes raw frames toward the daemon within the windows the
// daemon grants. When it returns, the connection it ran on is closed unless
// it asked to keep it; connections after that are relayed faithfully.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace testlib {

class ManagerRelay {
 public:
  // What an attack may do on the connection it fired on.
  class Attack {
   public:
    virtual ~Attack() = default;
    // The stream the trigger names.
    virtual uint32_t Stream() const = 0;
    // Writes raw bytes toward the daemon, waiting for the socket at most
    // until `end`; false when not all went out.
    virtual bool Write(std::string_view bytes, std::chrono::steady_clock::time_point end) = 0;
    // Sends `payload` as DATA frames on `stream` as the daemon's connection
    // and stream windows allow; waits for them at most until `end`. False
    // when not all of it went out (time up, stream reset, connection gone).
    virtual bool SendData(uint32_t stream, std::string_view payload, bool endStream,
                          std::chrono::steady_clock::time_point end) = 0;
    // Waits until the daemon resets `stream` (true), at most until `end`
    // or the connection's end (false).
    virtual bool WaitReset(uint32_t stream, std::chrono::steady_clock::time_point end) = 0;
    // Whether the connection is gone.
    virtual bool ConnectionGone() const = 0;
  };
  using AttackFn = std::function<void(Attack&)>;

  enum class Trigger { kCall, kControlStream };

  // `upstream` is the real manager's "127.0.0.1:PORT".
  explicit ManagerRelay(std::string upstream);
  ~ManagerRelay();
  ManagerRelay(const ManagerRelay&) = delete;
  ManagerRelay& operator=(const ManagerRelay&) = delete;

  // "127.0.0.1:PORT" for the daemon.
  std::string Address() const;

  // What the manager's frames for the daemon do while an attack runs:
  // held back (dropped), so that nothing but the attack reaches the daemon
  // (an attack in the middle of a header block needs that), or relayed (an
  // attack that leaves the HPACK state alone, so the daemon's other calls
  // and pings on the connection are still answered).
  enum class Meanwhile { kHold, kRelay };

  // Arms one attack; for kCall, `method` is the manager's method name
  // ("UserGet"). It fires once. The connection it ran on is closed when it
  // returns, unless keepConnection (an attack that adds whole messages on a
  // relayed stream and leaves HPACK alone).
  void Arm(Trigger trigger, std::string method, AttackFn fn, Meanwhile meanwhile = Meanwhile::kHold,
           bool keepConnection = false);
  // Whether the armed attack fired, and whether it has returned.
  bool Fired() const { return fired_; }
  bool WaitFired(std::chrono::milliseconds limit) const;
  bool WaitDone(std::chrono::milliseconds limit) const;

  class Conn;

 private:
  void acceptLoop();
  friend class Conn;
  // Called by a connection: whether the trigger for `path` (or the control
  // stream) is armed and takes this one; the attack is then the caller's.
  struct Taken {
    AttackFn fn;
    bool hold = true;
    bool keep = false;
  };
  Taken take(Trigger trigger, std::string_view method);
  void finished();

  std::string upstream_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Trigger trigger_ = Trigger::kCall;
  std::string method_;
  AttackFn armed_;
  bool hold_ = true;
  bool keep_ = false;
  std::atomic<bool> fired_{false}, done_{false};
  std::list<std::shared_ptr<Conn>> conns_;
};

}  // namespace testlib
