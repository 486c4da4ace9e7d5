// The fault boundary of tasks: a task that ends by an exception is never silent.
#include "mcp-http-bridge/log/fault.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "mcp-http-bridge/log/logger.hpp"

namespace mcpbridge {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> failingTask() {
  throw std::runtime_error("boom\nsecond line");
  co_return;
}

TEST(TaskFault, ConnectionTaskFaultIsOneLineAndServingGoesOn) {
  asio::io_context io;
  testing::internal::CaptureStderr();
  asio::co_spawn(io, failingTask(), logTaskFault("HTTP connection from 127.0.0.1:5"));
  asio::co_spawn(io, failingTask(), [](std::exception_ptr e) { if (e) logTaskFault("HTTP connection")(e); });
  io.run();
  flushLog();
  const std::string got = testing::internal::GetCapturedStderr();
  EXPECT_NE(got.find(" HTTP connection from 127.0.0.1:5 ended by a fault: boom\\nsecond line\n"), std::string::npos) << got;
  EXPECT_NE(got.find(" HTTP connection ended by a fault: boom\\nsecond line\n"), std::string::npos) << got;
}

TEST(TaskFaultDeathTest, EssentialTaskFaultStopsTheChildAndExitsWithOne) {
  const auto run = [] {
    asio::io_context io;
    asio::co_spawn(io, failingTask(), endProcessOnFault("MCP response reader", [] { logLine("child stopped"); }));
    io.run();
  };
  // The record names the task and the message, then the throw point's stack, then the stop.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run(), testing::ExitedWithCode(1),
              "MCP response reader failed: boom\nsecond line\n(.|\n)*fault_test.cpp(.|\n)* child stopped\n");
}

}  // namespace
}  // namespace mcpbridge
