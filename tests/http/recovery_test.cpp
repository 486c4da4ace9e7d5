// Fault recovery without sockets: the answer after a fault, the broken-connection record with
// its request dump, and the stack text's form. (The loopback test in server_test.cpp checks
// the ordinary record and its throw-point stack.)
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <regex>

#include "http_test_support.hpp"
#include "mcp-http-bridge/http/access_log.hpp"
#include "mcp-http-bridge/http/recovery.hpp"

namespace mcpbridge::http {
namespace {

namespace asio = boost::asio;
using httptest::makeRequest;
using httptest::serveOffline;

// Both logs are declared before the router, so on destruction the router and its stages go first
// and the logs their sinks came from go last.
struct RecoveringRouter {
  httptest::CapturedLog access;
  httptest::CapturedLog faults;
  Router router;
  RecoveringRouter() {
    // Stages run in the order they are added, so the access log wraps recovery and its record
    // shows the status left after the fault was handled. Swapping these two lines would let the
    // exception unwind through the access log first.
    router.use(newAccessLog({access.sink(), false}));
    router.use(newRecovery(faults.sink()));
  }
};

const std::regex kStamp("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ");

TEST(Recovery, AnswerAfterAFault) {
  RecoveringRouter r;
  r.router.handle(Route::Other, "GET", "/fields-then-fault", [](Context& ctx) -> asio::awaitable<void> {
    ctx.setHeader("Access-Control-Allow-Origin", "http://localhost:5173");
    throw std::logic_error("bad state");
    // Not reached, but it makes the lambda a coroutine: the throw then happens when the router
    // awaits the handler, not in the plain call that creates the awaitable.
    co_return;
  });
  r.router.handle(Route::Other, "GET", "/answer-then-fault", [](Context& ctx) -> asio::awaitable<void> {
    co_await ctx.answer(200, "text/plain", "done");
    throw std::logic_error("after the answer");
  });
  r.router.handle(Route::Other, "GET", "/int", [](Context&) -> asio::awaitable<void> {
    // An int has no what(), so the record has to name the thrown type instead of a message.
    throw 42;
    co_return;
  });

  // Fields set before the fault go out with the 500 and its empty body.
  auto first = serveOffline(r.router, makeRequest("GET", "/fields-then-fault"));
  ASSERT_EQ(first.writes.size(), 1u);
  EXPECT_EQ(first.answer().statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(first.answer().fieldLines(),
            (std::vector<std::string>{"Access-Control-Allow-Origin: http://localhost:5173", "Content-Length: 0"}));
  EXPECT_EQ(first.answer().body, "");

  // Once the head is out the status stands and nothing more is written.
  auto second = serveOffline(r.router, makeRequest("GET", "/answer-then-fault"));
  ASSERT_EQ(second.writes.size(), 1u);
  EXPECT_EQ(second.answer().body, "done");
  EXPECT_EQ(second.status, 200);

  // The answer is not looked at here; this request is judged by its fault record and its access
  // record below.
  serveOffline(r.router, makeRequest("GET", "/int"));

  const auto faults = r.faults.records();
  ASSERT_EQ(faults.size(), 3u);
  // Indexed in step with the three requests above, so their order must not change.
  const char* messages[] = {"bad state", "after the answer", "exception of type int"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(messages[i]);
    // The record opens with two newlines and the red colour code. The message is spliced into the
    // pattern unescaped, which works because none of the three texts holds a regex metacharacter.
    const std::regex head("\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[Recovery\\] "
                          "\\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d panic recovered:\n" +
                          std::string(messages[i]) + "\n");
    // A search, since the stack text follows the head, but match_continuous pins it to the
    // record's first character.
    EXPECT_TRUE(std::regex_search(faults[i], head, std::regex_constants::match_continuous)) << faults[i];
    // A last frame without source ends in the address's closing parenthesis; one with source ends
    // in the quoted statement's semicolon. The colour reset follows either.
    EXPECT_TRUE(faults[i].ends_with(")\n\x1b[0m\n") || faults[i].ends_with(";\n\x1b[0m\n")) << faults[i];
  }
  const auto access = r.access.records();
  ASSERT_EQ(access.size(), 3u);
  EXPECT_NE(access[0].find("| 500 |"), std::string::npos);
  EXPECT_NE(access[1].find("| 200 |"), std::string::npos);
  EXPECT_NE(access[2].find("| 500 |"), std::string::npos);
}

TEST(Recovery, BrokenConnectionIsRecordedWithTheRequestDump) {
  RecoveringRouter r;
  // The library builds what() from "write" and its own error text, so the expectations below
  // compare with fault.what() rather than a fixed string.
  const boost::system::system_error fault(make_error_code(boost::system::errc::broken_pipe), "write");
  r.router.handle(Route::Other, "GET", "/x", [fault](Context&) -> asio::awaitable<void> {
    throw fault;
    co_return;
  });
  // The field is given twice, with different capitals, beside a name that merely contains it. Both
  // values must be masked and X-Authorization kept.
  const Request req = makeRequest("GET", "/x?q=1", {{"Host", "bridge.test:8095"},
                                                    {"authorization", "Bearer secret"},
                                                    {"X-Authorization", "kept"},
                                                    {"Authorization", "Basic second"}});
  auto served = serveOffline(r.router, req);
  EXPECT_TRUE(served.writes.empty());
  ASSERT_EQ(served.errors.size(), 1u);
  EXPECT_EQ(served.errors[0].kind, RecordedError::Kind::General);
  EXPECT_EQ(served.errors[0].message, fault.what());

  const auto faults = r.faults.records();
  ASSERT_EQ(faults.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(faults[0], m, std::regex("^\n\n\x1b\\[31m\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ")));
  // Cutting off the matched prefix removes the varying time, so the rest can be compared exactly.
  // The two Authorization lines stand together although X-Authorization was given between them,
  // and no blank line ends the dump.
  EXPECT_EQ(faults[0].substr(static_cast<std::size_t>(m.length(0))),
            std::string(fault.what()) +
                "\nGET /x?q=1 HTTP/1.1\r\nHost: bridge.test:8095\r\nAuthorization: *\r\n"
                "Authorization: *\r\nX-Authorization: kept\r\n\x1b[0m\n");
  const auto access = r.access.records();
  ASSERT_EQ(access.size(), 1u);
  EXPECT_TRUE(access[0].ends_with("\"/x?q=1\"\nError #01: " + std::string(fault.what()) + "\n")) << access[0];
}

TEST(Recovery, ConnectionResetCountsAsBrokenOtherSystemErrorsDoNot) {
  struct Case {
    const char* name;
    boost::system::error_code code;
    bool broken;
  };
  // The refused case is also a system_error but takes the ordinary path: a 500 is written, no
  // error is recorded on the request, and the fault record has the usual head.
  const Case cases[] = {
      {"reset", make_error_code(boost::system::errc::connection_reset), true},
      {"broken pipe", make_error_code(boost::system::errc::broken_pipe), true},
      {"refused", make_error_code(boost::system::errc::connection_refused), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoveringRouter r;
    r.router.handle(Route::Other, "GET", "/x", [code = c.code](Context&) -> asio::awaitable<void> {
      throw boost::system::system_error(code, "read");
      co_return;
    });
    auto served = serveOffline(r.router, makeRequest("GET", "/x"));
    EXPECT_EQ(served.writes.empty(), c.broken);
    EXPECT_EQ(served.errors.size(), c.broken ? 1u : 0u);
    ASSERT_EQ(r.faults.records().size(), 1u);
    // The "[Recovery]" tag appears in the ordinary record and not in the broken-connection one, so
    // its absence tells which form was written.
    EXPECT_EQ(r.faults.records()[0].find("[Recovery]") == std::string::npos, c.broken);
  }
}

TEST(StackText, FrameWithoutSourceHasOneLine) {
  const void* frames[] = {reinterpret_cast<const void*>(0x10)};
  EXPECT_EQ(stackText(frames), "???:0 (0x10)\n");
  EXPECT_EQ(stackText({}), "");
}

TEST(RequestDump, RequestLineAndCanonicalFields) {
  const Request req = makeRequest("POST", "/api/mcp/tools/call", {{"host", "h:1"}, {"content-type", "a/b"}},
                                  "{\"body\":\"not dumped\"}", 10);
  // Names come out in canonical capitals, version 10 prints as HTTP/1.0, and the body is left out.
  EXPECT_EQ(requestDump(req), "POST /api/mcp/tools/call HTTP/1.0\r\nHost: h:1\r\nContent-Type: a/b\r\n");
}

}  // namespace
}  // namespace mcpbridge::http
