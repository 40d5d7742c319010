// Lines per second through R into a rotating file, against a plain loop that
// does the same open/append/close per line with the same bytes. Both run in
// this process with 1 and 8 threads; compare items_per_second of the pairs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corelib/log/log.h"

namespace {

std::string g_dir;

std::string RuntimeLog() { return g_dir + "/runtime.log"; }
std::string PlainLog() { return g_dir + "/plain.log"; }

// The line R writes for one call below, so the plain loop writes as much.
const std::string& SampleLine() {
  static const std::string line = [] {
    std::string s = "[zezed][INFO ][2026-12-15T18:00:00Z]: peer check ok, device [kelm0], rtt 12345 us \n";
    return s;
  }();
  return line;
}

void BM_R_RotatingFile(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    corelib::log::R.Infof("peer check ok, device [{}], rtt {} us", "kelm0", 12345 + (i++ & 0));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainOpenWriteClose(benchmark::State& state) {
  const std::string path = PlainLog();
  const std::string& line = SampleLine();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainOpenWriteClose)->Threads(1)->UseRealTime();
BENCHMARK(BM_R_RotatingFile)->Threads(1)->UseRealTime();
BENCHMARK(BM_PlainOpenWriteClose)->Threads(8)->UseRealTime();
BENCHMARK(BM_R_RotatingFile)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kelm-log-bench-XXXXXX";
  const char* base = std::getenv("KELM_BENCH_DIR");
  if (base != nullptr) {
    g_dir = base;
    std::filesystem::create_directories(g_dir);
  } else {
    g_dir = ::mkdtemp(tmpl);
  }
  corelib::log::LoggerConfig c;
  c.Rconf.LogFile = RuntimeLog();
  c.Rconf.FileLogLevel = "debug";
  // The standard outputs take only errors here, so what is measured is the
  // file path of an info line, as in the plain loop.
  c.Rconf.StdLogLevel = "error";
  c.MaxRotateFileNum = 100;
  c.MaxLogFileSize = 10485760;
  c.LogPrefix = "zezed";
  for (const char* name : {"api", "perf", "entity"}) {
    std::string file = g_dir + "/" + name + ".log";
    if (name[0] == 'a') c.Aconf.LogFile = file;
    if (name[0] == 'p') c.Pconf.LogFile = file;
    if (name[0] == 'e') c.Econf.LogFile = file;
  }
  auto r = corelib::log::Init(c);
  if (!r.has_value()) {
    std::fprintf(stderr, "init: %s\n", r.error().Message().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  corelib::log::Finish();
  if (base == nullptr) std::filesystem::remove_all(g_dir);
  return 0;
}
