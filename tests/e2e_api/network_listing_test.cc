// The real daemon lists the networks of a development manager with the
// service nodes of each, through /run/kelmarc.sock inside the sandbox, while
// the manager answers the node lists late, out of order, with failures, or
// not at all, and while the session's token runs out.
//
// This program's name must never contain the daemon's name: the daemon's
// single-instance check would take it for a second daemon.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/proto/cli.grpc.pb.h"
#include "tests/lib/daemon_rig.h"
#include "tests/lib/testlib.h"
#include "tools/devmanager/devmanager.h"

namespace {

namespace cli = ::client::cli;
namespace dm = ::tools::devmanager;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kNetworks = 8;
// Longer than any wait here: a call the daemon left running to its deadline
// would hold a listing past the bound of the test's own call.
constexpr int kDaemonCallTimeoutSeconds = 120;
constexpr auto kListingBound = 30s;

std::string NetworkID(int i) { return "net-" + std::to_string(i); }

// Network i has i % 3 + 1 nodes, so lists handed to the wrong network show.
std::vector<std::string> NodeNames(int i) {
  std::vector<std::string> out;
  for (int k = 0; k <= i % 3; ++k) out.push_back("node " + std::to_string(i) + "." + std::to_string(k));
  return out;
}

std::string StateYAML(int networks) {
  std::string out = R"(
accounts:
  - username: alice
    password: alice-pw
networks:
)";
  for (int i = 0; i < networks; ++i) {
    out += "  - id: " + NetworkID(i) + "\n    name: network " + std::to_string(i) + "\n    nodes:\n";
    int k = 0;
    for (const auto& name : NodeNames(i)) {
      out += "      - id: " + NetworkID(i) + "-" + std::to_string(k++) + "\n        name: " + name +
             "\n        kind: wireguard\n        endpoint: 127.0.0.1:51820\n";
    }
  }
  return out;
}

// The node list call of network i only.
dm::Answer For(int i, dm::Answer a) {
  a.when = [id = NetworkID(i)](const std::string&, const google::protobuf::Message& req) {
    return dynamic_cast<const dm::pb::Network::Id&>(req).id() == id;
  };
  return a;
}

dm::Answer Failure(const std::string& code) { return dm::Answer::Error(grpc::StatusCode::FAILED_PRECONDITION, code); }

dm::Answer Late(dm::Answer a, std::chrono::milliseconds delay) {
  a.delay = delay;
  return a;
}

// The manager's networks with their node names, as the daemon passed them on.
using Listing = std::vector<std::pair<std::string, std::vector<std::string>>>;

Listing Expected(int networks = kNetworks) {
  Listing out;
  for (int i = 0; i < networks; ++i) out.emplace_back("network " + std::to_string(i), NodeNames(i));
  return out;
}

template <typename Entries>
Listing Read(const Entries& entries) {
  Listing out;
  for (const auto& e : entries) {
    std::vector<std::string> nodes;
    for (const auto& n : e.service_nodes()) nodes.push_back(n.name());
    out.emplace_back(e.network().name(), nodes);
  }
  return out;
}

class NetworkListing : public ::testing::Test, protected testlib::DaemonClient {
 protected:
  NetworkListing() : DaemonClient(kListingBound) {}

  void SetUp() override {
    ASSERT_EQ(::getuid(), 0u) << "needs root";
    std::filesystem::create_directories("/etc/kelm/client");
    std::ofstream("/etc/kelm/client/client.conf")
        << "grpc:\n    timeout: " << kDaemonCallTimeoutSeconds << "\n";
    ASSERT_NO_FATAL_FAILURE(testlib::StartDevManager(m_, StateYAML(networks_), &managerAddr_));
    daemon_ = testlib::StartDaemon(KELM_DAEMON_BIN, dir_ / "daemon.out");
    ASSERT_GT(daemon_, 0);
    stub_ = testlib::FreshDaemonStub();
    ASSERT_NO_FATAL_FAILURE(testlib::WaitForDaemon());
    ASSERT_NO_FATAL_FAILURE(testlib::SignInOverSocket(managerAddr_));
    m_.ClearRequests();
  }

  void TearDown() override {
    if (daemon_ > 0) {
      EXPECT_EQ(testlib::StopDaemon(daemon_), 0) << testlib::ReadFile(dir_ / "daemon.out");
    }
    m_.Stop();
  }

  grpc::Status List(cli::NetworkServiceNode_List* out) {
    return Call(&cli::CLI::Stub::ListNetworkAndServiceNodes, cli::Empty(), out);
  }
  std::string Log() { return testlib::ReadFile(testlib::kDaemonRuntimeLog); }
  // A listing that failed cancelled its other node lists, whose requests
  // the manager may still be taking: they would take the next scripts.
  // Waits until no request has come for 300 ms (at most 5 s).
  void SettleNodeLists() {
    size_t seen = m_.Requests("ClientListServiceNodes").size();
    auto quietSince = std::chrono::steady_clock::now();
    (void)testlib::WaitUntil(
        [&] {
          const size_t now = m_.Requests("ClientListServiceNodes").size();
          if (now != seen) {
            seen = now;
            quietSince = std::chrono::steady_clock::now();
          }
          return std::chrono::steady_clock::now() - quietSince >= 300ms;
        },
        5s);
  }

  int networks_ = kNetworks;
  testlib::TempDir dir_;
  dm::Manager m_;
  std::string managerAddr_;
  pid_t daemon_ = -1;
};

// The first network's node list is answered seconds late. The daemon asks
// for the others meanwhile instead of waiting for it, and the answer still
// has every network in the manager's order with its own nodes, though the
// first list came last.
TEST_F(NetworkListing, NodeListsAreAskedForSideBySideAndKeepTheManagersOrder) {
  constexpr auto kLate = 3s;
  m_.Script("ClientListServiceNodes", For(0, Late(dm::Answer{}, kLate)));
  cli::NetworkServiceNode_List list;
  const grpc::Status st = List(&list);
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
  EXPECT_EQ(Read(list.list()), Expected());

  const auto reqs = m_.Requests("ClientListServiceNodes");
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kNetworks));
  std::map<std::string, std::chrono::system_clock::time_point> asked;
  for (const auto& r : reqs) asked[dynamic_cast<const dm::pb::Network::Id&>(*r.message).id()] = r.at;
  ASSERT_EQ(asked.size(), static_cast<size_t>(kNetworks));
  const auto firstAnswered = asked[NetworkID(0)] + kLate;
  for (int i = 1; i < kNetworks; ++i) {
    EXPECT_LT(asked[NetworkID(i)], firstAnswered) << NetworkID(i) << " was asked for only after the first answer";
  }
}

// Node lists that fail: the first failure in the manager's order ends the
// listing with its error, whichever failure the manager sent first, and no
// part of the lists is given, neither by the listing nor by Info, whose
// answer then names no network at all. Networks after the failure whose
// answer never comes do not hold the listing up.
TEST_F(NetworkListing, TheFirstFailureInTheManagersOrderEndsTheListing) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, dm::Answer>> answers;
    std::string error;  // the manager's error code the listing ends with
  };
  std::vector<std::pair<int, dm::Answer>> stalledAfterOne = {{1, Failure("shared.test.one")}};
  for (int i = 2; i < kNetworks; ++i) stalledAfterOne.emplace_back(i, dm::Answer::Stall());
  const std::vector<Case> cases = {
      {"only the last network", {{kNetworks - 1, Failure("shared.test.last")}}, "shared.test.last"},
      {"an earlier failure answered after a later one",
       {{2, Late(Failure("shared.test.two"), 1500ms)}, {5, Failure("shared.test.five")}},
       "shared.test.two"},
      {"the first network, the others late", {{0, Failure("shared.test.zero")},
                                              {1, Late(dm::Answer{}, 1s)},
                                              {2, Late(Failure("shared.test.two"), 1s)}},
       "shared.test.zero"},
      {"networks after the failure never answered", stalledAfterOne, "shared.test.one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [i, a] : c.answers) m_.Script("ClientListServiceNodes", For(i, a));
    cli::NetworkServiceNode_List list;
    const grpc::Status st = List(&list);
    EXPECT_FALSE(st.ok());
    EXPECT_THAT(st.error_message(), HasSubstr(c.error));
    EXPECT_EQ(list.list_size(), 0);
    SettleNodeLists();
    m_.ClearScripts();

    for (const auto& [i, a] : c.answers) m_.Script("ClientListServiceNodes", For(i, a));
    const cli::InfoRes info = Info();
    EXPECT_EQ(info.username(), "alice");
    EXPECT_EQ(info.available_networks_and_service_nodes_size(), 0) << info.DebugString();
    SettleNodeLists();
    m_.ClearScripts();
  }
  // The session is untouched: with the manager answering again, all of it.
  cli::NetworkServiceNode_List list;
  const grpc::Status st = List(&list);
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
  EXPECT_EQ(Read(list.list()), Expected());
}

// The manager refuses every node list asked for with the session's token as
// expired. The daemon refreshes the token once, asks again with the new one,
// and lists everything; the session stays signed in.
TEST_F(NetworkListing, AnExpiredTokenIsRefreshedOnceForTheWholeListing) {
  cli::NetworkServiceNode_List list;
  ASSERT_TRUE(List(&list).ok());
  const auto before = m_.Requests("ClientListNetworks");
  ASSERT_EQ(before.size(), 1u);
  const std::string oldToken = before[0].authorization;
  ASSERT_FALSE(oldToken.empty());
  m_.ClearRequests();
  for (int i = 0; i < kNetworks; ++i) {
    dm::Answer expired = dm::Answer::Error(grpc::StatusCode::UNAUTHENTICATED, "shared.auth.access_token_expired");
    expired.when = [oldToken](const std::string& authorization, const google::protobuf::Message&) {
      return authorization == oldToken;
    };
    m_.Script("ClientListServiceNodes", expired);
  }

  list.Clear();
  const grpc::Status st = List(&list);
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
  EXPECT_EQ(Read(list.list()), Expected());
  EXPECT_EQ(m_.Requests("AuthRefreshToken").size(), 1u);
  std::set<std::string> askedAgain;
  for (const auto& r : m_.Requests("ClientListServiceNodes")) {
    if (r.authorization != oldToken) askedAgain.insert(dynamic_cast<const dm::pb::Network::Id&>(*r.message).id());
  }
  EXPECT_EQ(askedAgain.size(), static_cast<size_t>(kNetworks)) << "not every list was asked for with the new token";
  EXPECT_EQ(Info().username(), "alice");
}

// More networks than the daemon asks for at once (64), every list answered
// late: the first 64 are asked for side by side, the others only as answers
// come, and the listing has them all.
class ManyNetworks : public NetworkListing {
 protected:
  ManyNetworks() { networks_ = 70; }
};

TEST_F(ManyNetworks, NoMoreThanSixtyFourNodeListsAreAskedForAtOnce) {
  constexpr size_t kAtOnce = 64;
  constexpr auto kLate = 2s;
  for (int i = 0; i < networks_; ++i) m_.Script("ClientListServiceNodes", Late(dm::Answer{}, kLate));
  cli::NetworkServiceNode_List list;
  const grpc::Status st = List(&list);
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << Log();
  EXPECT_EQ(Read(list.list()), Expected(networks_));

  std::vector<std::chrono::system_clock::time_point> asked;
  std::set<std::string> ids;
  for (const auto& r : m_.Requests("ClientListServiceNodes")) {
    asked.push_back(r.at);
    ids.insert(dynamic_cast<const dm::pb::Network::Id&>(*r.message).id());
  }
  ASSERT_EQ(asked.size(), static_cast<size_t>(networks_));
  EXPECT_EQ(ids.size(), static_cast<size_t>(networks_));
  std::sort(asked.begin(), asked.end());
  // No answer comes before kLate after the first request.
  EXPECT_LT(asked[kAtOnce - 1], asked[0] + kLate) << "the first 64 were not asked for side by side";
  EXPECT_GE(asked[kAtOnce], asked[0] + kLate) << "a 65th list was asked for before any answer came";
}

}  // namespace
