// The YAML form of the manager's state.
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "tools/devmanager/devmanager.h"

namespace tools::devmanager {
namespace {

// Builds a State from YAML text. ParseStateYAML loads the document, walks its sections and passes
// account and node maps to ParseAccount and ParseNode. Those fill their structs through Get and
// GetList, which leave a field's default in place when its key is absent or null. A yaml-cpp
// exception thrown at any depth unwinds to the catch in ParseStateYAML and becomes an error
// result. The checks for required fields run last, on the fully parsed state.
template <typename T>
void Get(const YAML::Node& n, const char* key, T& out) {
  if (n[key] && !n[key].IsNull()) out = n[key].as<T>();
}

// A list that is present replaces the defaults in `out` instead of adding to them, so an explicit
// [] empties it.
void GetList(const YAML::Node& n, const char* key, std::vector<std::string>& out) {
  // Returns before the clear, so that a missing or null key keeps the defaults.
  if (!n[key] || n[key].IsNull()) return;
  out.clear();
  for (const auto& v : n[key]) out.push_back(v.as<std::string>());
}

Account ParseAccount(const YAML::Node& n) {
  Account a;
  Get(n, "id", a.id);
  Get(n, "username", a.username);
  Get(n, "display_name", a.display_name);
  // The truth test must come before IsMap: yaml-cpp throws when a missing node is asked for its
  // type. A phone that is not a map is skipped, not rejected.
  if (const auto p = n["phone"]; p && p.IsMap()) {
    Get(p, "country_code", a.phone_country_code);
    Get(p, "number", a.phone_number);
  }
  Get(n, "email", a.email);
  Get(n, "password", a.password);
  Get(n, "google_id_token", a.google_id_token);
  Get(n, "apple_id_token", a.apple_id_token);
  Get(n, "mfa_enabled", a.mfa_enabled);
  GetList(n, "mfa_methods", a.mfa_methods);
  Get(n, "totp_secret", a.totp_secret);
  Get(n, "device_limit", a.device_limit);
  Get(n, "is_network_admin", a.is_network_admin);
  Get(n, "is_user_admin", a.is_user_admin);
  Get(n, "allow_rename", a.allow_rename);
  Get(n, "allow_update_mfa", a.allow_update_mfa);
  // The nested maps are flattened into fields of Account itself; without the map those fields keep
  // their defaults.
  if (const auto acc = n["access"]; acc && acc.IsMap()) {
    Get(acc, "unlimited", a.unlimited);
    Get(acc, "repeat", a.repeat);
    Get(acc, "time_num", a.time_num);
    Get(acc, "time_unit", a.time_unit);
    Get(acc, "traffic_num", a.traffic_num);
    Get(acc, "traffic_unit", a.traffic_unit);
    Get(acc, "traffic_used", a.traffic_used);
  }
  if (const auto s = n["subscription"]; s && s.IsMap()) {
    Get(s, "has_subscription", a.has_subscription);
    Get(s, "method", a.subscription_method);
    Get(s, "type", a.subscription_type);
    Get(s, "start", a.subscription_start);
    Get(s, "end", a.subscription_end);
  }
  // Runs after username is read, since it derives the id from it: username "alice" without an id
  // gives "acct-alice". An empty username would give "acct-", but ParseStateYAML then rejects the
  // account.
  if (a.id.empty()) a.id = "acct-" + a.username;
  return a;
}

// Checks nothing itself: an empty kind is filled in by ParseStateYAML from the network, and id and
// endpoint are checked there once everything is parsed.
ServiceNode ParseNode(const YAML::Node& n) {
  ServiceNode s;
  Get(n, "id", s.id);
  Get(n, "name", s.name);
  Get(n, "kind", s.kind);
  Get(n, "endpoint", s.endpoint);
  Get(n, "probe_port", s.probe_port);
  Get(n, "service_virtual_ip", s.service_virtual_ip);
  Get(n, "client_virtual_ip", s.client_virtual_ip);
  Get(n, "wg_private_key", s.wg_private_key);
  Get(n, "wg_public_key", s.wg_public_key);
  Get(n, "ssh_host_key_file", s.ssh_host_key_file);
  Get(n, "ssh_host_key_line", s.ssh_host_key_line);
  Get(n, "netns", s.netns);
  return s;
}

}  // namespace

corelib::Result<State> ParseStateYAML(const std::string& text) {
  State st;
  try {
    const YAML::Node root = YAML::Load(text);
    // Empty text loads as a null node and yields the default State, not an error.
    if (!root.IsDefined() || root.IsNull()) return st;
    if (!root.IsMap()) return tl::unexpected(corelib::Err("state: the document is not a map"));
    if (const auto g = root["global"]; g && g.IsMap()) {
      Global& gl = st.global;
      Get(g, "self_registration", gl.self_registration);
      // Tests presence but not null, so a null here fails the conversion to a vector and ends the
      // parse with an error.
      if (g["login_methods"]) gl.login_methods = g["login_methods"].as<std::vector<int>>();
      Get(g, "subscription_enabled", gl.subscription_enabled);
      Get(g, "max_file_size", gl.max_file_size);
      GetList(g, "supported_file_extensions", gl.supported_file_extensions);
      Get(g, "access_ttl_seconds", gl.access_ttl_seconds);
      Get(g, "refresh_ttl_seconds", gl.refresh_ttl_seconds);
      Get(g, "echo_codes", gl.echo_codes);
      Get(g, "totp_issuer", gl.totp_issuer);
    }
    // Iterating a missing section runs zero times, so accounts, networks and spaces may each be
    // left out.
    for (const auto& a : root["accounts"]) st.accounts.push_back(ParseAccount(a));
    for (const auto& n : root["networks"]) {
      Network net;
      Get(n, "id", net.id);
      Get(n, "name", net.name);
      Get(n, "encryption", net.encryption);
      Get(n, "tunnel_type", net.tunnel_type);
      GetList(n, "proxy_cidrs", net.proxy_cidrs);
      GetList(n, "dns", net.dns);
      GetList(n, "proxy_domains", net.proxy_domains);
      Get(n, "segment", net.segment);
      Get(n, "space_id", net.space_id);
      for (const auto& sn : n["nodes"]) {
        ServiceNode node = ParseNode(sn);
        // Needs tunnel_type to be read already: a node without a kind in an "ssh" network becomes
        // "ssh".
        if (node.kind.empty()) node.kind = net.tunnel_type;
        net.nodes.push_back(std::move(node));
      }
      st.networks.push_back(std::move(net));
    }
    for (const auto& s : root["spaces"]) {
      Space sp;
      Get(s, "id", sp.id);
      Get(s, "name", sp.name);
      Get(s, "type", sp.type);
      Get(s, "num_users", sp.num_users);
      Get(s, "num_networks", sp.num_networks);
      Get(s, "is_system", sp.is_system);
      st.spaces.push_back(std::move(sp));
    }
  } catch (const YAML::Exception& e) {
    // Covers both syntax errors and values of the wrong type, such as text where a number is
    // expected.
    return tl::unexpected(corelib::Err(fmt::format("state: {}", e.what())));
  }
  // Ids need no check here, because ParseAccount fills in an empty one.
  for (const auto& a : st.accounts) {
    if (a.username.empty()) return tl::unexpected(corelib::Err("state: an account has no username"));
  }
  for (const auto& n : st.networks) {
    if (n.id.empty()) return tl::unexpected(corelib::Err("state: a network has no id"));
    for (const auto& s : n.nodes) {
      if (s.id.empty() || s.endpoint.empty()) {
        return tl::unexpected(corelib::Err(fmt::format("state: a node of network {} has no id or endpoint", n.id)));
      }
      // Sees the kind after inheritance, so a bad tunnel_type is reported through the node that
      // took it. The {:?} quotes the value, which makes an empty kind visible as "".
      if (s.kind != "wireguard" && s.kind != "ssh") {
        return tl::unexpected(corelib::Err(fmt::format("state: node {} has unknown kind {:?}", s.id, s.kind)));
      }
    }
  }
  return st;
}

}  // namespace tools::devmanager
