// In the sandbox: the runtime log these calls write goes to its /var/log.
#include "client/daemon/utils/credentials.h"

#include <gtest/gtest.h>

namespace client::daemon::utils {
namespace {

TEST(GetTransportCredentials, TlsNamesTheServerPlaintextDoesNot) {
  TransportCredentials tls = GetTransportCredentials("mgr.example", true);
  ASSERT_NE(tls.credentials, nullptr);
  EXPECT_EQ(tls.server_name, "mgr.example");
  grpc::ChannelArguments args;
  tls.ApplyTo(args);
  grpc_channel_args c = args.c_channel_args();
  bool named = false;
  for (size_t i = 0; i < c.num_args; ++i) {
    if (std::string(c.args[i].key) == GRPC_SSL_TARGET_NAME_OVERRIDE_ARG && c.args[i].type == GRPC_ARG_STRING) {
      named = std::string(c.args[i].value.string) == "mgr.example";
    }
  }
  EXPECT_TRUE(named);

  TransportCredentials plain = GetTransportCredentials("127.0.0.1", false);
  ASSERT_NE(plain.credentials, nullptr);
  EXPECT_EQ(plain.server_name, "");
  grpc::ChannelArguments none;
  plain.ApplyTo(none);
  EXPECT_EQ(none.c_channel_args().num_args, grpc::ChannelArguments().c_channel_args().num_args);
}

}  // namespace
}  // namespace client::daemon::utils
