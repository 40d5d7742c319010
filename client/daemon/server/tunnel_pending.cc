// Interim versions of the control-stream and monitor steps that the tunnel
// calls, until grpc.cc and monitor.cc exist. None of them pretends to run
// a task: the stream is only kept open (no message after the first is read
// or acted on) and no monitor runs. Each one moves to its file and is
// deleted here, together with this file once it is empty.
#include "client/daemon/server/server.h"

namespace client::daemon::server {

// ---- grpc.cc ----

void Server::startGrpcStreamLocked(std::shared_ptr<ManagerStream<mgr::Connection_Stream>> stream) {
  KELM_ASSERT_HELD(mu_);
  streamCancel_ = [stream = std::move(stream)] {
    stream->Cancel();
    mgr::Connection_Stream drop;
    while (stream->reader->Read(&drop)) {
    }
    (void)stream->reader->Finish();
  };
}

// ---- monitor.cc ----

void Server::startMonitorDNS() { KELM_ASSERT_HELD(mu_); }
void Server::stopMonitorDNS() { KELM_ASSERT_HELD(mu_); }
void Server::startPeerMonitor() { KELM_ASSERT_HELD(mu_); }
void Server::stopPeerMonitor() { KELM_ASSERT_HELD(mu_); }
void Server::startPortHealthMonitor() { KELM_ASSERT_HELD(mu_); }
void Server::stopPortHealthMonitor() { KELM_ASSERT_HELD(mu_); }
void Server::resetPortHealthThreshold() { KELM_ASSERT_HELD(mu_); }

}  // namespace client::daemon::server
