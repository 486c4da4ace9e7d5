// Access log: the record's exact layout (widths, colours, quoting, latency), the client address
// and the stage around a chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "http_test_support.hpp"
#include "mcp-http-bridge/http/access_log.hpp"
#include "mcp-http-bridge/http/quote.hpp"

namespace mcpbridge::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using httptest::makeRequest;
using httptest::serveOffline;

// Month, day, hour, minute and second are single digits on purpose: the expected 2024/05/01 -
// 09:04:05 then also pins the zero padding.
const platform::LocalTime kEnd{2024, 5, 1, 9, 4, 5};

// Leaves errors untouched, so a record built here formats as a single line until a test assigns
// some. The callers pass string literals for the text arguments, so that text outlives the records
// kept in the tables.
AccessRecord record(int status, std::chrono::nanoseconds latency, std::string_view client, std::string_view method,
                    std::string_view path) {
  AccessRecord r;
  r.end = kEnd;
  r.status = status;
  r.latency = latency;
  r.clientAddress = client;
  r.method = method;
  r.path = path;
  return r;
}

TEST(AccessRecord, PlainLayout) {
  struct Case {
    const char* name;
    AccessRecord in;
    const char* want;
  };
  // Latency is right-aligned to 13 characters, the address right-aligned to 15 and the method
  // left-aligned to 7; longer values push the rest of the line along. So 1523712ns prints as
  // 1.523712ms, ten characters after three of padding. The micro sign is two bytes in UTF-8 but
  // one column, so padding by byte length would come out one short. Above a minute the fraction is
  // cut, not rounded: 61700ms gives 1m1s, not 1m2s.
  const Case cases[] = {
      {"milliseconds", record(200, 1523712ns, "127.0.0.1", "GET", "/health"),
       "[ROUTER] 2024/05/01 - 09:04:05 | 200 |    1.523712ms |       127.0.0.1 | GET      \"/health\"\n"},
      {"micro sign counts once", record(404, 523100ns, "::1", "OPTIONS", "/x"),
       "[ROUTER] 2024/05/01 - 09:04:05 | 404 |       523.1µs |             ::1 | OPTIONS  \"/x\"\n"},
      {"seconds kept below a minute", record(500, 59500ms, "10.0.0.1", "POST", "/api/mcp/tools/call"),
       "[ROUTER] 2024/05/01 - 09:04:05 | 500 |         59.5s |        10.0.0.1 | POST     \"/api/mcp/tools/call\"\n"},
      {"a minute exactly is not truncated", record(200, 60s, "1.2.3.4", "GET", "/"),
       "[ROUTER] 2024/05/01 - 09:04:05 | 200 |          1m0s |         1.2.3.4 | GET      \"/\"\n"},
      {"beyond a minute whole seconds", record(200, 61700ms, "1.2.3.4", "GET", "/"),
       "[ROUTER] 2024/05/01 - 09:04:05 | 200 |          1m1s |         1.2.3.4 | GET      \"/\"\n"},
      {"empty client address", record(204, 750ns, "", "OPTIONS", "/"),
       "[ROUTER] 2024/05/01 - 09:04:05 | 204 |         750ns |                 | OPTIONS  \"/\"\n"},
      {"wider values are written whole",
       record(1000, 2h + 3min + 4500ms, "2001:db8:85a3::8a2e:370:7334", "PROPFIND", "/"),
       "[ROUTER] 2024/05/01 - 09:04:05 | 1000 |        2h3m4s | 2001:db8:85a3::8a2e:370:7334 | PROPFIND  \"/\"\n"},
      {"query shown raw", record(200, 1ms, "127.0.0.1", "GET", "/api/mcp/resources/read?uri=a%20b"),
       "[ROUTER] 2024/05/01 - 09:04:05 | 200 |           1ms |       127.0.0.1 | GET      "
       "\"/api/mcp/resources/read?uri=a%20b\"\n"},
      {"decoded line feed stays on the line", record(404, 1ms, "127.0.0.1", "GET", "/a\nb"),
       "[ROUTER] 2024/05/01 - 09:04:05 | 404 |           1ms |       127.0.0.1 | GET      \"/a\\nb\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole string also pins the closing line feed, and that a line feed inside the
    // path is written as a backslash and an n.
    EXPECT_EQ(formatAccessRecord(c.in, false), c.want);
  }
}

TEST(AccessRecord, ColourSegments) {
  struct Case {
    int status;
    const char* method;
    const char* statusColour;
    const char* methodColour;
  };
  // The status colour goes by range: 2xx, 4xx and 5xx differ, while 1xx and 3xx share one; 299
  // checks an upper edge, and 99, below every range, takes the 5xx colour. Method names match by
  // exact case, so "get" gets the bare reset code just as the unknown "BREW" does.
  const Case cases[] = {
      {100, "GET", "\x1b[90;47m", "\x1b[97;44m"},    {200, "POST", "\x1b[97;42m", "\x1b[97;46m"},
      {299, "PUT", "\x1b[97;42m", "\x1b[90;43m"},    {301, "DELETE", "\x1b[90;47m", "\x1b[97;41m"},
      {404, "PATCH", "\x1b[90;43m", "\x1b[97;42m"},  {500, "HEAD", "\x1b[97;41m", "\x1b[97;45m"},
      {99, "OPTIONS", "\x1b[97;41m", "\x1b[90;47m"}, {204, "get", "\x1b[97;42m", "\x1b[0m"},
      {200, "BREW", "\x1b[97;42m", "\x1b[0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    std::string method = c.method;
    // Pads the name to the seven-character column, so "GET" gains four spaces. The max matters
    // because resize alone would cut a longer name.
    method.resize(std::max<std::size_t>(method.size(), 7), ' ');
    const std::string status = c.status < 100 ? " 99" : std::to_string(c.status);
    // The padding spaces sit inside the coloured segments, between colour code and reset. Take the
    // escape codes out and the plain layout remains, so a width changed in one form has to change
    // in the other.
    const std::string want = std::string("[ROUTER] 2024/05/01 - 09:04:05 |") + c.statusColour + " " + status +
                             " \x1b[0m|           1ms |       127.0.0.1 |" + c.methodColour + " " + method +
                             " \x1b[0m \"/\"\n";
    EXPECT_EQ(formatAccessRecord(record(c.status, 1ms, "127.0.0.1", c.method, "/"), true), want);
  }
}

TEST(AccessRecord, GeneralErrorsFollowTheLine) {
  // The binding error comes first to show that it neither prints nor uses up a number: the general
  // error at index 1 is still Error #01.
  std::vector<RecordedError> errors = {
      {RecordedError::Kind::Binding, "invalid character 'x' looking for beginning of value"},
      {RecordedError::Kind::General, "write tcp 127.0.0.1:8095->127.0.0.1:5000: write: broken pipe"},
      {RecordedError::Kind::General, "second"},
  };
  AccessRecord r = record(200, 1ms, "127.0.0.1", "GET", "/x");
  r.errors = errors;
  EXPECT_EQ(formatAccessRecord(r, false),
            "[ROUTER] 2024/05/01 - 09:04:05 | 200 |           1ms |       127.0.0.1 | GET      \"/x\"\n"
            "Error #01: write tcp 127.0.0.1:8095->127.0.0.1:5000: write: broken pipe\n"
            "Error #02: second\n");
  // With no general error left, nothing may follow the record line, not even a heading.
  std::vector<RecordedError> bindingOnly = {errors[0]};
  r.errors = bindingOnly;
  EXPECT_EQ(formatAccessRecord(r, false).find("Error"), std::string::npos);
}

TEST(QuotedText, EscapesAndPrintables) {
  struct Case {
    const char* name;
    // A std::string rather than a pointer, because one input starts with a NUL byte. That case
    // passes its length, 3, explicitly; without it the text would end before its first byte.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "/api/mcp/tools", "\"/api/mcp/tools\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", std::string("\a\b\f\n\r\t\v", 7), "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls and DEL", std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"non-ASCII letters unchanged", "/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "\"/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac\""},
      {"symbols unchanged", "\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"invalid bytes", "a\xff\xc3(b", "\"a\\xff\\xc3(b\""},
      {"overlong form", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"truncated sequence", "\xe6\x97", "\"\\xe6\\x97\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space is not printable", "\xc2\xa0", "\"\\u00a0\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"format character", "\xe2\x80\x8b", "\"\\u200b\""},
      {"unassigned above U+FFFF", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"private use", "\xee\x80\x80", "\"\\ue000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendLogQuoted(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ClientAddress, ForwardedHeadersThenPeer) {
  struct Case {
    const char* name;
    const char* peer;
    const char* forwardedFor;
    const char* realIP;
    const char* want;
  };
  // The peer has to be a valid address with a port before either header counts; otherwise the
  // result is empty, even with a good forwarded-for. That header is used only if each of its items
  // parses, and its first item is then returned as written, apart from the spaces around it. The
  // peer is rewritten instead, with its zeros compressed. The real IP is tried only after
  // forwarded-for gives nothing.
  const Case cases[] = {
      {"peer only", "192.0.2.7:40000", "", "", "192.0.2.7"},
      {"IPv6 peer in compressed form", "[2001:0db8:0000::0001]:40000", "", "", "2001:db8::1"},
      {"peer with spaces around", "  192.0.2.7:40000\t", "", "", "192.0.2.7"},
      {"forwarded-for first item", "192.0.2.7:1", "203.0.113.5, 198.51.100.9", "", "203.0.113.5"},
      {"forwarded-for item as written", "192.0.2.7:1", " 2001:DB8::5 ,10.0.0.1", "", "2001:DB8::5"},
      {"one bad item spoils the header", "192.0.2.7:1", "203.0.113.5, unknown", "198.51.100.1", "198.51.100.1"},
      {"empty item spoils the header", "192.0.2.7:1", "203.0.113.5,", "", "192.0.2.7"},
      {"real IP when no forwarded-for", "192.0.2.7:1", "", "198.51.100.1", "198.51.100.1"},
      {"both bad: the peer", "192.0.2.7:1", "x", "y", "192.0.2.7"},
      {"zone is not an address", "192.0.2.7:1", "fe80::1%eth0", "", "192.0.2.7"},
      {"leading zeros are not an address", "192.0.2.7:1", "010.1.1.1", "", "192.0.2.7"},
      {"peer without port", "192.0.2.7", "203.0.113.5", "", ""},
      {"peer host not an address", "localhost:80", "203.0.113.5", "", ""},
      {"empty peer", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, c.realIP), c.want);
  }
}

TEST(AccessLogStage, OneRecordPerRequestWithFinalStatus) {
  // Declared before the router, so it is destroyed after the router whose first stage writes to
  // its sink.
  httptest::CapturedLog log;
  Router router;
  router.use(newAccessLog({log.sink(), false}));
  router.use([](Context& ctx) -> asio::awaitable<void> {
    // A later stage that changes the path must not change what is logged.
    co_await ctx.next();
  });
  // Registered for GET only. That is why the trailing-slash path below gives a redirect for GET
  // but a plain 404 for DELETE.
  router.handle(Route::Other, "GET", "/api/mcp/resources/read", [](Context& ctx) -> asio::awaitable<void> {
    co_await ctx.answer(400, "text/plain", "no");
  });

  serveOffline(router, makeRequest("GET", "/api/mcp/resources/read?uri=a%20b", {{"X-Forwarded-For", "203.0.113.5"}}));
  serveOffline(router, makeRequest("DELETE", "/api/mcp/resources/read/"));  // not found: logged
  serveOffline(router, makeRequest("GET", "/api/mcp/resources/read/"));     // redirect: not logged
  // The last argument makes the write fail after the handler has answered, which puts an error
  // line under this request's record.
  serveOffline(router, makeRequest("GET", "/api/mcp/resources/read"), "192.0.2.7:1",
               make_error_code(boost::system::errc::connection_reset));

  const auto records = log.records();
  // Four requests, less the redirect. It has to be an ASSERT, since the lines below index the
  // records.
  ASSERT_EQ(records.size(), 3u);
  // Time and latency change from run to run, so only their shape is matched. The groups are
  // status, unit, client, method and path; the units are alternatives rather than a character
  // class because each may span several bytes.
  const std::regex line(
      "\\[ROUTER\\] \\d{4}/\\d\\d/\\d\\d - \\d\\d:\\d\\d:\\d\\d \\| (\\d{3}) \\| +[0-9.]+(ns|µs|ms|s) \\| +([^ ]*) \\| "
      "([A-Z]+) +\"(.*)\"\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(records[0], m, line)) << records[0];
  EXPECT_EQ(m[1], "400");
  EXPECT_EQ(m[3], "203.0.113.5");
  EXPECT_EQ(m[4], "GET");
  EXPECT_EQ(m[5], "/api/mcp/resources/read?uri=a%20b");
  ASSERT_TRUE(std::regex_search(records[1], m, line)) << records[1];
  EXPECT_EQ(m[1], "404");
  EXPECT_EQ(m[3], "192.0.2.7");
  EXPECT_EQ(m[4], "DELETE");
  // Only the ending is compared, as the start holds the varying time. The peer given to the
  // request shows up as the target address in the error text.
  EXPECT_TRUE(records[2].ends_with(
      "\"/api/mcp/resources/read\"\n"
      "Error #01: write tcp 198.51.100.1:8095->192.0.2.7:1: write: connection reset by peer\n"))
      << records[2];
}

}  // namespace
}  // namespace mcpbridge::http
