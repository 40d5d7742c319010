// What one local user may hold of the control server at a time, and the
// longest texts it takes from a caller. The socket is open to every user, so
// without these one of them could take the daemon from all the others: its
// descriptors, its threads, the lock of the core, the temporary folder.
// Root is bounded only by the descriptors the service manager grants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <grpcpp/support/status.h>

namespace client::daemon::api {

struct Limits {
  // Open connections of one user other than root (a connection whose
  // peer credentials cannot be read counts as one more such user).
  size_t connectionsPerUser = 64;
  // Open connections of all users but root together, so that root always
  // finds descriptors left under the unit's LimitNOFILE.
  size_t connectionsAllUsers = 1024;
  // A connection without an open call for this long is closed (gRPC clients
  // open a new one for their next call).
  std::chrono::milliseconds connectionIdle = std::chrono::seconds(30);
  // Open MonitorTunnel streams of one user, root included.
  size_t monitorsPerUser = 16;
  // UploadFile, DownloadFile and feedback streams without a log window open
  // at a time of one user other than root: each holds a thread that reads
  // or writes a file of the caller's choosing, of any size.
  size_t transfersPerUser = 4;
  // Feedback log collections of one user whose slices exist at a time, and
  // the bytes those slices may hold together.
  size_t logCollectionsPerUser = 2;
  int64_t logBytesPerUser = int64_t{256} << 20;
  // API log lines the calls of one user other than root add per second (two
  // a call); the rest are counted in one line. At this rate one user fills
  // the API log's rotated history (1 GiB) in about half a day, not minutes.
  size_t apiLogLinesPerSecond = 20;
  // Calls of one user other than root in the server at a time, of every
  // kind, from their headers to their end: each holds a thread. Over it a
  // call is refused at once, before it waits on anything.
  size_t callsPerUser = 32;
  // The same for all users but root together: their server has this many
  // threads. Root's connections are served by threadsForRoot threads of
  // their own, which no other user's calls can take.
  size_t callsAllUsers = 256;
  size_t threadsForRoot = 64;
  // Server threads the calls of one user other than root may hold at once,
  // refused ones included: a refusal holds its thread until its answer is
  // written, which a connection that never reads never lets happen. Past
  // it, the user's connections with answers unread are shut down at once
  // and it is held back as after unreadWrites (refusals of a client that
  // reads take a thread for microseconds).
  size_t threadsPerUser = 64;
  // A call whose request has not come this long after its headers is reset:
  // kelmarc sends both at once, and a stream left waiting holds a thread.
  std::chrono::milliseconds requestWait = std::chrono::seconds(5);
  // A connection whose peer leaves the daemon's writes unread this long is
  // shut down: each call waiting on such a write holds a thread. A gRPC
  // client reads its socket whatever its calls do (HTTP/2 flow control holds
  // the rest back in the daemon), so only a stopped process or one that
  // speaks raw frames meets this.
  std::chrono::milliseconds unreadWrites = std::chrono::seconds(2);
  // Its user's new connections are refused this long after.
  std::chrono::milliseconds unreadHold = std::chrono::seconds(10);
  // Streams open at once on one connection (a well-behaved client queues
  // further calls until one ends).
  uint32_t streamsPerConnection = 32;
};

// The longest text the control server passes on to the core, per kind. Each
// is far above what any real value needs: a name, code or path longer than
// this can only cost the daemon memory and log space.
inline constexpr size_t kMaxNameBytes = 1024;         // network, service node and user names
inline constexpr size_t kMaxContactBytes = 512;       // e-mail address, phone number, country code
inline constexpr size_t kMaxCodeBytes = 256;          // verification and second-factor codes
inline constexpr size_t kMaxPasswordBytes = 4096;
inline constexpr size_t kMaxTokenBytes = 64 * 1024;   // identity and access tokens
inline constexpr size_t kMaxPathBytes = 4095;         // PATH_MAX less its terminating zero
inline constexpr size_t kMaxIdBytes = 1024;           // feedback, file and module ids
inline constexpr size_t kMaxTimeBytes = 64;           // the RFC 3339 texts of a log window
inline constexpr size_t kMaxContentBytes = 1 << 20;   // the text of a feedback or a reply
inline constexpr size_t kMaxAttachments = 64;
// The largest request a caller can send within the bounds above: a feedback
// reply with the longest content and every attachment at the longest path;
// 64 KiB more hold its id, log window, numbers and the fields' framing (a
// token request is smaller). Larger messages are refused unread.
inline constexpr size_t kMaxRequestBytes = kMaxContentBytes + kMaxAttachments * (kMaxPathBytes + 8) + 64 * 1024;

// A caller's text with the name it is known by in the error.
struct BoundedText {
  std::string_view what;
  std::string_view text;
  size_t max;
};

// The refusal of the first text longer than its bound: a plain error (status
// 2) "<what> is too long: <n> bytes, at most <max>"; nullopt when all fit.
std::optional<grpc::Status> TooLong(std::initializer_list<BoundedText> texts);

// Counts what each user holds of one kind (open streams, running
// collections). A user is a uid, or nullopt for a caller without identity.
class UserSlots {
 public:
  // Released when the last copy goes.
  using Slot = std::shared_ptr<void>;
  // A slot of `user`, or nullptr when it already holds `max`.
  Slot Acquire(std::optional<uint32_t> user, size_t max);
  size_t Held(std::optional<uint32_t> user) const;

 private:
  struct State {
    std::mutex mu;
    std::map<std::optional<uint32_t>, size_t> held;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace client::daemon::api
