// The manager's control stream of a live tunnel: its opening and first
// message, the receiver, the queue and the handler.
#include "client/daemon/server/control_stream.h"

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <vector>

#include "client/daemon/server/server.h"
#include "client/daemon/server/tunnel_util.h"
#include "client/daemon/structs/network_config.h"
#include "client/daemon/utils/code_pages.h"
#include "client/utils/errors.h"
#include "corelib/base/quote.h"
#include "corelib/log/log.h"
#include "utils/wgctrl/key.h"

namespace client::daemon::server {

using corelib::log::R;
using namespace std::chrono_literals;

namespace {

using ControlStream = ManagerStream<mgr::Connection_Stream>;
using OnlineConfig = mgr::Connection_Stream_OnlineConfig;
using EventQueue = BoundedQueue<tunnelStreamEvent>;

// What a log line shows of a manager message: a copy whose texts are cut
// to the length a log line keeps and whose lists keep as many entries, made
// field by field so that a huge field is neither copied nor printed whole.
// A cut text says how much of the field itself was left out; the line is
// cut after that all the same, at a bound that leaves room for a few such
// texts.
constexpr size_t kMessageLineMax = 8 * corelib::kLogTextMax;

// Keeps a text of at most kLogTextMax bytes as it is. A longer one is cut at a UTF-8 character
// boundary: bytes of the form 10xxxxxx continue a character, so the cut steps back until it stands
// on a first byte. If a three-byte character starts at kLogTextMax - 1, the cut moves back by one
// and the character counts among the bytes left out. Reading s[at] at the start is in range
// because the text is longer than the limit.
std::string cutForLog(const std::string& s) {
  if (s.size() <= corelib::kLogTextMax) return s;
  size_t at = corelib::kLogTextMax;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return fmt::format("{}...({} more bytes)", std::string_view(s).substr(0, at), s.size() - at);
}

// Both messages must be of the same type, since the field descriptors listed from one are used to
// write the other. The target is expected to be empty: repeated entries are appended to it, not
// replaced.
void copyForLog(const google::protobuf::Message& from, google::protobuf::Message& to) {
  using FD = google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* rf = from.GetReflection();
  const google::protobuf::Reflection* rt = to.GetReflection();
  std::vector<const FD*> fields;
  // ListFields yields set fields and non-empty lists only, so what is absent in the source stays
  // absent in the log line.
  rf->ListFields(from, &fields);
  for (const FD* f : fields) {
    if (!f->is_repeated()) {
      switch (f->cpp_type()) {
        case FD::CPPTYPE_INT32: rt->SetInt32(&to, f, rf->GetInt32(from, f)); break;
        case FD::CPPTYPE_INT64: rt->SetInt64(&to, f, rf->GetInt64(from, f)); break;
        case FD::CPPTYPE_UINT32: rt->SetUInt32(&to, f, rf->GetUInt32(from, f)); break;
        case FD::CPPTYPE_UINT64: rt->SetUInt64(&to, f, rf->GetUInt64(from, f)); break;
        case FD::CPPTYPE_DOUBLE: rt->SetDouble(&to, f, rf->GetDouble(from, f)); break;
        case FD::CPPTYPE_FLOAT: rt->SetFloat(&to, f, rf->GetFloat(from, f)); break;
        case FD::CPPTYPE_BOOL: rt->SetBool(&to, f, rf->GetBool(from, f)); break;
        case FD::CPPTYPE_ENUM: rt->SetEnumValue(&to, f, rf->GetEnumValue(from, f)); break;
        case FD::CPPTYPE_STRING: {
          // The getter may return a reference into the message or into scratch, depending on how
          // the field is stored, so scratch has to outlive the call to cutForLog.
          std::string scratch;
          rt->SetString(&to, f, cutForLog(rf->GetStringReference(from, f, &scratch)));
          break;
        }
        case FD::CPPTYPE_MESSAGE: copyForLog(rf->GetMessage(from, f), *rt->MutableMessage(&to, f)); break;
      }
      continue;
    }
    // Entries beyond the limit are dropped without a note, unlike cut texts. The limit holds for
    // each list by itself: nested lists can multiply, which is why callers still cut the printed
    // line at kMessageLineMax.
    const int n = std::min(rf->FieldSize(from, f), static_cast<int>(corelib::kLogTextMax));
    for (int i = 0; i < n; ++i) {
      switch (f->cpp_type()) {
        case FD::CPPTYPE_INT32: rt->AddInt32(&to, f, rf->GetRepeatedInt32(from, f, i)); break;
        case FD::CPPTYPE_INT64: rt->AddInt64(&to, f, rf->GetRepeatedInt64(from, f, i)); break;
        case FD::CPPTYPE_UINT32: rt->AddUInt32(&to, f, rf->GetRepeatedUInt32(from, f, i)); break;
        case FD::CPPTYPE_UINT64: rt->AddUInt64(&to, f, rf->GetRepeatedUInt64(from, f, i)); break;
        case FD::CPPTYPE_DOUBLE: rt->AddDouble(&to, f, rf->GetRepeatedDouble(from, f, i)); break;
        case FD::CPPTYPE_FLOAT: rt->AddFloat(&to, f, rf->GetRepeatedFloat(from, f, i)); break;
        case FD::CPPTYPE_BOOL: rt->AddBool(&to, f, rf->GetRepeatedBool(from, f, i)); break;
        case FD::CPPTYPE_ENUM: rt->AddEnumValue(&to, f, rf->GetRepeatedEnumValue(from, f, i)); break;
        case FD::CPPTYPE_STRING: {
          std::string scratch;
          rt->AddString(&to, f, cutForLog(rf->GetRepeatedStringReference(from, f, i, &scratch)));
          break;
        }
        case FD::CPPTYPE_MESSAGE: copyForLog(rf->GetRepeatedMessage(from, f, i), *rt->AddMessage(&to, f)); break;
      }
    }
  }
}

// M has to be the concrete generated type: a default-constructed M then has the descriptor that
// copyForLog needs.
template <typename M>
M logCopy(const M& msg) {
  M out;
  copyForLog(msg, out);
  return out;
}

// A manager message of this size or more leaves its memory to the system
// once it is handled: the allocator keeps freed pages of the parse and the
// copies otherwise, a hundred megabytes held for good after one such order.
constexpr size_t kLargeMessage = size_t{1} << 20;

std::string configJSON(const OnlineConfig& cfg) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  // Prints names as the proto file spells them, such as service_endpoint instead of
  // serviceEndpoint.
  o.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(cfg, &out, o);
  return out;
}

// One stop for two: either source ends the waits of a stream task.
class EitherStop {
 public:
  // If one of the tokens is already stopped, its callback runs inside this constructor, so Token()
  // is stopped from the start and no request is lost.
  EitherStop(std::stop_token a, std::stop_token b)
      : a_(std::move(a), Request{&src_}), b_(std::move(b), Request{&src_}) {}
  std::stop_token Token() const { return src_.get_token(); }

 private:
  struct Request {
    std::stop_source* src;
    void operator()() const { src->request_stop(); }
  };
  // Must stay declared before the two callbacks: they may use it while they are being constructed,
  // and they are destroyed first, so neither can run against a destroyed source.
  std::stop_source src_;
  std::stop_callback<Request> a_;
  std::stop_callback<Request> b_;
};

}  // namespace

namespace {
// The current configuration picks which part is read on both sides. If the new one lacks that
// part, as when WireGuard gives way to SSH, the new addresses stay empty. The provider is the
// current one, not the new one.
OverlayChange overlayTexts(const structs::NetworkConfig& cur, const OnlineConfig& next) {
  OverlayChange c;
  c.provider = cur.TunnelProvider;
  if (cur.Wireguard.has_value()) {
    c.oldSvc = cur.Wireguard->ServiceVirtualIp;
    c.oldCli = cur.Wireguard->ClientVirtualIp;
    if (next.has_wireguard()) {
      c.newSvc = next.wireguard().service_virtual_ip();
      c.newCli = next.wireguard().client_virtual_ip();
    }
  } else if (cur.SSH.has_value()) {
    c.oldSvc = cur.SSH->ServiceVirtualIp;
    c.oldCli = cur.SSH->ClientVirtualIp;
    if (next.has_ssh()) {
      c.newSvc = next.ssh().service_virtual_ip();
      c.newCli = next.ssh().client_virtual_ip();
    }
  }
  return c;
}

}  // namespace

OverlayChange overlayChange(const structs::NetworkConfig& cur, const OnlineConfig& next) {
  OverlayChange c = overlayTexts(cur, next);
  // Goes through pointers so that the members themselves are replaced by their log form. The
  // result is for printing and should not be compared with real addresses.
  for (std::string* t : {&c.provider, &c.oldSvc, &c.newSvc, &c.oldCli, &c.newCli}) *t = corelib::LogText(*t);
  return c;
}

// Returns nothing when the error carries no status code, when the code is UNAVAILABLE or when the
// network could not be reached, so a caller can tell a manager that answered with a refusal from
// one that was not reached.
std::optional<ManagerRejection> managerRejection(const corelib::Err& err) {
  std::optional<int> code = corelib::StatusCode(err);
  if (!code.has_value() || *code == kUnavailable || corelib::Is(err, client::utils::ErrNetworkUnreachable)) {
    return std::nullopt;
  }
  ManagerRejection r{*code, err.Message()};
  if (r.reason.empty()) r.reason = fmt::format("rpc error: code = {} desc = ", grpcCodeName(*code));
  return r;
}

bool serviceNodeChanged(const structs::NetworkConfig* cur, const OnlineConfig& next) {
  if (cur == nullptr) return false;
  if (cur->Wireguard.has_value()) {
    if (!next.has_wireguard()) return next.has_ssh();
    return next.wireguard().service_virtual_ip() != cur->Wireguard->ServiceVirtualIp ||
           next.wireguard().client_virtual_ip() != cur->Wireguard->ClientVirtualIp;
  }
  if (cur->SSH.has_value()) {
    if (!next.has_ssh()) return next.has_wireguard();
    return next.ssh().service_virtual_ip() != cur->SSH->ServiceVirtualIp ||
           next.ssh().client_virtual_ip() != cur->SSH->ClientVirtualIp;
  }
  return false;
}

// Lists are compared in order and by length: the same two networks swapped count as a change, and
// so does one network fewer. Overlay addresses are not looked at, so true does not rule out a new
// service node; serviceNodeChanged answers that.
bool routedConfigUnchanged(const structs::NetworkConfig* cur, const OnlineConfig* next) {
  if (cur == nullptr || next == nullptr) return false;
  return cur->ServiceEndpoint == next->service_endpoint() && cur->Encryption == next->encryption() &&
         cur->TunnelProvider == next->tunnel_provider() && cur->ProbePort == next->probe_port() &&
         std::equal(cur->ProxyCidrs.begin(), cur->ProxyCidrs.end(), next->proxy_cidrs().begin(),
                    next->proxy_cidrs().end()) &&
         std::equal(cur->Dns.begin(), cur->Dns.end(), next->dns().begin(), next->dns().end());
}

// ---- The stream ----

void Server::startGrpcStreamLocked(std::shared_ptr<ControlStream> stream) {
  KELM_ASSERT_HELD(mu_);
  // Only one stream is kept: an older one that is still held ends here.
  if (streamCancel_) {
    // Moved out and cleared before it is called, so streamCancel_ no longer refers to the old
    // stream while that stream is being cancelled.
    std::function<void()> old = std::move(streamCancel_);
    streamCancel_ = nullptr;
    old();
  }
  // Two things need ending: the stop source wakes waits on the queue and on mu_, while
  // stream->Cancel() ends a Read that is blocked in the receiver. The closure also shares
  // ownership of the stream.
  auto cancel = std::make_shared<std::stop_source>();
  streamCancel_ = [cancel, stream] {
    cancel->request_stop();
    stream->Cancel();
  };
  // An error event weighs nothing in bytes and counts only as one item.
  auto queue = std::make_shared<EventQueue>(streamQueueSize, streamQueueBytes, [](const tunnelStreamEvent& ev) {
    return ev.msg.has_value() ? ev.msg->ByteSizeLong() : size_t{0};
  });
  const std::stop_token cancelled = cancel->get_token();
  // The receiver captures the stream and queue but not the server, and streamWg_ does not count
  // it. Only the handler, which works on the server's state, is counted.
  tasks_.Spawn([stream, queue, cancelled](std::stop_token st) {
    // Shut-down ends a stream nobody cancelled as well.
    std::stop_callback onStop(st, [stream] { stream->Cancel(); });
    streamReceiver(stream, queue, cancelled);
  });
  // Added before the task is spawned: otherwise the handler could call Done first, or a waiter
  // could find the count without it.
  streamWg_.Add();
  tasks_.Spawn([this, queue, cancelled](std::stop_token st) { streamHandler(queue, cancelled, st); });
}

// Turns the stream into queue events: one for each message, then one error for its end. It never
// takes mu_, so reading goes on while the handler waits for the lock, until the queue is full.
void Server::streamReceiver(std::shared_ptr<ControlStream> stream, std::shared_ptr<EventQueue> queue,
                            std::stop_token cancelled) {
  mgr::Connection_Stream msg;
  while (stream->reader->Read(&msg)) {
    // A refused push means the handler is gone (it aborted the queue) or the
    // stream was cancelled: nothing will read further events.
    if (!queue->Push(tunnelStreamEvent{std::move(msg), std::nullopt}, cancelled)) {
      // Cancelled first so that the drain below comes to an end; reading on until Read returns
      // false lets Finish be called on a stream that is over.
      stream->Cancel();
      while (stream->reader->Read(&msg)) {
      }
      break;
    }
    // The message was moved from, which leaves its content unspecified; it is cleared before the
    // next Read fills it.
    msg.Clear();
  }
  // An end with an OK status is turned into an error too, so that the handler sees every end as a
  // lost stream. The queue is closed only after this last event was offered.
  corelib::rpc::Status status = stream->reader->Finish();
  corelib::Err err = corelib::rpc::IsUnparsableAnswer(status)
                         ? errUnreadableControlMessage
                         : StatusToErr(status).value_or(corelib::Err("the manager closed the control stream"));
  (void)queue->Push(tunnelStreamEvent{std::nullopt, std::move(err)}, cancelled);
  queue->Close();
}

void Server::streamHandler(std::shared_ptr<EventQueue> queue, std::stop_token cancelled, std::stop_token task) {
  // Declared before the stop, the event and the lock, so it is destroyed after them on every
  // return: mu_ is free and the event gone by the time streamWg_ is told that the handler ended.
  struct Exit {
    Server* s;
    EventQueue* q;
    ~Exit() {
      q->Abort();
      s->streamWg_.Done();
    }
  } exit{this, queue.get()};
  EitherStop stop(cancelled, task);
  for (;;) {
    std::optional<tunnelStreamEvent> ev = queue->Pop(stop.Token());
    if (!ev.has_value()) return;
    // The wait must give up on a stop. Whoever cancels the stream may hold mu_ while waiting for
    // this task to end, and a plain lock would then block both for good.
    auto lock = LockOrStop(mu_, stop.Token());
    if (!lock.owns_lock()) return;
    // A tear-down cancelled this stream: it owns the tunnel and the stream now.
    if (cancelled.stop_requested() || task.stop_requested() || (ev->err.has_value() && proactive_)) {
      // proactive_ matters only for an error event: the end of a stream that was closed on purpose
      // must not start a reconnect. A message taken from the queue meanwhile is still handled
      // unless a stop was requested.
      if (ev->err.has_value() && proactive_) {
        R.Infof("stream closed due to proactive disconnect: {}", corelib::LogText(ev->err->Message()));
      }
      return;
    }
    if (ev->err.has_value()) {
      R.Warnf("gRPC stream error: {}", corelib::LogText(ev->err->Message()));
      // Only the stream is given up here. The failure paths of handleStreamMessageLocked also call
      // clearTunnel, because there the tunnel itself is in doubt.
      disconnectGrpcStream(false);
      R.Info("gRPC stream lost, starting gRPC-only reconnect (tunnel preserved)");
      startGrpcOnlyReconnect();
      return;
    }
    const bool large = ev->msg->ByteSizeLong() > kLargeMessage;
    const bool goOn = handleStreamMessageLocked(*ev->msg);
    if (large) {
      // The order matters: the lock is released so that others need not wait for the trimming, and
      // the event is destroyed first so that its memory is among what can be returned. The size
      // and the result were taken earlier because the message is gone afterwards.
      lock.unlock();
      ev.reset();
      utils::TrimHeap();
    }
    if (!goOn) return;
  }
}

// Returns whether the handler should read on. False means that the stream has been given up,
// either for a full reconnect or on the manager's order; an empty or unknown message is only
// logged and keeps the stream.
bool Server::handleStreamMessageLocked(const mgr::Connection_Stream& msg) {
  KELM_ASSERT_HELD(mu_);
  // The stream carries public keys and addresses only, never a token.
  if (R.levelEnabled(corelib::log::logLevelDebug)) {
    R.Debugf("received new message from manager: {}",
             corelib::LogText(logCopy(msg).ShortDebugString(), kMessageLineMax));
  }
  switch (msg.action()) {
    case mgr::Connection_Stream::ACTION_CONNECT: {
      if (!msg.has_online_config()) {
        R.Warn("received empty online config");
        return true;
      }
      const OnlineConfig& cfg = msg.online_config();
      if (R.levelEnabled(corelib::log::logLevelDebug)) {
        R.Debugf("Received a new set of online config: {}",
                 corelib::LogText(configJSON(logCopy(cfg)), kMessageLineMax));
      }
      const ConfigVerdict verdict = judgeOnlineConfigLocked(cfg);
      if (verdict == ConfigVerdict::NodeChanged) {
        // Taken before the tunnel and networkConf_ change, since it needs the old addresses.
        // networkConf_ must be set whenever the verdict is NodeChanged.
        OverlayChange c = overlayChange(*networkConf_, cfg);
        R.Infof(
            "mid-stream service node changed (provider {}, svc-vip {}→{}, client-vip {}→{}), rebuilding tunnel in "
            "place",
            c.provider, c.oldSvc, c.newSvc, c.oldCli, c.newCli);
        clearTunnel();
        if (auto r = establishTunnel(cfg); !r.has_value()) {
          R.Warnf("rebuild tunnel after service node change failed: {}, falling back to full reconnect",
                  corelib::LogText(r.error().Message()));
          // Clears a second time, for whatever the failed establishTunnel has left behind.
          clearTunnel();
          disconnectGrpcStream(false);
          spawnContinuousReconnect();
          return false;
        }
        // Stored only once the tunnel stands, as a new object instead of an edit of the old one,
        // so that holders of the former pointer keep a consistent configuration.
        networkConf_ = std::make_shared<structs::NetworkConfig>(structs::ToNetworkConfig(cfg));
        // The connection time restarts only for a rebuilt tunnel; a change applied to the running
        // one keeps it.
        tunnelConnected_ = clock_->Now();
        disconnectReason_.clear();
        return true;
      }
      if (verdict == ConfigVerdict::Apply) {
        if (auto r = applyOnlineConfigLocked(cfg); !r.has_value()) {
          R.Warnf("hot change port failed: {}, falling back to continuous reconnect",
                  corelib::LogText(r.error().Message()));
          disconnectReason_ = r.error().Message();
          clearTunnel();
          disconnectGrpcStream(false);
          spawnContinuousReconnect();
          return false;
        }
        networkConf_ = std::make_shared<structs::NetworkConfig>(structs::ToNetworkConfig(cfg));
        return true;
      }
      R.Debugf("hot change port: config unchanged and tunnel healthy, skipping re-dial ({})",
               corelib::LogText(cfg.service_endpoint()));
      // Stored even though nothing is dialled: routedConfigUnchanged ignores fields such as the
      // segment and the proxy domains, which may be new.
      networkConf_ = std::make_shared<structs::NetworkConfig>(structs::ToNetworkConfig(cfg));
      return true;
    }
    case mgr::Connection_Stream::ACTION_DISCONNECT: {
      std::string reason = disconnectReasonMsg(msg.message_code());
      R.Warnf("received disconnect from server (message_code={}): {}", msg.message_code(), reason);
      clearTunnel();
      // No reconnect is started after this order, unlike after a failed rebuild or a lost stream.
      disconnectGrpcStream(false);
      disconnectReason_ = reason;
      return false;
    }
    case mgr::Connection_Stream::ACTION_UPDATE_STATS:
      handleUpdateStatsLocked(msg);
      return true;
    default:
      R.Warnf("received unexpected action: {}", static_cast<int>(msg.action()));
      return true;
  }
}

void Server::handleUpdateStatsLocked(const mgr::Connection_Stream& msg) {
  KELM_ASSERT_HELD(mu_);
  // The stream's figure is newer than the record's: it counts at once, and
  // again once the record it asks for has been read.
  statsTrafficUsed_ = msg.has_traffic_stats() ? msg.traffic_stats().traffic_used() : 0;
  if (statsTrafficUsed_ != 0 && authInfo_ && authInfo_->accessControl) {
    authInfo_->accessControl->TrafficUsed = statsTrafficUsed_;
  }
  statsRefreshDue_ = true;
  // A running task sees statsRefreshDue_ on its next round, so a burst of orders shares one task.
  if (statsRefreshRunning_) return;
  statsRefreshRunning_ = true;
  statsRefresh_.Start(tasks_, [this](std::stop_token st) { statsRefreshTask(st); });
}

// With quick reads, an order at 0 s starts the task and its first read; orders at 1 s and 2 s only
// set the flag and share the read at 3 s; at 6 s nothing is due and the task ends.
void Server::statsRefreshTask(std::stop_token st) {
  for (;;) {
    {
      auto lock = LockOrStop(mu_, st);
      if (!lock.owns_lock()) return;
      if (!statsRefreshDue_) {
        // Cleared under the same lock as the check above, so an order that comes next finds no
        // running task and starts one.
        statsRefreshRunning_ = false;
        return;
      }
      // Cleared before the read, so that a later order is not wiped out by a read that began
      // before it. A failed read is only logged and waits for the next order.
      statsRefreshDue_ = false;
      if (auto user = getUserInfo(); !user.has_value()) {
        R.Warnf("get user info error during auto-update: {}", user.error());
      } else {
        applyUserInfo(*user);
      }
      if (statsTrafficUsed_ != 0 && authInfo_ && authInfo_->accessControl) {
        authInfo_->accessControl->TrafficUsed = statsTrafficUsed_;
      }
    }
    if (!clock_->Sleep(statsRefreshPause, st)) return;
  }
}

// Opens the stream and sorts its first message into an outcome. Only Connect hands a live stream
// to the caller; with the other outcomes o.stream stays empty. The caller must hold mu_, and
// authInfo_ must be set.
Server::TunnelOpening Server::openTunnelStreamLocked(ManagerCall& call, const std::shared_ptr<Clock>& clock,
                                                     std::chrono::seconds firstTimeout) {
  KELM_ASSERT_HELD(mu_);
  mgr::Connection_CreateReq req;
  req.set_access_token(authInfo_->accessToken);
  req.set_network_id(selectedNetworkID_);
  req.set_service_node_id(selectedServiceNodeID_);
  req.set_wg_public_key(::utils::wgctrl::Key(wgPublicKey_).String());
  req.set_ssh_public_key(sshPublicKey_);

  std::stop_source expired;
  // Replaces any token the caller had put into the call: the opening is then stopped by the
  // watchdog's source.
  call.stop = expired.get_token();
  corelib::Result<std::shared_ptr<ControlStream>> opened;
  {
    // The stop source is shared by its copies: the watchdog holds its own.
    Task watchdog;
    auto expire = [expired]() mutable { expired.request_stop(); };
    corelib::task::After(watchdog, tasks_, clock, firstTimeout, std::move(expire), "kelm-first-msg");
    opened = openServerStream(call, &ManagerStub::ClientConnectTunnel, req);
    watchdog.Stop();
  }
  TunnelOpening o;
  // Checked before the result, because an opening that the watchdog stopped may also come back as
  // an error and would otherwise be reported as Failed.
  if (expired.stop_requested()) {
    // The watchdog may have fired just as the opening collected the end of a
    // stream that had no first message; its end is collected only once.
    if (opened.has_value()) AbandonStream(*opened);
    o.outcome = TunnelOpening::TimedOut;
    return o;
  }
  if (!opened.has_value()) {
    o.outcome = TunnelOpening::Failed;
    o.err = opened.error();
    return o;
  }
  std::shared_ptr<ControlStream> stream = *opened;
  if (!stream->first.has_value()) {
    // The opening already collected its end, which may be done only once.
    o.outcome = TunnelOpening::Ended;
    o.unreadable = stream->unreadable;
    return o;
  }
  // Refers into the stream, so the code and the reason are copied into the outcome before
  // AbandonStream.
  const mgr::Connection_Stream& msg = *stream->first;
  switch (msg.action()) {
    case mgr::Connection_Stream::ACTION_CONNECT:
      if (!msg.has_online_config()) {
        o.outcome = TunnelOpening::NoConfig;
        break;
      }
      o.outcome = TunnelOpening::Connect;
      o.stream = std::move(stream);
      return o;
    case mgr::Connection_Stream::ACTION_DISCONNECT:
      o.outcome = TunnelOpening::Disconnect;
      o.messageCode = msg.message_code();
      o.reason = disconnectReasonMsg(msg.message_code());
      break;
    default:
      o.outcome = TunnelOpening::Unexpected;
      o.action = static_cast<int>(msg.action());
      o.reason = disconnectReasonMsg(6);
      break;
  }
  AbandonStream(stream);
  return o;
}

}  // namespace client::daemon::server
