// In the sandbox: the runtime log these calls write goes to its /var/log.
#include "client/daemon/utils/credentials.h"

#include <gtest/gtest.h>

namespace client::daemon::utils {
namespace {

TEST(GetTransportCredentials, TlsNamesTheServerPlaintextDoesNot) {
  corelib::rpc::ChannelOptions tlsOptions;
  GetTransportCredentials("mgr.example", true).ApplyTo(tlsOptions);
  EXPECT_TRUE(tlsOptions.tls);
  EXPECT_EQ(tlsOptions.tlsServerName, "mgr.example");
  // The system's store, read by the dial itself.
  EXPECT_EQ(tlsOptions.rootCertificatesPem, "");

  // Applied over TLS settings, plaintext leaves none of them.
  corelib::rpc::ChannelOptions plain = tlsOptions;
  GetTransportCredentials("127.0.0.1", false).ApplyTo(plain);
  EXPECT_FALSE(plain.tls);
  EXPECT_EQ(plain.tlsServerName, "");
  EXPECT_EQ(plain.rootCertificatesPem, "");
}

}  // namespace
}  // namespace client::daemon::utils
