// Service nodes of the development manager brought up for real in peer
// network namespaces: wireguard-go configured with `wg`, or the paramiko SSH
// node of tests/peers/ssh. Each node learns the client's key when the
// manager grants the client that node.
//
//   NodeHost hosts(m, {.work_dir = dir});
//   hosts.StartAll();            // every node of the state that names a netns
//   // or hosts.StartNode("net-wg", "wg-1", "peer-ns-name");
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "tools/devmanager/devmanager.h"

namespace tools::devmanager {

struct NodeHostOptions {
  std::string work_dir{};         // keys, logs and event files; required
  std::string ssh_node_script{};  // default: the repository's tests/peers/ssh/service_node.py
  std::string python = "/usr/bin/python3";
  // Create a missing namespace with a veth pair whose peer side carries the
  // node's endpoint address (a /24; the host side gets .1 of it).
  bool create_netns = false;
  // Give each WireGuard node's wireguard-go a socket folder of its own (a
  // private mount namespace), so a client on this machine does not find the
  // node among its local WireGuard devices.
  bool private_wg_sockets = false;
};

class NodeHost {
 public:
  NodeHost(Manager& m, NodeHostOptions o);
  ~NodeHost();
  NodeHost(const NodeHost&) = delete;
  NodeHost& operator=(const NodeHost&) = delete;

  corelib::Result<void> StartAll();
  // Brings up one node in the existing namespace `netns` (empty: the node's own).
  corelib::Result<void> StartNode(const std::string& network_id, const std::string& node_id,
                                  const std::string& netns = "");
  void StopAll();

  // Stops or restarts a node's UDP echo (the daemon's port-health probe).
  corelib::Result<void> SetEcho(const std::string& node_id, bool on);

  // The client keys a node has been told about so far.
  std::vector<std::string> ClientKeys(const std::string& node_id) const;
  // The device name of a started node ("" when not started).
  std::string DeviceOf(const std::string& node_id) const;

 private:
  struct Running {
    std::string netns, device, kind, authorized_file;
    std::vector<pid_t> pids;
    pid_t echo = 0;
    pid_t wg_pid = 0;  // with private_wg_sockets: the wireguard-go whose mounts wg must see
    int64_t probe_port = 0;
    std::string log;
    std::vector<std::string> client_keys;
  };
  void Grant(const ClientGrant& g);
  corelib::Result<void> Netns(const std::string& name, const std::string& endpoint_host);

  // The manager's grant callback reaches the host through this link, which
  // the destructor cuts.
  struct Link {
    std::mutex mu;
    NodeHost* host = nullptr;
  };

  Manager& m_;
  NodeHostOptions o_;
  std::shared_ptr<Link> link_;
  mutable std::mutex mu_;
  std::map<std::string, Running> nodes_;
  std::vector<std::string> made_netns_, made_links_;
  int next_dev_ = 0;
};

}  // namespace tools::devmanager
