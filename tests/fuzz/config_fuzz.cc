// The configuration file: each of the three readers, the daemon's record
// decoder on what they give, and the writers on the result (a tree that was
// read must write, and its text must read back to the same text).
#include "client/daemon/config/config.h"
#include "corelib/config/loader.h"
#include "tests/fuzz/fuzz.h"

using namespace corelib::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelm::fuzz::Input in(data, size);
  auto type = static_cast<FileType>(in.Byte() % 3);
  auto tree = Unmarshal(type, in.Rest());
  if (!tree.has_value()) return 0;

  client::daemon::config::LinuxClientConfig record;
  (void)Decode(*tree, &record);

  auto text = Marshal(type, *tree);
  // TOML refuses trees its printer cannot write so that they read back;
  // YAML and JSON write every tree they read.
  if (type == FileTypeTOML && !text.has_value()) return 0;
  KELM_FUZZ_CHECK(text.has_value());
  auto again = Unmarshal(type, *text);
  KELM_FUZZ_CHECK(again.has_value());
  auto text2 = Marshal(type, *again);
  KELM_FUZZ_CHECK(text2.has_value());
  KELM_FUZZ_CHECK(*text == *text2);
  return 0;
}
