// The sound server's answer, against the test PulseAudio.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/permissions/permissions.h"

using namespace pivra::permissions;
using namespace std::chrono_literals;

namespace {

TEST(PermissionsAudio, ARecordStreamOpensOnTheTestServer) {
  const char* server = std::getenv("PULSE_SERVER");
  if (!server || !*server) GTEST_SKIP() << "no PULSE_SERVER";
  EXPECT_TRUE(pulseSourceOpens(server, 20s));
  EXPECT_TRUE(pulseSourceOpens("", 20s));  // the library's default: $PULSE_SERVER
}

TEST(PermissionsAudio, NoServerAnswersNo) {
  EXPECT_FALSE(pulseSourceOpens("unix:/nonexistent/pivra-pulse", 3s));
}

}  // namespace
