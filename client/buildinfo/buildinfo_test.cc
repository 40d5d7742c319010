#include "client/buildinfo/buildinfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace client::buildinfo {
namespace {

// The text carries the project version and a commit (or the marker for a
// tree outside git), never an unexpanded template.
TEST(Version, ProjectVersionAndCommit) {
  EXPECT_THAT(Version, ::testing::MatchesRegex(R"([0-9]+\.[0-9]+\.[0-9]+-([0-9a-f]+(-dirty)?|unknown))"));
}

}  // namespace
}  // namespace client::buildinfo
