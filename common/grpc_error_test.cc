/*
 * Takes each route through the decoder: no error, an error with a status code, and one converted
 * as it stands.
 */
#include "common/grpc_error.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(DecodeGRPCError, RecordsFromStatusTextsAndPlainErrors) {
  EXPECT_EQ(DecodeGRPCError(std::nullopt), nullptr);

  corelib::errors::Error rec;
  rec.Code = "shared.auth.access_token_expired";
  rec.Reason = "expired";
  auto fromStatus = DecodeGRPCError(corelib::Err(rec.Marshal()).WithCode(16));
  ASSERT_NE(fromStatus, nullptr);
  EXPECT_EQ(fromStatus->Code, "shared.auth.access_token_expired");

  // The code sends this text to the parser, which finds no record in it.
  auto notARecord = DecodeGRPCError(corelib::Err("connection refused").WithCode(2));
  ASSERT_NE(notARecord, nullptr);
  EXPECT_EQ(notARecord->Code, "shared.system.internal");

  auto carried = DecodeGRPCError(corelib::Wrap(rec.ToErr(), "call"));
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->Code, "shared.auth.access_token_expired");
}

}  // namespace
}  // namespace common
