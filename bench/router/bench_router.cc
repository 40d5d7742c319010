// Installs and removes N routed networks in rule mode with the policy router,
// and the same adds and deletes with `ip -batch`, in one run. Run it inside
// the sandbox (tests/kelm_sandbox bench_router): it creates its own devices.
//
// Prints one line per N: median milliseconds of install and remove for both.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "client/daemon/provider/router/router.h"
#include "tests/lib/testlib.h"

namespace {

using client::daemon::provider::router::NetLink;
using client::daemon::structs::KelmRouter;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy to sort. The middle index is exact for an odd count: five rounds give index
// 2. An empty vector must not be passed.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Net(int i) { return fmt::format("10.{}.{}.0/24", 100 + i / 256, i % 256); }

// Ends the whole program on a failed command, so a broken setup or a half-applied batch never
// turns into a printed timing.
void Must(const std::vector<std::string>& argv) {
  testlib::CommandResult r = testlib::Exec(argv);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.output.c_str());
    std::exit(1);
  }
}

double RunBatch(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the clock starts. The time measured therefore leaves out writing the batch but
  // includes starting `ip`.
  std::ofstream(path) << text;
  auto t0 = Clock::now();
  Must({"ip", "-batch", path});
  return Ms(Clock::now() - t0);
}

}  // namespace

int main() {
  Must({"ip", "link", "add", "kelm_client", "type", "veth", "peer", "name", "kelm_peer"});
  Must({"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan0p"});
  // Both ends of each veth pair are brought up, because one end has no carrier while its peer is
  // down.
  for (const char* l : {"kelm_client", "kelm_peer", "lan0", "lan0p"}) Must({"ip", "link", "set", l, "up"});
  Must({"ip", "addr", "add", "10.8.0.2/16", "dev", "kelm_client"});
  Must({"ip", "addr", "add", "192.168.1.2/24", "dev", "lan0"});

  const int kRounds = 5;
  std::printf("%8s %14s %14s %14s %14s %10s\n", "N", "router add ms", "ip add ms", "router del ms", "ip del ms",
              "ratio");
  for (int n : {10, 100, 1000, 10000}) {
    std::vector<KelmRouter> proxies;
    for (int i = 0; i < n; ++i) proxies.push_back({*corelib::IPNet::ParseCIDR(Net(i)), "kelm_client"});
    const std::vector<KelmRouter> gateway{{*corelib::IPNet::ParseCIDR("10.8.0.1/32"), "kelm_client"}};
    const auto manager = corelib::IPAddr::Parse("10.100.0.9");
    const auto node = corelib::IPAddr::Parse("198.51.100.7");

    std::vector<double> ours_add, ours_del, ip_add, ip_del;
    for (int round = 0; round < kRounds; ++round) {
      // A new router object for each round, built before the clock starts, so no round begins with
      // the state of an earlier one and construction is not timed.
      NetLink router([] {});
      auto t0 = Clock::now();
      auto r = router.CreateRouteSystem(manager, node, proxies, gateway, "");
      auto t1 = Clock::now();
      if (!r.has_value()) {
        std::fprintf(stderr, "CreateRouteSystem: %s\n", r.error().Message().c_str());
        return 1;
      }
      (void)router.DeleteRouteSystem();
      auto t2 = Clock::now();
      ours_add.push_back(Ms(t1 - t0));
      ours_del.push_back(Ms(t2 - t1));

      // The same kernel changes, written for ip: gateway route, default
      // route and connected-route copies in table 51820, one rule per
      // network, the bypass rule; removed again in the order of a flush.
      std::string add = "route add 10.8.0.1/32 dev kelm_client\n"
                        "route add default dev kelm_client table 51820\n"
                        "route add 10.8.0.0/16 dev kelm_client scope link src 10.8.0.2 table 51820\n"
                        "route add 192.168.1.0/24 dev lan0 scope link src 192.168.1.2 table 51820\n";
      std::string del;
      // Preferences count down from 32764, just ahead of the kernel's standard main-table rule at
      // 32766. With 10 networks they run from 32764 to 32755.
      for (int i = 0; i < n; ++i) add += fmt::format("rule add to {} lookup 51820 pref {}\n", Net(i), 32764 - i);
      // One below the last network's preference, so it is consulted before all of them: 32754 for
      // 10 networks, 22764 for 10000.
      add += fmt::format("rule add to 10.100.0.9/32 lookup main pref {}\n", 32764 - n);
      del += fmt::format("rule del to 10.100.0.9/32 lookup main pref {}\n", 32764 - n);
      // Walks the indexes backwards so that preferences rise, carrying on from the bypass rule
      // deleted just before: for 10 networks, 32755 up to 32764.
      for (int i = n - 1; i >= 0; --i) del += fmt::format("rule del to {} lookup 51820 pref {}\n", Net(i), 32764 - i);
      del += "route del default dev kelm_client table 51820\n"
             "route del 10.8.0.0/16 dev kelm_client table 51820\n"
             "route del 192.168.1.0/24 dev lan0 table 51820\n"
             "route del 10.8.0.1/32 dev kelm_client\n";
      // Runs after the router's own delete, since both sides install the same routes and `ip route
      // add` fails on one that already exists. The delete batch then clears the way for the next
      // round.
      ip_add.push_back(RunBatch("/tmp/kelm-bench-add", add));
      ip_del.push_back(RunBatch("/tmp/kelm-bench-del", del));
    }
    const double oa = Median(ours_add), od = Median(ours_del), ia = Median(ip_add), id = Median(ip_del);
    // The ratio divides sums of medians, so adds and deletes weigh by their time. Above 1 the
    // router took longer than `ip`.
    std::printf("%8d %14.2f %14.2f %14.2f %14.2f %10.2f\n", n, oa, ia, od, id, (oa + od) / (ia + id));
  }
  std::printf("ratio: router (add + del) / ip -batch (add + del), median of %d rounds\n", kRounds);
  return 0;
}
