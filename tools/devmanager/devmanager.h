// The development manager: a small, real server of the manager service
// KelmClient for local runs, the demo and the tests.
//
// In-process use (link the target `devmanager`):
//
//   using namespace tools::devmanager;
//   Manager m;
//   m.LoadStateFile("tools/devmanager/example_state.yaml");   // or LoadStateYAML(text), SetState(State)
//   Options o;
//   o.listen = "127.0.0.1:0";            // or "unix:/run/dm.sock"
//   o.tls = TlsMode::kCA;                // kNone (plaintext), kCA, kSelfSigned
//   o.host = "manager.test";             // name the certificate is made for
//   o.ca_file = "/run/dm-ca.pem";        // the CA certificate is written here
//   auto addr = m.Start(o);              // "127.0.0.1:PORT" (or the unix target)
//
//   Tokens t = *m.SignIn("alice");       // tokens without a flow, for tests
//   m.Script("UserGet", Answer::Error(grpc::StatusCode::UNAUTHENTICATED,
//                                     "shared.auth.access_token_expired"));
//   m.ExpireAccessToken(t.access_token);
//   auto reqs = m.Requests("UserGet");   // each with its "authorization" value
//   auto s = m.WaitStream(std::chrono::seconds(5));   // a tunnel stream that got its first order
//   m.SendDisconnect(s->id, 9);  m.SendNewConfig(s->id);  m.SendStats(s->id, 1234);
//   m.SendNodeChange(s->id, "wg-2");   // move the client to another node of the network
//   m.CloseStream(s->id);  m.EndStream(s->id, grpc::StatusCode::UNAVAILABLE, "shared.x");
//   m.Stop();  m.Restart();              // an outage: back on the same port, sessions kept
//
// Codes sent by e-mail or SMS: m.LastCode("alice@example.test") or
// m.LastCode("447700900001"); TOTP: TotpCode(secret, now) or m.CurrentTotp(user).
// Failures carry the JSON error record of corelib/errors as the status message
// ("shared.auth.access_token_expired", "shared.auth.access_token_invalid", ...).
// Real service nodes for a network: NodeHost in nodes.h.
//
// The program kelm-devmanager (main.cc) serves the same with --state,
// --listen, --tls/--self-signed, --host, --ca-out and --admin (a unix socket
// that takes one command per line, see admin.h).
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/base/err.h"
#include "proto/manager/client/message.pb.h"

namespace tools::devmanager {

namespace pb = ::manager::v25::client;

// ---- State (from the YAML file) ----

struct Account {
  std::string id;  // made from the user name when empty
  std::string username;
  std::string display_name;
  std::string phone_country_code, phone_number;
  std::string email;
  std::string password;  // empty: the account has no password
  // Identity tokens accepted for Google and Apple sign-in.
  std::string google_id_token, apple_id_token;
  bool mfa_enabled = false;
  // Second factors bound: "totp", "email", "sms". With MFA on and none bound
  // the sign-in asks for a set-up.
  std::vector<std::string> mfa_methods;
  std::string totp_secret;  // base32; made when TOTP is set up
  int64_t device_limit = 5;
  bool is_network_admin = false, is_user_admin = false;
  bool allow_rename = true, allow_update_mfa = true;
  // Access plan.
  bool unlimited = true, repeat = false;
  int64_t time_num = 0, time_unit = 0, traffic_num = 0, traffic_unit = 0, traffic_used = 0;
  // Subscription; none when has_subscription is false and method empty.
  bool has_subscription = false;
  std::string subscription_method, subscription_type, subscription_start, subscription_end;
};

struct ServiceNode {
  std::string id, name;
  std::string kind;       // "wireguard" or "ssh"
  std::string endpoint;   // "ip:port" the client dials
  int64_t probe_port = 0;
  std::string service_virtual_ip, client_virtual_ip;
  // WireGuard: the node's keys (Base64); made at load when the private key is empty.
  std::string wg_private_key, wg_public_key;
  // SSH: the node's host key (OpenSSH private key file) and its public line
  // ("ssh-ed25519 AAAA..."); made at load when both are empty.
  std::string ssh_host_key_file, ssh_host_key_line;
  // Bring-up in a peer namespace (NodeHost): the namespace to run in.
  std::string netns;
};

struct Network {
  std::string id, name;
  std::string encryption = "chacha20poly1305";
  std::string tunnel_type = "wireguard";
  std::vector<std::string> proxy_cidrs, dns, proxy_domains;
  std::string segment;  // "100.64.0.0/24"
  std::string space_id;
  std::vector<ServiceNode> nodes;
};

struct Space {
  std::string id, name, type = "personal";
  int32_t num_users = 1, num_networks = 0;
  bool is_system = false;
};

struct Global {
  bool self_registration = false;
  // Credential methods offered (Auth.CredentialMethod numbers).
  std::vector<int> login_methods = {1, 2, 3, 4, 5, 7, 8};
  bool subscription_enabled = false;
  int32_t max_file_size = 10 * 1024 * 1024;
  std::vector<std::string> supported_file_extensions = {"txt", "log", "png", "jpg", "zip"};
  // Access and refresh token lifetimes.
  int64_t access_ttl_seconds = 3600, refresh_ttl_seconds = 30 * 24 * 3600;
  // Return the sent code in Auth.Code.code (handy for scripts; a real
  // manager never does).
  bool echo_codes = false;
  std::string totp_issuer = "kelm-dev";
};

struct State {
  Global global;
  std::vector<Account> accounts;
  std::vector<Network> networks;
  std::vector<Space> spaces;
};

corelib::Result<State> ParseStateYAML(const std::string& text);

// ---- Scripted answers ----

// The next answer of a method. For a unary method: `error` or `reply` (or
// neither: the normal answer). For a server stream: `messages` sent in order,
// then `error` (or OK) unless `stall`; for ClientConnectTunnel without
// messages the normal first order is sent. `delay` comes before all of it.
// With `when`, only a unary call that it accepts takes the answer (the
// "authorization" value and the request); other calls pass it by.
struct Answer {
  std::optional<grpc::Status> error;
  std::shared_ptr<google::protobuf::Message> reply;
  std::vector<std::shared_ptr<google::protobuf::Message>> messages;
  bool stall = false;  // never answer (until the call is cancelled or the server stops)
  std::chrono::milliseconds delay{0};
  std::function<bool(const std::string& authorization, const google::protobuf::Message& request)> when;

  // A failure as the manager sends it: the status message is the JSON error record.
  static Answer Error(grpc::StatusCode code, const std::string& error_code, const std::string& reason = "");
  // A failure with a plain status message.
  static Answer Status(grpc::StatusCode code, const std::string& message);
  static Answer Reply(std::shared_ptr<google::protobuf::Message> reply);
  static Answer Stall();
  // A tunnel stream whose first message orders a disconnect with `message_code`.
  static Answer Disconnect(int64_t message_code);
};

// The manager's JSON error record for a status message.
std::string ErrorRecord(const std::string& code, const std::string& reason = "");

// ---- Recorded requests ----

struct Request {
  std::string method;         // "UserGet", "ClientConnectTunnel", ...
  std::string authorization;  // the "authorization" metadata ("" when absent)
  bool has_authorization = false;
  std::shared_ptr<google::protobuf::Message> message;  // the request (first frame for UploadFile)
  std::chrono::system_clock::time_point at;
};

// ---- Tunnel streams ----

struct StreamInfo {
  int id = 0;
  std::string account_id;
  std::string network_id, service_node_id;
  std::string wg_public_key, ssh_public_key;
  bool open = false;           // the call is still running
  bool first_sent = false;     // the first order went out
};

// What a node host is told when a client is handed a node.
struct ClientGrant {
  Network network;  // copies, valid after the call
  ServiceNode node;
  std::string wg_public_key, ssh_public_key, client_virtual_ip;
};

struct Tokens {
  std::string access_token, refresh_token;
};

enum class TlsMode { kNone, kCA, kSelfSigned };

struct Options {
  std::string listen = "127.0.0.1:0";  // "host:port" or "unix:/path"
  TlsMode tls = TlsMode::kNone;
  std::string host = "localhost";  // certificate name (also added as an IP SAN when it is one)
  std::string ca_file;             // where the CA certificate (kCA) or the self-signed one goes
  std::string cert_file, key_file; // use these instead of making a certificate
  // Keepalive: the smallest interval between client pings the server accepts.
  int min_ping_interval_ms = 5000;
  // Log lines (codes sent, TOTP secrets, orders); default: standard error.
  std::function<void(const std::string&)> log;
};

class Manager {
 public:
  Manager();
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // State; replaces what was loaded before (sessions stay).
  corelib::Result<void> LoadStateFile(const std::string& path);
  corelib::Result<void> LoadStateYAML(const std::string& text);
  void SetState(State s);
  State GetState() const;

  // Serving. Start returns the address clients dial ("127.0.0.1:PORT" or
  // "unix:/path"); Port() is the bound TCP port (0 for unix).
  corelib::Result<std::string> Start(const Options& o);
  void Stop();
  // Serves again after Stop with the last options, on the same port (or
  // unix path); sessions, scripts, records and files are kept.
  corelib::Result<std::string> Restart();
  int Port() const;
  std::string Address() const;
  std::string CACertPEM() const;  // the certificate clients trust (kCA or kSelfSigned)

  // Sessions.
  corelib::Result<Tokens> SignIn(const std::string& username);  // tokens without a flow
  void ExpireAccessToken(const std::string& access_token);
  void ExpireAllAccessTokens();
  void RevokeRefreshToken(const std::string& refresh_token);
  // The account a live access token belongs to, or "".
  std::string AccountOf(const std::string& access_token) const;
  // The last code sent and not yet used for a phone (country code and number
  // run together: "447700900001") or an e-mail address, including second-factor
  // codes of a flow in progress; "" when none.
  std::string LastCode(const std::string& target) const;
  // The current TOTP code of an account that has a secret, or "".
  std::string CurrentTotp(const std::string& username) const;

  // Scripting: answers are taken in order by the method's next calls.
  void Script(const std::string& method, Answer a);
  void ClearScripts();

  // Recorded requests, all or of one method.
  std::vector<Request> Requests(const std::string& method = "") const;
  void ClearRequests();
  // Waits until `count` requests of `method` were recorded.
  bool WaitRequests(const std::string& method, size_t count, std::chrono::milliseconds timeout) const;

  // Tunnel streams.
  std::vector<StreamInfo> Streams() const;
  // The newest open stream that got its first order, waiting for one that is
  // newer than `after_id`.
  std::optional<StreamInfo> WaitStream(std::chrono::milliseconds timeout, int after_id = 0) const;
  bool SendOrder(int stream_id, const pb::Connection::Stream& msg);
  // ACTION_CONNECT with the stream's node configuration, changed by `edit`.
  bool SendNewConfig(int stream_id, const std::function<void(pb::Connection::Stream::OnlineConfig&)>& edit = {});
  // ACTION_CONNECT with the configuration of another node of the stream's
  // network; that node is granted the stream's client first (NodeHost adds it).
  bool SendNodeChange(int stream_id, const std::string& node_id);
  bool SendDisconnect(int stream_id, int64_t message_code);
  bool SendStats(int stream_id, int64_t traffic_used);
  bool CloseStream(int stream_id);  // ends the call with OK
  bool EndStream(int stream_id, grpc::StatusCode code, const std::string& error_code, const std::string& reason = "");
  bool StallStream(int stream_id);  // sends nothing more and never ends it (until Stop)
  // The online configuration the manager hands out for a node.
  std::optional<pb::Connection::Stream::OnlineConfig> OnlineConfigFor(const std::string& network_id,
                                                                      const std::string& node_id) const;

  // Called when a tunnel stream is granted a node, before its first order.
  void OnGrant(std::function<void(const ClientGrant&)> fn);

  // Files the manager keeps (uploaded, or put here for downloads).
  std::string PutFile(const std::string& name, const std::string& content);  // returns the id
  std::optional<std::string> FileContent(const std::string& id) const;
  // The sizes of the chunk frames an upload came in, in order.
  std::optional<std::vector<size_t>> UploadChunkSizes(const std::string& id) const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A TOTP code (RFC 6238: HMAC-SHA1, 30 s steps, 6 digits) of a base32 secret.
std::string TotpCode(const std::string& base32_secret, std::chrono::system_clock::time_point at);

}  // namespace tools::devmanager
