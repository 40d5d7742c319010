// Interim versions of session, listing and tear-down steps that the manager
// address logic needs before their own files exist. Each one moves to its
// file (auth.cc, network.cc, tunnel.cc) and is deleted here, together with
// this file once it is empty.
#include "client/daemon/server/server.h"
#include "corelib/log/log.h"

namespace client::daemon::server {

using corelib::log::R;

// ---- auth.cc ----

corelib::Result<mgr::User_Info> Server::getUserInfo() {
  KELM_ASSERT_HELD(mu_);
  if (!authInfo_) return corelib::Fail(corelib::Err("not logged in yet"));
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  return callManager(*call, &ManagerStub::UserGet, mgr::Empty());
}

void Server::applyUserInfo(const mgr::User_Info& info) {
  KELM_ASSERT_HELD(mu_);
  if (!authInfo_) return;
  authInfo_->username = info.username();
  if (!info.has_subscription()) {
    authInfo_->subscription.reset();
  } else if (info.subscription().has_subscription()) {
    auto sub = std::make_shared<subscriptionInfo>();
    sub->subscriptionMethod = info.subscription().subscription_method();
    sub->subscriptionType = info.subscription().subscription_type();
    sub->subscriptionStart = info.subscription().subscription_start();
    sub->subscriptionEnd = info.subscription().subscription_end();
    authInfo_->subscription = std::move(sub);
  }
}

void Server::syncDeviceInfo() {
  KELM_ASSERT_HELD(mu_);
  auto call = prepareUnaryClient();
  if (!call.has_value()) {
    R.Warnf("Failed to sync device info to manager: {}", call.error());
    return;
  }
  std::string id = deviceID_;
  if (auto list = callManager(*call, &ManagerStub::DeviceList, mgr::Empty()); !list.has_value()) {
    R.Warnf("Failed to resolve this device's id from the manager: {}", list.error());
  } else {
    for (const auto& d : list->device_infos()) {
      if (d.current()) {
        id = d.id();
        break;
      }
    }
  }
  mgr::Device_UpdateInfoReq req;
  req.set_device_id(id);
  req.set_category(7);
  req.set_type(4);
  req.set_os("linux");
  req.set_language(1);
  req.set_name(deviceName_);
  req.set_model("Linux Client CLI");
  req.set_serial_number(deviceID_);
  req.set_version(version_);
  if (auto r = callManager(*call, &ManagerStub::DeviceUpdateInfo, req); !r.has_value()) {
    R.Warnf("Failed to sync device info to manager: {}", r.error());
  }
}

void Server::clearSessionState() {
  KELM_ASSERT_HELD(mu_);
  authInfo_.reset();
  loginFlow_.reset();
  selectedNetworkID_.clear();
  selectedNetworkName_.clear();
  selectedServiceNodeID_.clear();
  selectedServiceNodeName_.clear();
  isAutoSelected_ = true;
  disconnectReason_.clear();
}

corelib::Result<void> Server::logout() {
  KELM_ASSERT_HELD(mu_);
  if (tunnelConnected_ != std::chrono::system_clock::time_point{}) {
    return corelib::Fail(corelib::Err("tunnel already connected, please disconnect it first"));
  }
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  if (!authInfo_) {
    disconnectReason_.clear();
    return corelib::Ok();
  }
  R.Info("Attempting to log out");
  if (auto r = callManager(*call, &ManagerStub::AuthLogout, mgr::Empty()); !r.has_value()) {
    return corelib::Fail(r.error());
  }
  clearSessionState();
  R.Info("Logout successful");
  if (auto r = UpdateManagerHistory(); !r.has_value()) R.Warnf("Failed to save manager history: {}", r.error());
  return corelib::Ok();
}

// ---- network.cc ----

corelib::Result<NetworkListing> Server::listNetworkAndServiceNodes() {
  KELM_ASSERT_HELD(mu_);
  auto call = prepareUnaryClient();
  if (!call.has_value()) return corelib::Fail(call.error());
  if (!authInfo_) return corelib::Fail(corelib::Err("not logged in yet"));
  auto nets = callManager(*call, &ManagerStub::ClientListNetworks, mgr::Empty());
  if (!nets.has_value()) return corelib::Fail(nets.error());
  NetworkListing out;
  for (const auto& n : nets->network()) {
    auto c = prepareUnaryClient();
    if (!c.has_value()) return corelib::Fail(c.error());
    if (!authInfo_) return corelib::Fail(corelib::Err("not logged in yet"));
    mgr::Network_Id id;
    id.set_id(n.id());
    auto nodes = callManager(*c, &ManagerStub::ClientListServiceNodes, id);
    if (!nodes.has_value()) return corelib::Fail(nodes.error());
    out.networks.push_back(n);
    out.serviceNodes.emplace_back(nodes->service_nodes().begin(), nodes->service_nodes().end());
  }
  return out;
}

// ---- tunnel.cc ----

corelib::Result<void> Server::disconnectTunnel() {
  KELM_ASSERT_HELD(mu_);
  closeReconnectLoopLocked();
  closeGrpcOnlyReconnectLoopLocked();
  disconnectGrpcStream(true);
  disconnectReason_.clear();
  return corelib::Ok();
}

}  // namespace client::daemon::server
