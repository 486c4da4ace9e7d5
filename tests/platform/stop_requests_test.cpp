// Stop requests against real signals: the first is the service's to handle, a second ends the
// process as if nothing watched.
#include "mcp-http-bridge/platform/stop_requests.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace mcpbridge::platform {
namespace {

void say(const char* text) { (void)!::write(STDERR_FILENO, text, __builtin_strlen(text)); }

TEST(StopRequestsDeathTest, TheFirstIsHandledAndASecondEndsTheProcessByItsDefault) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          boost::asio::io_context io;
          StopRequests requests(
              io.get_executor(),
              [sig] {
                say("first\n");
                ::raise(sig);
              },
              [] { say("again\n"); });
          ::raise(sig);
          io.run();
          say("not ended\n");
          std::_Exit(0);
        },
        testing::KilledBySignal(sig), "first\nagain\n");
  }
}

}  // namespace
}  // namespace mcpbridge::platform
