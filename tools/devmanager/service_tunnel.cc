// Network, space and tunnel handlers: the listings, the port report and the
// tunnel control stream with its scripted and pushed orders.

#include <thread>

#include <fmt/format.h>

#include "tools/devmanager/crypto.h"
#include "tools/devmanager/manager_impl.h"
#include "tools/devmanager/service.h"

namespace tools::devmanager {

// Lists networks, nodes and spaces from the configured state and runs the tunnel control stream.
// ClientConnectTunnel works out the first orders, registers a StreamCtl in m_.streams and passes
// it to RunStream, which writes those orders and then waits for more. Other code steers an open
// stream through the fields of its StreamCtl, guarded by m_.mu, with m_.cv to signal changes. The
// lock is released around writes to the client.
grpc::Status Service::ClientListNetworks(grpc::ServerContext* ctx, const pb::Empty* req, pb::Network::List* resp) {
  return User("ClientListNetworks", ctx, *req, resp, [&](Account&, const std::string&) {
    for (const auto& n : m_.state.networks) {
      auto* i = resp->add_network();
      i->set_id(n.id);
      i->set_name(n.name);
      i->set_encryption(n.encryption);
      i->set_tunnel_type(n.tunnel_type);
      for (const auto& c : n.proxy_cidrs) i->add_proxy_cidrs(c);
      i->set_available_node_count(static_cast<int64_t>(n.nodes.size()));
      i->set_space_id(n.space_id);
      // Joins the space by id. If no space has that id, the name and type stay unset and the
      // network is still listed.
      for (const auto& s : m_.state.spaces) {
        if (s.id == n.space_id) {
          i->set_space_name(s.name);
          i->set_space_type(s.type);
        }
      }
    }
    return grpc::Status::OK;
  });
}

// Lists the nodes of one network. An unknown network is an error here, whereas ClientConnectTunnel
// reports it as an order on the stream.
grpc::Status Service::ClientListServiceNodes(grpc::ServerContext* ctx, const pb::Network::Id* req,
                                             pb::ServiceNode::List* resp) {
  return User("ClientListServiceNodes", ctx, *req, resp, [&](Account&, const std::string&) {
    const Network* n = m_.FindNetwork(req->id());
    if (n == nullptr) return Fail(grpc::StatusCode::NOT_FOUND, "shared.network.not_found", "no such network");
    for (const auto& s : n->nodes) {
      auto* i = resp->add_service_nodes();
      i->set_id(s.id);
      i->set_name(s.name);
      // Takes just the host part of the endpoint; the probe port is sent as a field of its own.
      i->set_public_ip(EndpointHost(s.endpoint));
      i->set_probe_port(s.probe_port);
    }
    return grpc::Status::OK;
  });
}

// Returns all configured spaces to any signed-in account and names the caller as the creator of
// each.
grpc::Status Service::GetMySpace(grpc::ServerContext* ctx, const pb::Empty* req, pb::Space::List* resp) {
  return User("GetMySpace", ctx, *req, resp, [&](Account& a, const std::string&) {
    for (const auto& s : m_.state.spaces) {
      auto* i = resp->add_spaces();
      i->set_space_id(s.id);
      i->set_space_name(s.name);
      i->set_type(s.type);
      i->set_creator_id(a.id);
      i->set_num_users(s.num_users);
      int32_t nets = s.num_networks;
      // A configured count other than zero is used as it is. Zero means count them: a space with
      // no figure and two networks carrying its id reports 2.
      if (nets == 0) {
        for (const auto& n : m_.state.networks) nets += n.space_id == s.id ? 1 : 0;
      }
      i->set_num_networks(nets);
      i->set_is_system(s.is_system);
    }
    return grpc::Status::OK;
  });
}

// The report goes to the log and nowhere else; no state changes and the values are not checked.
grpc::Status Service::ClientReport(grpc::ServerContext* ctx, const pb::Connection::ReportReq* req, pb::Empty* resp) {
  return User("ClientReport", ctx, *req, resp, [&](Account& a, const std::string&) {
    m_.Log(fmt::format("port report from {}: network {} node {} port {}", a.username, req->network_id(),
                       req->service_node_id(), req->reported_port()));
    return grpc::Status::OK;
  });
}

// Opens a control stream and stays in the call until the stream ends. A script can delay it, stall
// it, fail it or supply its first orders; otherwise they come from the configured network and
// node.
grpc::Status Service::ClientConnectTunnel(grpc::ServerContext* ctx, const pb::Connection::CreateReq* req,
                                          grpc::ServerWriter<pb::Connection::Stream>* writer) {
  m_.Record("ClientConnectTunnel", ctx, *req);
  std::optional<Answer> script = m_.Take("ClientConnectTunnel");
  if (script && script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
  if (script && script->stall) {
    m_.Hold(ctx);
    return grpc::Status(grpc::StatusCode::CANCELLED, "stalled");
  }
  // An error with no messages ends the call at once, before the session check. With messages, the
  // error is passed to RunStream and returned after they have been sent.
  if (script && script->error && script->messages.empty()) return *script->error;

  // Shared between this call and m_.streams, so the entry stays valid for those who look at it
  // after the call has returned.
  auto ctl = std::make_shared<Impl::StreamCtl>();
  std::vector<pb::Connection::Stream> first;
  ClientGrant grant;
  bool has_grant = false;
  std::vector<std::function<void(const ClientGrant&)>> fns;
  {
    std::lock_guard lk(m_.mu);
    Account* a = nullptr;
    const std::string token = req->access_token().empty() ? Impl::AuthOf(ctx) : req->access_token();
    if (auto st = m_.Session(token, &a); !st.ok()) return st;
    ctl->info.id = m_.next_stream++;
    ctl->info.account_id = a->id;
    ctl->info.network_id = req->network_id();
    ctl->info.wg_public_key = req->wg_public_key();
    ctl->info.ssh_public_key = req->ssh_public_key();
    ctl->info.open = true;
    if (script && !script->messages.empty()) {
      for (const auto& m : script->messages) {
        pb::Connection::Stream s;
        // Copied as it is: a scripted message may be one that does not
        // parse (invalid UTF-8 in a text), which a round trip would lose.
        if (const auto* same = dynamic_cast<const pb::Connection::Stream*>(m.get())) {
          s = *same;
        } else {
          s.ParseFromString(m->SerializeAsString());
        }
        first.push_back(std::move(s));
      }
    } else {
      const Network* net = m_.FindNetwork(req->network_id());
      const ServiceNode* node = nullptr;
      if (net) {
        for (const auto& n : net->nodes) {
          // An empty node id picks the first node of the network. A given id has to match, with no
          // fallback to another node.
          if (req->service_node_id().empty() || n.id == req->service_node_id()) {
            node = &n;
            break;
          }
        }
      }
      pb::Connection::Stream s;
      // A missing network or node does not fail the call. The client gets a disconnect order that
      // says which was missing, and the stream goes on to RunStream like any other.
      if (net == nullptr || node == nullptr) {
        s.set_action(pb::Connection::Stream::ACTION_DISCONNECT);
        s.set_message_code(net == nullptr ? pb::Connection::Stream::NotifyNetworkNotFound
                                          : pb::Connection::Stream::NotifyServiceNodeNotFound);
      } else {
        s.set_action(pb::Connection::Stream::ACTION_CONNECT);
        *s.mutable_online_config() = Impl::MakeConfig(*net, *node);
        ctl->info.service_node_id = node->id;
        grant.network = *net;
        grant.node = *node;
        has_grant = true;
        grant.wg_public_key = req->wg_public_key();
        grant.ssh_public_key = req->ssh_public_key();
        grant.client_virtual_ip = Impl::ClientVip(*node);
        // Copied under the lock so that the callbacks can be run after it is released.
        fns = m_.grant_fns;
      }
      first.push_back(std::move(s));
    }
    // Registered before the first write, so an order can already be queued for this stream while
    // the first ones go out.
    m_.streams[ctl->info.id] = ctl;
  }
  // Node hosts run tools; they are told outside the lock, before the
  // first order, so the node knows the client when it dials.
  if (has_grant) {
    for (const auto& fn : fns) fn(grant);
  }
  const grpc::Status st = RunStream(ctx, writer, *ctl, std::move(first), script ? script->error : std::nullopt);
  // RunStream has given up its own lock by now, so taking it again cannot deadlock. The entry
  // stays in m_.streams marked as closed, and waiters are woken to see it.
  std::lock_guard lk(m_.mu);
  ctl->info.open = false;
  m_.cv.notify_all();
  return st;
}

// Writes the first orders, then serves the queue until the manager stops, the client leaves or an
// end is requested. With end_after_first set, it returns that status and skips the queue.
grpc::Status Service::RunStream(grpc::ServerContext* ctx, grpc::ServerWriter<pb::Connection::Stream>* writer,
                                Impl::StreamCtl& ctl, std::vector<pb::Connection::Stream> first,
                                std::optional<grpc::Status> end_after_first) {
  const auto stamp = [](pb::Connection::Stream& s) {
    // Fills in a missing time in whole seconds; a timestamp set by a script is kept.
    if (s.timestamp() == 0) {
      s.set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
    }
  };
  for (auto& s : first) {
    stamp(s);
    if (!writer->Write(s)) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
  }
  {
    std::lock_guard lk(m_.mu);
    // Set after all the first orders are written, so whoever waits on it knows they went out. A
    // failed write returns earlier and leaves it false.
    ctl.info.first_sent = true;
    m_.cv.notify_all();
  }
  m_.Log(fmt::format("tunnel stream {} open (network {}, node {})", ctl.info.id, ctl.info.network_id,
                     ctl.info.service_node_id));
  if (end_after_first) return *end_after_first;
  std::unique_lock lk(m_.mu);
  while (true) {
    if (m_.stopping) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the manager is going away");
    if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "stream ended");
    // Checked before ctl.end, so orders queued ahead of an end are still delivered. Stopping and
    // cancellation come first and drop whatever is left in the queue.
    if (!ctl.pending.empty()) {
      pb::Connection::Stream s = std::move(ctl.pending.front());
      ctl.pending.pop_front();
      // Write can block on a slow client, so the lock is let go. The order has already been moved
      // out of the queue, which may grow meanwhile.
      lk.unlock();
      const bool ok = writer->Write(s);
      lk.lock();
      if (!ok) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
      // Goes back to the top, because any of the conditions may have changed while the lock was
      // free.
      continue;
    }
    if (ctl.end == Impl::StreamCtl::End::kOk) return grpc::Status::OK;
    if (ctl.end == Impl::StreamCtl::End::kStatus) return ctl.status;
    // The wait is bounded because a cancelled call does not signal m_.cv; IsCancelled is therefore
    // polled about every 50 ms.
    m_.cv.wait_for(lk, std::chrono::milliseconds(50));
  }
}

}  // namespace tools::devmanager
