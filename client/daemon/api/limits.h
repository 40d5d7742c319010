// What one local user may hold of the control server at a time, and the
// longest texts it takes from a caller. The socket is open to every user, so
// without these one of them could take the daemon from all the others: its
// descriptors, its workers, the lock of the core, the temporary folder.
// They are enforced in one place (admission.h) and never bound root, which
// is limited only by the descriptors the service manager grants. Each bound
// stops a flood; none is met by what a person does with kelmarc.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "corelib/rpc/status.h"

namespace client::daemon::api {

using corelib::rpc::Status;
using corelib::rpc::StatusCode;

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
  // Streams open at once on one connection (a well-behaved client queues
  // further calls until one ends).
  uint32_t streamsPerConnection = 32;
  // A call whose request has not come this long after its headers ends:
  // kelmarc sends both at once, and a call left waiting holds its user's
  // place and keeps its connection from idling.
  std::chrono::milliseconds requestWait = std::chrono::seconds(5);
  // What the connections of one user but root may hold of the daemon's
  // memory together (their HTTP/2 sessions, what they sent and was not
  // handled yet, the answers waiting for them to read), and all such users
  // together; past it a connection is closed. Far above a person's use: the
  // largest answer (a long feedback list) is a few MiB.
  size_t memoryPerUser = size_t{24} << 20;
  size_t memoryAllUsers = size_t{64} << 20;
  // The largest header block of a call: kelmarc's are a few hundred bytes.
  uint32_t headerListBytes = 8192;

  // Calls of one user open at once, of every kind, from their headers until
  // both their answer is written and their work has ended. A call whose peer
  // does not read keeps its place (and the memory of its answer) for as long
  // as its connection lives, so this bounds what such a peer can hold: it
  // costs no thread and nothing shared with other users.
  size_t callsPerUser = 32;
  // Calls of all users but root that wait for a worker or run on one, so
  // that the queue before the workers stays bounded.
  size_t callsAllUsers = 256;
  // Workers that run the core's work of the calls of all users but root, and
  // how many of them one user's calls may take at once; the user's further
  // calls wait in order, without a thread. Above transfersPerUser, so that a
  // user's status still runs beside its transfers; no more than that, as
  // each running call may build an answer of many MiB (a long feedback
  // list) before it can be counted against the user's memory.
  size_t workersAllUsers = 64;
  size_t workersPerUser = 6;
  // Workers that only root's calls use.
  size_t workersForRoot = 64;

  // Open MonitorTunnel streams of one user: each reads the core's status
  // once a second.
  size_t monitorsPerUser = 16;
  // UploadFile, DownloadFile and feedback streams without a log window open
  // at a time of one user: each reads or writes a file of the caller's
  // choosing, of any size, on a worker.
  size_t transfersPerUser = 4;
  // Feedback log collections of one user whose slices exist at a time, and
  // the bytes those slices may hold together.
  size_t logCollectionsPerUser = 2;
  int64_t logBytesPerUser = int64_t{256} << 20;

  // API log lines the calls of one user add: a burst of this many passes
  // whole (two a call, refusals included), and the bucket refills at the
  // rate below. At that rate one user fills the API log's rotated history
  // (1 GiB) in about half a day, not minutes; what is left out is counted in
  // one line a second.
  size_t apiLogBurstLines = 400;
  size_t apiLogLinesPerSecond = 20;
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
std::optional<Status> TooLong(std::initializer_list<BoundedText> texts);

}  // namespace client::daemon::api
