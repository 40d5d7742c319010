/*
 * Checks the order of the identifier sources against a temporary file tree. The one test adds
 * files from the last source to the first, so each new valid file must override the answer that
 * the earlier ones gave.
 */
#include "client/daemon/utils/device_id.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/lib/testlib.h"

namespace client::daemon::utils {
namespace {

namespace fs = std::filesystem;

// Temporary /sys, /etc and /proc roots named by HOST_SYS, HOST_ETC, HOST_PROC.
class DeviceIDTest : public ::testing::Test {
 protected:
  // The directories must exist first, because an ofstream creates a file but not its parents.
  void SetUp() override {
    for (const char* d : {"sys/class/dmi/id", "etc", "proc/sys/kernel/random"}) fs::create_directories(root_ / d);
    setenv("HOST_SYS", (root_ / "sys").c_str(), 1);
    setenv("HOST_ETC", (root_ / "etc").c_str(), 1);
    setenv("HOST_PROC", (root_ / "proc").c_str(), 1);
  }
  // Without this, later tests in the same process would still look under this test's directory.
  void TearDown() override {
    unsetenv("HOST_SYS");
    unsetenv("HOST_ETC");
    unsetenv("HOST_PROC");
  }
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next lookup. Writing again replaces the old content.
  void Write(const char* rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
  testlib::TempDir tmp_;
  // Declared after tmp_, since members are initialised in that order and this one reads tmp_.
  const fs::path root_ = tmp_.path();
};

TEST_F(DeviceIDTest, SourcesInOrder) {
  // Nothing at all: empty, no error.
  auto none = GetDeviceID();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  Write("proc/sys/kernel/random/boot_id", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n");
  EXPECT_EQ(*GetDeviceID(), "0f1e2d3c4b5a69788796a5b4c3d2e1f0");

  Write("etc/machine-id", "short\n");  // not 32 characters: skipped
  EXPECT_EQ(*GetDeviceID(), "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  Write("etc/machine-id", "00112233445566778899aabbccddeeff\n");
  EXPECT_EQ(*GetDeviceID(), "00112233445566778899aabbccddeeff");

  Write("sys/class/dmi/id/product_uuid", "\n");  // empty line: skipped
  EXPECT_EQ(*GetDeviceID(), "00112233445566778899aabbccddeeff");
  Write("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F384D32\n");
  EXPECT_EQ(*GetDeviceID(), "4c4c4544004235108052b4c04f384d32");

  // Any other shape is returned as read (lower-cased).
  Write("sys/class/dmi/id/product_uuid", "VM-Serial-0001\n");
  // With 14 characters it misses the length of 36, so its hyphens stay.
  EXPECT_EQ(*GetDeviceID(), "vm-serial-0001");
}

}  // namespace
}  // namespace client::daemon::utils
