// Tests of what the stream reader tells about a message it drops unread: the id scan over the rest
// of the message's line, and the bound on a message's length.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/records.hpp"

namespace mcpbridge::json {
namespace {

using Outcome = StreamReader::Outcome;

// The id the scan finds over `line` fed `chunk` bytes at a time ("-" for none), and where it
// stopped.
std::pair<std::string, std::size_t> scanId(const std::string& line, std::size_t chunk) {
  detail::IdScan scan;
  scan.setPos(0);
  bool over = false;
  // The end passed to `feed` is a growing prefix length, not a piece: the start pointer stays the
  // same, so the scan must resume from its own position. A line of 43 bytes with a chunk of 7 is
  // fed with the ends 7, 14, 21, 28, 35, 42 and 43, unless the scan is over sooner. The clamp to
  // the line's size also makes one round enough when the chunk covers the whole line.
  for (std::size_t end = std::min(chunk, line.size());; end = std::min(end + chunk, line.size())) {
    over = scan.feed(line.data(), end);
    if (over || end == line.size()) break;
  }
  // A scan still waiting for bytes is told apart from one that ended without an id, which gives
  // "-" below.
  if (!over) return {"<not over>", scan.pos()};
  std::optional<Value> id = scan.id();
  return {id ? std::string(id->asString()) : "-", scan.pos()};
}

TEST(IdScan, FindsTheTopLevelIdWhereverItStands) {
  // Twice the 10000 levels the parser takes, so the id behind it is found only if the scan has no
  // such limit of its own.
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  const struct Case {
    const char* name;
    std::string line;
    std::string id;
    std::size_t stop;  // where the scan stopped: past the closing brace or the line feed; 0: the line's end
  } cases[] = {
      {"id first", R"({"id":"a","result":{"x":1E400}})", "a", 0},
      {"id last, as some servers write it", R"({"result":{"x":[1,{"id":"inner"}]},"jsonrpc":"2.0","id":"last"})", "last", 0},
      {"an id inside the result only", R"({"result":{"id":"inner"},"x":[{"id":"y"}]})" "\n", "-", 42},
      {"escapes in the id", R"({"id":"a\"b\\c\u0041\n"})", "a\"b\\cA\n", 0},
      {"an escaped key", R"({"\u0069d":"esc"})", "esc", 0},
      {"letter case of the key", R"({"ID":"up"})", "up", 0},
      {"spaces around the colon", "{ \"a\" : \"x\" , \"id\" : \"spaced\" }", "spaced", 0},
      {"brackets and quotes inside texts", R"({"t":"}]{\"id\":\"fake\"","id":"real"})", "real", 0},
      {"a number id", R"({"id":7,"result":{}})", "-", 0},
      {"a null id", R"({"id":null})", "-", 0},
      {"the last id counts: a number", R"({"id":"a","id":5})", "-", 0},
      {"the last id counts: a text", R"({"id":5,"id":"b"})", "b", 0},
      {"a request of the server's own", R"({"method":"roots/list","id":"a"})", "-", 0},
      {"a null method", R"({"method":null,"id":"a"})", "a", 0},
      {"nesting far past the depth limit", R"({"result":)" + deep + R"(,"id":"deep"})", "deep", 0},
      {"a line feed ends the line before the id", "{\"result\":{}\n,\"id\":\"b\"}", "-", 13},
      {"a line feed inside the id's text", "{\"id\":\"ab\ncd\"}", "-", 10},
      {"the id found before the line ends unfinished", "{\"id\":\"a\",\"result\":{\n", "a", 21},
      {"a value that is not JSON", R"({"id":"x","result":{"a":NaN,b:'c'}})", "x", 0},
      {"an id too long to be any call's", R"({"id":")" + std::string(70000, 'i') + R"("})", "-", 0},
      {"only the first message of the line", R"({"id":"x"}{"id":"y"})", "x", 10},
  };
  // The stops in the table are byte counts. `{"id":"x"}` is 10 bytes, so the scan halts before the
  // second message on that line; `{"result":{}` is 12 bytes and the line feed after it makes 13.
  // In the case with 42, the closing brace is byte 42 and the line feed behind it stays unread.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, byte by byte and in sevens: the last two cut keys, escapes and the id's text at many
    // places, and neither the id nor the stop may depend on the cuts.
    for (std::size_t chunk : {c.line.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(chunk);
      EXPECT_EQ(scanId(c.line, chunk), std::make_pair(c.id, c.stop != 0 ? c.stop : c.line.size()));
    }
  }
  // A line that is not over yet waits for more.
  EXPECT_EQ(scanId(R"({"result":{"a":1},"id":"x")", 5).first, "<not over>");
}

// Every outcome and every dropped message, as lines, feeding `in` `chunk` bytes at a time.
std::vector<std::string> readAll(const std::string& in, std::size_t chunk, std::size_t bound = 0,
                                 std::size_t* maxCapacity = nullptr) {
  StreamReader r;
  // With the default bound of 0 the messages in the syntax test all read, so 0 sets no limit.
  r.setMaxMessage(bound);
  std::vector<std::string> out;
  std::size_t at = 0;
  // The cap on rounds turns a reader that stops making progress into a failed comparison with
  // "<loops>" instead of a test that hangs.
  for (int guard = 0; guard < 1000000; ++guard) {
    MCPMessage m;
    const StreamReader::Result res = r.next(m);
    // Drops are collected before the outcome of the same `next` call is written down. A line
    // "dropped" between "syntax" and "decoded" therefore means that the drop became known during a
    // later call than the one that reported the error.
    while (std::optional<StreamReader::Dropped> d = r.takeDropped()) {
      out.push_back(std::string(d->tooLarge ? "too large" : "dropped") + ":" + (d->id ? logText(*d->id) : "-") +
                    (d->error.empty() ? "" : ":" + d->error));
    }
    // Measured after `next` has dealt with the bytes so far, so the figure shows what the reader
    // keeps, not the peak inside a call.
    if (maxCapacity != nullptr) *maxCapacity = std::max(*maxCapacity, r.bufferCapacity());
    switch (res.outcome) {
      case Outcome::Decoded: out.push_back("decoded:" + logText(m.id)); break;
      case Outcome::Mismatch: out.push_back("mismatch:" + logText(m.id) + ":" + res.error); break;
      case Outcome::SyntaxError: out.push_back("syntax:" + res.error); break;
      case Outcome::UnexpectedEOF: out.push_back("eof:" + res.error); break;
      case Outcome::ReadFailure: out.push_back("failure:" + res.error); break;
      case Outcome::EndOfStream: out.push_back("end"); return out;
      case Outcome::NeedMore:
        // Input is handed over only when the reader asks for it. `at` may step past the end, since
        // `substr` shortens the last piece but `at` still grows by a full chunk.
        if (at >= in.size()) {
          r.endOfInput();
        } else {
          r.append(std::string_view(in).substr(at, chunk));
          at += chunk;
        }
        break;
    }
  }
  out.push_back("<loops>");
  return out;
}

using Lines = std::vector<std::string>;

TEST(JsonStream, TellsTheIdOfAMessageDroppedForItsSyntax) {
  // A good message behind the bad one shows that the drop ends at the line feed and takes nothing
  // of the next line.
  const std::string next = R"({"jsonrpc":"2.0","id":"next","result":{}})" "\n";
  const struct Case {
    const char* name;
    std::string in;
    Lines want;
  } cases[] = {
      {"id first", R"({"id":"s1","result":{"a":tru}})" "\n" + next,
       {"syntax:invalid character '}' in literal true (expecting 'e')",
        "dropped:s1:invalid character '}' in literal true (expecting 'e')", "decoded:next", "end"}},
      {"id last", R"({"result":{"a":[1,,2]},"jsonrpc":"2.0","id":"s2"})" "\n" + next,
       {"syntax:invalid character ',' looking for beginning of value",
        "dropped:s2:invalid character ',' looking for beginning of value", "decoded:next", "end"}},
      {"nested past the limit", R"({"result":)" + std::string(10001, '[') + std::string(10001, ']') + R"(,"id":"s3"})" "\n" + next,
       {"syntax:invalid character '[' exceeded max depth", "dropped:s3:invalid character '[' exceeded max depth",
        "decoded:next", "end"}},
      // Not an object: nothing to say whom it answered, as before.
      {"a log line", "oops {\"id\":\"s4\"}\n" + next,
       {"syntax:invalid character 'o' looking for beginning of value", "decoded:next", "end"}},
      {"a number id", R"({"id":4,"result":x})" "\n" + next,
       {"syntax:invalid character 'x' looking for beginning of value", "decoded:next", "end"}},
      {"cut by the end of the input", R"({"result":x,"id":"s5")", {"syntax:invalid character 'x' looking for beginning of value", "end"}},
  };
  // The drop is told apart from the error and needs the line's end: a line cut by the end of the
  // input gives the syntax error alone. So does an object whose id is a number.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {c.in.size(), std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE(chunk);
      Lines got = readAll(c.in, chunk);
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(JsonStream, DropsAMessageLongerThanTheBoundAsItArrives) {
  const std::string next = R"({"jsonrpc":"2.0","id":"next","result":{}})" "\n";
  // 1 MiB of text against a bound of 64 KiB, so the message passes the bound long before it is
  // complete.
  const std::string big(1 << 20, 'x');
  const struct Case {
    const char* name;
    std::string in;
    Lines want;
  } cases[] = {
      {"id after the big result", R"({"result":{"t":")" + big + R"("},"jsonrpc":"2.0","id":"b1"})" "\n" + next,
       {"too large:b1", "decoded:next", "end"}},
      {"id first", R"({"jsonrpc":"2.0","id":"b2","result":{"t":")" + big + R"("}})" "\n" + next,
       {"too large:b2", "decoded:next", "end"}},
      {"no id", R"({"result":{"t":")" + big + R"("}})" "\n" + next, {"too large:-", "decoded:next", "end"}},
      {"not an object", "[\"" + big + "\"]\n" + next, {"too large:-", "decoded:next", "end"}},
      {"cut by the end of the input", R"({"result":{"t":")" + big, {"too large:-", "end"}},
      {"within the bound", next + next, {"decoded:next", "decoded:next", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first size delivers the whole input in one append, the other two in pieces that end
    // inside the large text.
    for (std::size_t chunk : {c.in.size(), std::size_t{64 << 10}, std::size_t{4093}}) {
      SCOPED_TRACE(chunk);
      std::size_t capacity = 0;
      EXPECT_EQ(readAll(c.in, chunk, 64 << 10, &capacity), c.want);
      // One append of the whole input has to be held at once, so the room is checked only for
      // input in pieces. The limit of 512 KiB is half the large text, which rules out a reader
      // that gathers the message before dropping it.
      if (chunk < c.in.size()) {
        EXPECT_LE(capacity, std::size_t{512} << 10);
      }
    }
  }
  // A message of exactly the bound's length reads.
  const std::string exact = R"({"id":"e","result":{"t":")" + std::string(100, 'x') + R"("}})";
  // `exact` is 25 bytes before the filler, 100 of filler and 3 after it: 128 in all. The line feed
  // does not count towards the bound.
  EXPECT_EQ(readAll(exact + "\n", 1, exact.size()), (Lines{"decoded:e", "end"}));
  EXPECT_EQ(readAll(exact + "\n", 1, exact.size() - 1), (Lines{"too large:e", "end"}));
  // Here all 129 bytes, line feed included, arrive together. A message that is already complete
  // when first looked at is still held to the bound of 127.
  EXPECT_EQ(readAll(exact + "\n", exact.size() + 1, exact.size() - 1), (Lines{"too large:e", "end"}));
}

}  // namespace
}  // namespace mcpbridge::json
