// The conversation with the MCP server, end to end: the exact request lines the server receives,
// how every shape of answer becomes an HTTP answer, requests that share an id, ids that are not
// valid UTF-8, a reader that keeps going past bad output, requests that get no answer, a server
// that exits and one that stops reading its input.
//
// Cases that wait out the 10 s request time-out run side by side, on one service or on services
// started together.
#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/files.hpp"
#include "e2e/http_client.hpp"
#include "e2e/log_text.hpp"
#include "e2e/ports.hpp"
#include "e2e/service.hpp"
#include "mcp-http-bridge/json/json.hpp"
#include "support/time_allowance.hpp"

namespace mcpbridge::e2e {
namespace {

const std::string kTimeoutBody = R"({"error":"request timeout after 10s"})";
const std::string kWriteTimeoutBody =
    R"({"error":"failed to write request: write stdin: the MCP server did not read its input within 10s"})";
const std::string kBadBodyBody = R"({"error":"invalid request body"})";

// Lines of the response reader; the handshake's own two come first and are left out.
std::vector<std::string> readerLines(const Service& s) {
  auto all = logMessages(s.stderrText());
  std::erase_if(all, [](const std::string& m) { return !isReaderLine(m); });
  const std::vector<std::string> handshake{"Received MCP response for ID: init",
                                           "Response delivered for ID: init"};
  if (all.size() >= 2 && std::equal(handshake.begin(), handshake.end(), all.begin())) {
    all.erase(all.begin(), all.begin() + 2);
  }
  return all;
}

// Log messages that start with prefix, in order.
std::vector<std::string> messagesStartingWith(const Service& s, std::string_view prefix) {
  auto all = logMessages(s.stderrText());
  std::erase_if(all, [&](const std::string& m) { return !startsWith(m, prefix); });
  return all;
}

// The reader's lines about one id, in order.
std::vector<std::string> readerLinesFor(const Service& s, std::string_view id) {
  auto all = readerLines(s);
  std::erase_if(all, [&](const std::string& m) {
    auto colon = m.rfind("ID: ");
    return colon == std::string::npos || m.substr(colon + 4) != id;
  });
  return all;
}

// The lines the MCP server received after the handshake, without their line feeds. A ready
// service has sent both handshake lines, but the MCP server may record the second a moment later.
std::vector<std::string> requestLines(const Service& s) {
  std::vector<std::string> lines;
  eventually([&] {
    lines = splitLines(readFile(s.file("mcp-stdin")));
    return lines.size() >= 2;
  });
  if (lines.size() >= 2 && lines[0] == kInitLine && lines[1] == kInitializedLine) {
    lines.erase(lines.begin(), lines.begin() + 2);
  } else {
    ADD_FAILURE() << "the MCP server's input does not begin with the handshake";
  }
  return lines;
}

// The text id of a request line the service wrote, as it stands on the wire (escapes kept).
std::string wireId(std::string_view line) {
  static constexpr std::string_view key = R"("id":")";
  auto at = line.find(key);
  if (at == std::string_view::npos) return "<none>";
  at += key.size();
  auto end = at;
  while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
  return std::string(line.substr(at, end - at));
}

ServiceOptions recorded(const Service& s, Env extra = {}) {
  ServiceOptions o;
  o.env = {{"FAKE_MCP_RECORD", s.file("mcp-stdin")}, {"FAKE_MCP_PID_FILE", s.file("mcp-pid")}};
  o.env.insert(o.env.end(), extra.begin(), extra.end());
  return o;
}

// A started, ready service whose MCP server records its input.
std::unique_ptr<Service> startService(Env extra = {}) {
  auto s = std::make_unique<Service>();
  EXPECT_TRUE(s->start(recorded(*s, std::move(extra))));
  EXPECT_TRUE(s->waitReady());
  return s;
}

// Arguments of the fake's raw tool: write text verbatim, then answer or not.
std::string rawArgs(std::string_view text, bool answer) {
  return R"({"text":)" + jsonText(text) + R"(,"then":")" + (answer ? "answer" : "nothing") + "\"}";
}

HttpResponse callTool(const Service& s, std::optional<std::string> id, std::string_view tool,
                      std::string_view argumentsJSON) {
  Env headers;
  if (id) headers.emplace_back("X-Request-ID", *id);
  return http(s.port(), "POST", "/api/mcp/tools/call", headers, toolBody(tool, argumentsJSON));
}

std::future<HttpResponse> callToolAsync(const Service& s, std::optional<std::string> id,
                                        std::string tool, std::string argumentsJSON) {
  return std::async(std::launch::async, [&s, id = std::move(id), tool = std::move(tool),
                                         args = std::move(argumentsJSON)] {
    return callTool(s, id, tool, args);
  });
}

// An echo answer as the service passes it on.
std::string echoBody(std::string_view wireIdJSON, std::string_view argumentsJSON) {
  return R"({"arguments":)" + std::string(argumentsJSON) + R"(,"id":)" + std::string(wireIdJSON) + "}";
}

// The body of a raw HTTP answer, or "<no body>".
std::string rawBody(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "<no body>" : answer.substr(at + 4);
}

std::string rawStatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// ---- Request lines ----------------------------------------------------------------------------

TEST(Conversation, RequestLinesReachTheServerByteForByte) {
  auto s = startService();
  const std::string args =
      R"({"b":1,"a":2.50,"n":1e2,"tiny":1e-7,"big":12345678901234567890,"neg":-0,"huge":1e21,)"
      R"("t":"<a href=\"x\">&\u2028/\t\u001f é","dup":1,"dup":2,)"
      R"("nested":{"y":[1.0,{"k":"v","a":null}],"e":{},"l":[]}})";
  const std::string argsOut =
      R"({"a":2.5,"b":1,"big":12345678901234567000,"dup":2,"huge":1e+21,"n":100,"neg":-0,)"
      R"("nested":{"e":{},"l":[],"y":[1,{"a":null,"k":"v"}]},)"
      R"("t":"\u003ca href=\"x\"\u003e\u0026\u2028/\t\u001f é","tiny":1e-7})";
  // The first "uri" counts; + is a space and %2B a plus sign.
  const std::string uriOut = R"("fake://a b\u0026\u003c\"++")";

  struct Case {
    const char* name;
    std::string method, target;
    std::optional<std::string> id;
    std::string body;
    std::string wantLine;
    std::string wantBody;  // a prefix when wantPrefix
    bool wantPrefix = false;
  };
  const Case cases[] = {
      {"tools/list has no params", "GET", "/api/mcp/tools", "list-1", "",
       R"({"jsonrpc":"2.0","id":"list-1","method":"tools/list"})",
       R"({"tools":[{"description":"Answers with the arguments and the request id it received",)"
       R"("inputSchema":{"type":"object"},"name":"echo"},)",
       true},
      {"tools/call: arguments sorted, numbers shortest, texts escaped", "POST",
       "/api/mcp/tools/call", "call-1",
       R"({"arguments":)" + args + R"(,"name":"echo","extra":[1]} and then some)",
       R"({"jsonrpc":"2.0","id":"call-1","method":"tools/call","params":{"arguments":)" + argsOut +
           R"(,"name":"echo"}})",
       echoBody(R"("call-1")", argsOut)},
      {"no X-Request-ID: empty text id, arguments null", "POST", "/api/mcp/tools/call",
       std::nullopt, R"({"name":"echo"})",
       R"({"jsonrpc":"2.0","id":"","method":"tools/call","params":{"arguments":null,"name":"echo"}})",
       echoBody(R"("")", "null")},
      {"empty arguments object stays an object", "POST", "/api/mcp/tools/call", "call-2",
       R"({"name":"echo","arguments":{}})",
       R"({"jsonrpc":"2.0","id":"call-2","method":"tools/call","params":{"arguments":{},"name":"echo"}})",
       echoBody(R"("call-2")", "{}")},
      {"resources/list has no params", "GET", "/api/mcp/resources", "res-1", "",
       R"({"jsonrpc":"2.0","id":"res-1","method":"resources/list"})",
       R"({"resources":[{"mimeType":"text/plain","name":"a","uri":"fake://a"}]})"},
      {"resources/read: the decoded uri", "GET",
       "/api/mcp/resources/read?uri=fake%3A%2F%2Fa+b%26%3C%22%2B%2B&uri=second", "read-1", "",
       R"({"jsonrpc":"2.0","id":"read-1","method":"resources/read","params":{"uri":)" + uriOut + "}}",
       R"({"contents":[{"mimeType":"text/plain","text":"content of fake://a b\u0026\u003c\"++",)"
       R"("uri":"fake://a b\u0026\u003c\"++"}]})"},
  };
  std::vector<std::string> wantLines, wantSent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env headers;
    if (c.id) headers.emplace_back("X-Request-ID", *c.id);
    HttpResponse r = http(s->port(), c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    if (c.wantPrefix) {
      EXPECT_TRUE(startsWith(r.body, c.wantBody)) << r.body;
    } else {
      EXPECT_EQ(r.body, c.wantBody);
    }
    wantLines.push_back(c.wantLine);
    wantSent.push_back("Sending MCP request: " + c.wantLine);
  }
  EXPECT_EQ(requestLines(*s), wantLines);
  auto sent = messagesStartingWith(*s, "Sending MCP request: ");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()), wantSent);
}

// ---- Answers ---------------------------------------------------------------------------------

TEST(Conversation, EveryAnswerShapeBecomesItsHTTPAnswer) {
  auto s = startService();
  struct Case {
    const char* name;
    std::string id, tool, args;
    int status;
    std::string body;
    std::optional<std::string> resultLog;  // "Received MCP response: ..." when a result returns
  };
  auto raw = [](const std::string& message) { return rawArgs(message + "\n", false); };
  const Case cases[] = {
      {"error answer", "e1", "error", R"({"code":-32601,"message":"Method not found"})", 500,
       R"({"error":"MCP error -32601: Method not found"})", std::nullopt},
      {"empty error object", "e2", "error", "{}", 500, R"({"error":"MCP error 0: "})", std::nullopt},
      {"error beside a result wins", "e3", "raw",
       raw(R"({"jsonrpc":"2.0","id":"e3","result":{"a":1},"error":{"code":-32000,"message":"boom <&>","data":{"x":1}}})"),
       500, R"({"error":"MCP error -32000: boom \u003c\u0026\u003e"})", std::nullopt},
      {"null error counts as absent", "e4", "raw",
       raw(R"({"jsonrpc":"2.0","id":"e4","error":null,"result":{"ok":true}})"), 200,
       R"({"ok":true})", "map[ok:true]"},
      {"null result", "r1", "result", R"({"result":null})", 200, "null", "map[]"},
      {"no result", "r2", "result", R"({"omit":true})", 200, "null", "map[]"},
      {"empty result", "r3", "result", R"({"result":{}})", 200, "{}", "map[]"},
      {"result passed on and printed", "r4", "result",
       R"({"result":{"e":123456,"b":[1,"x y",null,{"c":true}],"a":1e21,"d":0.00001}})", 200,
       R"({"a":1e+21,"b":[1,"x y",null,{"c":true}],"d":0.00001,"e":123456})",
       "map[a:1e+21 b:[1 x y <nil> map[c:true]] d:1e-05 e:123456]"},
      {"result before id", "r5", "raw", raw(R"({"result":{"first":true},"id":"r5","jsonrpc":"2.0"})"),
       200, R"({"first":true})", "map[first:true]"},
      {"keys in any letter case", "r6", "raw", raw(R"({"JSONRPC":"2.0","Id":"r6","RESULT":{"k":1}})"),
       200, R"({"k":1})", "map[k:1]"},
  };
  std::vector<std::string> wantResults{kInitResultText}, wantReader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = callTool(*s, c.id, c.tool, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    if (c.resultLog) wantResults.push_back("Received MCP response: " + *c.resultLog);
    wantReader.push_back("Received MCP response for ID: " + c.id);
    wantReader.push_back("Response delivered for ID: " + c.id);
  }
  EXPECT_EQ(messagesStartingWith(*s, "Received MCP response: "), wantResults);
  EXPECT_TRUE(s->waitForStderr("Response delivered for ID: r6"));
  EXPECT_EQ(readerLines(*s), wantReader);
}

// ---- Shared ids --------------------------------------------------------------------------------

// The fake's hold tool answers only once every held request is in, and then in reverse order,
// so all of them are in flight at once and a mix-up shows as a wrong token.
TEST(Conversation, RequestsSharingAnIdEachGetTheirOwnAnswer) {
  auto s = startService();
  constexpr int kPerGroup = 60;
  const std::optional<std::string> groups[] = {"shared", std::nullopt};  // no header: id ""
  constexpr int kTotal = kPerGroup * 2;

  std::vector<std::future<HttpResponse>> calls;
  std::vector<std::string> tokens;
  for (int g = 0; g < 2; ++g) {
    for (int i = 0; i < kPerGroup; ++i) {
      tokens.push_back("t" + std::to_string(g) + "-" + std::to_string(i));
      calls.push_back(callToolAsync(
          *s, groups[g], "hold",
          R"({"count":)" + std::to_string(kTotal) + R"(,"token":")" + tokens.back() + "\"}"));
    }
  }
  for (int i = 0; i < kTotal; ++i) {
    SCOPED_TRACE(tokens[static_cast<std::size_t>(i)]);
    HttpResponse r = calls[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"token":")" + tokens[static_cast<std::size_t>(i)] + "\"}");
  }

  // One request of each group kept the id verbatim; the others went out under ids of their own.
  auto lines = requestLines(*s);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTotal));
  std::map<std::string, int> verbatim;
  std::set<std::string> ids;
  for (const auto& line : lines) {
    const std::string id = wireId(line);
    ids.insert(id);
    if (id == "shared" || id.empty()) {
      ++verbatim[id];
    } else {
      EXPECT_TRUE(startsWith(id, "shared#") || startsWith(id, "#")) << id;
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTotal));
  EXPECT_EQ(verbatim, (std::map<std::string, int>{{"", 1}, {"shared", 1}}));
  EXPECT_TRUE(eventually([&] {
    return messagesStartingWith(*s, "Response delivered for ID: ").size() == static_cast<std::size_t>(kTotal) + 1;
  }));
  EXPECT_EQ(messagesStartingWith(*s, "Warning: "), std::vector<std::string>{});

  // The answers come in a burst and are handed over together, yet each request's record of its
  // result still follows the reader's record of its answer.
  const auto messages = logMessages(s->stderrText());
  const auto indexOf = [&](const std::string& m) {
    return std::find(messages.begin(), messages.end(), m) - messages.begin();
  };
  for (const auto& line : lines) {
    const auto at = line.find(R"("token":")") + 9;
    const std::string token = line.substr(at, line.find('"', at) - at);
    SCOPED_TRACE(token);
    const auto reader = indexOf("Received MCP response for ID: " + wireId(line));
    const auto result = indexOf("Received MCP response: map[token:" + token + "]");
    EXPECT_LT(reader, result);
    EXPECT_LT(result, static_cast<std::ptrdiff_t>(messages.size()));
  }

  // With nothing in flight the id goes out verbatim again.
  HttpResponse again = callTool(*s, "shared", "echo", "null");
  EXPECT_EQ(again.body, echoBody(R"("shared")", "null"));
  EXPECT_EQ(wireId(requestLines(*s).back()), "shared");
}

// ---- Ids that are not valid UTF-8 ---------------------------------------------------------------

TEST(Conversation, RequestIdThatIsNotUtf8IsAnsweredUnderItsWireForm) {
  auto s = startService();
  auto request = [&](std::string_view idBytes, std::string_view body) {
    return "POST /api/mcp/tools/call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Request-ID: " +
           std::string(idBytes) + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD

  std::string answer = rawExchange(s->port(), request("a\xFF\xC3z", toolBody("echo", "null")));
  EXPECT_EQ(rawStatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(rawBody(answer), echoBody("\"a" + r + r + "z\"", "null"));
  const std::string line =
      R"({"jsonrpc":"2.0","id":"a\ufffd\ufffdz","method":"tools/call","params":{"arguments":null,"name":"echo"}})";
  EXPECT_EQ(requestLines(*s), std::vector<std::string>{line});
  EXPECT_EQ(messagesStartingWith(*s, "Sending MCP request: ").back(), "Sending MCP request: " + line);
  EXPECT_TRUE(s->waitForStderr("Response delivered for ID: a" + r + r + "z"));

  // Two ids that differ only in their bad bytes are the same id on the wire: while both are in
  // flight they must still be kept apart.
  auto held = [&](std::string_view idBytes, std::string_view token) {
    return std::async(std::launch::async, [&, id = std::string(idBytes), t = std::string(token)] {
      return rawExchange(s->port(), request(id, toolBody("hold", R"({"count":2,"token":")" + t + "\"}")), 15s);
    });
  };
  auto first = held("k\xFE", "first");
  auto second = held("k\xFF", "second");
  EXPECT_EQ(rawBody(first.get()), R"({"token":"first"})");
  EXPECT_EQ(rawBody(second.get()), R"({"token":"second"})");
  auto lines = requestLines(*s);
  ASSERT_EQ(lines.size(), 3U);
  std::set<std::string> ids{wireId(lines[1]), wireId(lines[2])};
  EXPECT_EQ(ids.size(), 2U);
  EXPECT_EQ(ids.count(R"(k\ufffd)"), 1U) << *ids.begin();
  EXPECT_TRUE(startsWith(*ids.rbegin(), R"(k\ufffd#)")) << *ids.rbegin();
  EXPECT_EQ(messagesStartingWith(*s, "Warning: "), std::vector<std::string>{});
}

// ---- Output that is not a plain answer ----------------------------------------------------------

TEST(Conversation, ReaderKeepsGoingPastOutputThatIsNoAnswer) {
  auto s = startService();
  struct Case {
    const char* name;
    std::string id, tool, args;
    std::vector<std::string> reader;  // the reader's lines for this request, in order
  };
  auto delivered = [](const std::string& id) {
    return std::vector<std::string>{"Received MCP response for ID: " + id, "Response delivered for ID: " + id};
  };
  auto after = [&](std::vector<std::string> first, const std::string& id) {
    auto d = delivered(id);
    first.insert(first.end(), d.begin(), d.end());
    return first;
  };
  const Case cases[] = {
      {"a log line", "junk-1", "raw", rawArgs("fake server says hello\n", true),
       after({"Error reading response: invalid character 'k' in literal false (expecting 'l')"}, "junk-1")},
      // The rest of a bad line is skipped, answer and all: reading resumes after its line feed.
      {"an answer behind junk on its line", "junk-2", "raw",
       rawArgs(R"(oops {"jsonrpc":"2.0","id":"junk-2","result":{"lost":true}})" "\n", true),
       after({"Error reading response: invalid character 'o' looking for beginning of value"}, "junk-2")},
      // Broken lines for ids nobody waits for (one for a waiting call ends that call at once).
      {"broken JSON", "junk-3", "raw", rawArgs("{\"id\":\"nobody-3\",]\n", true),
       after({"Error reading response: invalid character ']' looking for beginning of object key string"},
             "junk-3")},
      {"a result that is an array", "mismatch", "raw",
       rawArgs(R"({"jsonrpc":"2.0","id":"nobody-4","result":[1,2]})" "\n", true),
       after({"Error reading response: json: found array where MCPResponse.result takes an object"},
             "mismatch")},
      {"a batch", "batch", "raw", rawArgs(R"([{"jsonrpc":"2.0","id":"batch","result":{}}])" "\n", true),
       after({"Error reading response: json: found array where MCPResponse takes an object"}, "batch")},
      {"an id that is an object", "objid", "raw",
       rawArgs(R"({"jsonrpc":"2.0","id":{"x":1},"result":{}})" "\n", true),
       after({"Received MCP response for ID: map[x:1]",
              "Warning: received response for unknown request ID: map[x:1]"},
             "objid")},
      {"a notification and a request of the server's own", "notify", "notify", "null",
       after({"Received MCP response for ID: <nil>", "Warning: received response for unknown request ID: <nil>",
              "Received MCP response for ID: srv-1", "Warning: received response for unknown request ID: srv-1"},
             "notify")},
      // Two messages glued together and cut into pieces that arrive apart.
      {"pieces and glued messages", "pieces", "chunks",
       R"({"text":)" +
           jsonText(R"({"jsonrpc":"2.0","id":"nobody","result":{}}{"jsonrpc":"2.0","id":"pieces","result":{"whole":true}})") +
           R"(,"pieces":7,"delayMs":20})",
       after({"Received MCP response for ID: nobody", "Warning: received response for unknown request ID: nobody"},
             "pieces")},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = callTool(*s, c.id, c.tool, c.args);
    EXPECT_EQ(r.status, 200);
    if (c.tool == "chunks") {
      EXPECT_EQ(r.body, R"({"whole":true})");
    } else {
      EXPECT_EQ(r.body, echoBody(jsonText(c.id), c.args));
    }
    want.insert(want.end(), c.reader.begin(), c.reader.end());
    EXPECT_TRUE(s->waitForStderr("Response delivered for ID: " + c.id));
    EXPECT_EQ(readerLines(*s), want);
  }
  // The server's own request was never answered: the server received nothing but our requests.
  auto lines = requestLines(*s);
  EXPECT_EQ(lines.size(), std::size(cases));
  for (const auto& line : lines) EXPECT_TRUE(startsWith(line, R"({"jsonrpc":"2.0","id":)")) << line;
}

// A message that carries a method is a request or a notification of the MCP server's own: it
// answers no call, whatever id or result it carries. It is logged and counted as a message for
// an unknown id, and the call whose id it names goes on waiting for its real answer.
TEST(Conversation, MessageWithAMethodAnswersNoCall) {
  const std::uint16_t adminPort = freePort();
  auto s = startService({{"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)}});
  struct Case {
    const char* name;
    std::string id;        // the call's X-Request-ID
    std::string message;   // written by the MCP server before the call's answer
    std::string loggedId;  // the id the reader logs for the message
  };
  const Case cases[] = {
      {"a request under the caller's id", "abc",
       R"({"jsonrpc":"2.0","id":"abc","method":"sampling/createMessage","params":{}})", "abc"},
      {"a request with a result beside its method", "m-2",
       R"({"jsonrpc":"2.0","id":"m-2","method":"ping","result":{"taken":true}})", "m-2"},
      {"a request whose keys are in other letter cases", "m-3",
       R"({"JSONRPC":"2.0","Id":"m-3","METHOD":"roots/list","Params":{"x":1}})", "m-3"},
      {"a notification", "m-4",
       R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"m-4","progress":1}})",
       "<nil>"},
  };
  std::vector<std::string> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args = rawArgs(c.message + "\n", true);
    HttpResponse r = callTool(*s, c.id, "raw", args);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, echoBody(jsonText(c.id), args));
    for (const std::string& line : {"Received MCP response for ID: " + c.loggedId,
                                    "Warning: received response for unknown request ID: " + c.loggedId,
                                    "Received MCP response for ID: " + c.id, "Response delivered for ID: " + c.id}) {
      want.push_back(line);
    }
    EXPECT_TRUE(s->waitForStderr("Response delivered for ID: " + c.id));
    EXPECT_EQ(readerLines(*s), want);
  }
  // Counted as unknown, never as late; and nothing was ever sent back to the server's requests.
  const std::string scrape = http(adminPort, "GET", "/metrics", {}, {}, 5s).body;
  EXPECT_NE(scrape.find("\nmcp_http_bridge_mcp_unknown_answers_total 4\n"), std::string::npos) << scrape;
  EXPECT_NE(scrape.find("\nmcp_http_bridge_mcp_late_answers_total 0\n"), std::string::npos) << scrape;
  EXPECT_EQ(requestLines(*s).size(), std::size(cases));
}

// ---- No answer in time ------------------------------------------------------------------------

TEST(Conversation, RequestsWithoutTheirAnswerTimeOut) {
  auto s = startService();
  // Each waits for an answer that never comes under its id, side by side.
  auto seven = callToolAsync(*s, "7", "never", "null");
  auto victim = callToolAsync(*s, "victim", "never", "null");
  auto late = callToolAsync(*s, "late", "sleep", R"({"ms":11500})");
  ASSERT_TRUE(eventually([&] { return requestLines(*s).size() == 3; }));

  // The number 7 is not the text "7"; a mismatched message for "victim" is dropped whole, and
  // ends that call at once.
  struct Case {
    const char* name;
    std::string id, message;
  };
  const Case cases[] = {
      {"number id for a text id", "b7", R"({"jsonrpc":"2.0","id":7,"result":{"wrong":true}})"},
      {"mismatched answer", "bv", R"({"jsonrpc":"2.0","id":"victim","result":"not an object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = callTool(*s, c.id, "raw", rawArgs(c.message + "\n", true));
    EXPECT_EQ(r.body, echoBody(jsonText(c.id), rawArgs(c.message + "\n", true)));
  }

  for (auto* f : {&seven, &late}) {
    HttpResponse r = f->get();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kTimeoutBody);
  }
  HttpResponse unread = victim.get();
  EXPECT_EQ(unread.status, 500);
  EXPECT_EQ(unread.body, R"({"error":"unreadable answer: json: found string where MCPResponse.result takes an object"})");
  EXPECT_EQ(readerLinesFor(*s, "7"), (std::vector<std::string>{
                                         "Received MCP response for ID: 7",
                                         "Warning: received response for unknown request ID: 7"}));
  EXPECT_EQ(readerLinesFor(*s, "victim"), std::vector<std::string>{});
  EXPECT_EQ(messagesStartingWith(*s, "Error reading response: "),
            std::vector<std::string>{
                "Error reading response: json: found string where MCPResponse.result takes an object"});
  // The late answer is read after its request has given up, and dropped.
  EXPECT_TRUE(s->waitForStderr("Warning: received response for unknown request ID: late"));
  EXPECT_EQ(readerLinesFor(*s, "late"), (std::vector<std::string>{
                                            "Received MCP response for ID: late",
                                            "Warning: received response for unknown request ID: late"}));
  EXPECT_EQ(http(s->port(), "GET", "/api/mcp/resources", {{"X-Request-ID", "late"}}).status, 200);
}

// An answer that cannot be read ends the call it answers at once, when its top-level id can be
// found on its line, wherever it stands; the reader goes on with the next line (the raw call's
// own answer follows each bad line). An id that cannot be found leaves the call to its time-out.
TEST(Conversation, UnreadableAnswerEndsItsCallAtOnce) {
  const std::uint16_t adminPort = freePort();
  auto s = startService({{"BRIDGE_REQUEST_TIMEOUT", "3s"}, {"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)}});
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string digits = "1" + std::string(99999, '0');
  struct Case {
    const char* name;
    std::string id, line, error;  // error: "" when the call is to time out
  };
  const Case cases[] = {
      {"syntax error, id first", "u-first", R"({"jsonrpc":"2.0","id":"u-first","result":{"a":tru}})",
       "invalid character '}' in literal true (expecting 'e')"},
      {"syntax error, id last", "u-last", R"({"result":{"a":[1,,2]},"jsonrpc":"2.0","id":"u-last"})",
       "invalid character ',' looking for beginning of value"},
      {"nested too deep", "u-deep", R"({"result":{"deep":)" + deep + R"(},"jsonrpc":"2.0","id":"u-deep"})",
       "invalid character '[' exceeded max depth"},
      {"1E400", "u-1e400", R"({"result":{"n":1E400},"jsonrpc":"2.0","id":"u-1e400"})",
       "json: found number 1E400 where MCPResponse.result.n takes a number within the 64-bit floating-point range"},
      {"a 100,000-digit integer", "u-digits", R"({"result":{"n":)" + digits + R"(},"jsonrpc":"2.0","id":"u-digits"})",
       "json: found number " + digits + " where MCPResponse.result.n takes a number within the 64-bit floating-point range"},
      {"not JSON", "u-text", R"({"result":{"text":'quoted'},"jsonrpc":"2.0","id":"u-text"})",
       R"(invalid character '\'' looking for beginning of value)"},
      // The line ends before the id: its rest is a line of its own, which is no message.
      {"the id on the next line", "u-cut", "{\"result\":{\"a\":tru\n},\"jsonrpc\":\"2.0\",\"id\":\"u-cut\"}", ""},
      {"an id that is not a text", "u-num", R"({"result":{"a":tru},"jsonrpc":"2.0","id":["u-num"]})", ""},
  };
  std::string logWant;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sent = requestLines(*s).size();
    auto waiting = callToolAsync(*s, c.id, "never", "null");
    ASSERT_TRUE(eventually([&] { return requestLines(*s).size() == sent + 1; }));
    const auto began = std::chrono::steady_clock::now();
    const std::string args = rawArgs(c.line + "\n", true);
    HttpResponse writer = callTool(*s, "w-" + c.id, "raw", args);
    EXPECT_EQ(writer.status, 200);
    EXPECT_EQ(writer.body, echoBody(jsonText("w-" + c.id), args));  // the next line reads
    HttpResponse r = waiting.get();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::cout << "[ time to the error ] " << c.name << ": " << took.count() << " ms\n";
    EXPECT_EQ(r.status, 500);
    if (c.error.empty()) {
      EXPECT_EQ(r.body, R"({"error":"request timeout after 3s"})");
    } else {
      EXPECT_EQ(r.body, R"({"error":)" + jsonText("unreadable answer: " + c.error) + "}");
      EXPECT_LT(took, testsupport::timeAllowance(2s));
      logWant += "Answer for ID " + c.id + " could not be read; its call ended\n";
    }
  }
  std::string logGot;
  for (const std::string& m : messagesStartingWith(*s, "Answer for ID ")) logGot += m + "\n";
  EXPECT_EQ(logGot, logWant);
  const std::string scrape = http(adminPort, "GET", "/metrics", {}, {}, 5s).body;
  EXPECT_NE(scrape.find("\nmcp_http_bridge_mcp_requests_total{method=\"tools/call\",outcome=\"unreadable\"} 6\n"),
            std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("\nmcp_http_bridge_mcp_requests_total{method=\"tools/call\",outcome=\"timeout\"} 2\n"),
            std::string::npos);
}

// With BRIDGE_MAX_MESSAGE, an answer longer than the bound is dropped as it arrives, never held
// whole, and the call it answers ends at once, though its id comes after 64 MiB of result.
TEST(Conversation, AnswerLongerThanTheBoundEndsItsCall) {
  const std::uint16_t adminPort = freePort();
  auto s = startService({{"BRIDGE_MAX_MESSAGE", "1MiB"}, {"FAKE_MCP_STYLE", "sdk"},
                         {"BRIDGE_ADMIN_ADDRESS", "127.0.0.1:" + std::to_string(adminPort)}});
  const auto peakKiB = [&] {
    std::istringstream status(readFile("/proc/" + std::to_string(s->pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (startsWith(line, "VmHWM:")) return std::stol(line.substr(6));
    }
    return -1L;
  };
  // Warm up with answers within the bound, then take the baseline.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(http(s->port(), "GET", "/api/mcp/resources/read?uri=size:500000").status, 200);
  }
  const long before = peakKiB();
  ASSERT_GT(before, 0);
  const auto began = std::chrono::steady_clock::now();
  HttpResponse big = http(s->port(), "GET", "/api/mcp/resources/read?uri=size:67108864", {{"X-Request-ID", "huge"}}, {},
                          testsupport::timeAllowance(30s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, R"({"error":"answer larger than 1MiB"})");
  // The reader reads on after the long line.
  HttpResponse next = http(s->port(), "GET", "/api/mcp/resources/read?uri=size:10", {{"X-Request-ID", "next"}});
  EXPECT_EQ(next.status, 200);
  const long after = peakKiB();
  std::cout << "[ message bound ] 64 MiB answer, 1MiB bound: error after " << took.count() << " ms; peak RSS "
            << before << " KiB before, " << after << " KiB after\n";
  EXPECT_LT(after - before, 16L * 1024);  // far below the 64 MiB the answer holds
  EXPECT_EQ(messagesStartingWith(*s, "Error reading response: "),
            std::vector<std::string>{"Error reading response: message larger than 1MiB"});
  EXPECT_EQ(messagesStartingWith(*s, "Answer for ID "),
            std::vector<std::string>{"Answer for ID huge could not be read; its call ended"});
  const std::string scrape = http(adminPort, "GET", "/metrics", {}, {}, 5s).body;
  EXPECT_NE(scrape.find("\nmcp_http_bridge_mcp_requests_total{method=\"resources/read\",outcome=\"too_large\"} 1\n"),
            std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("\nmcp_http_bridge_mcp_unreadable_messages_total 1\n"), std::string::npos);
}

// ---- The server goes away ---------------------------------------------------------------------

TEST(Conversation, ServerThatExitsLeavesHTTPServing) {
  struct Case {
    const char* name;
    std::optional<std::string> partial;  // written just before the exit
    std::vector<std::string> readerEnd;  // the reader's last lines
  };
  const Case cases[] = {
      {"exit between messages", std::nullopt, {"MCP server connection closed"}},
      {"exit inside a message", R"({"jsonrpc":"2.0","id":"cut","result":{"a":)",
       {"Error reading response: unexpected EOF", "MCP server connection closed"}},
  };
  // Both services wait out a request time-out, so they run side by side.
  struct Run {
    std::unique_ptr<Service> s;
    std::vector<std::future<HttpResponse>> waiting;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    Run run{startService(), {}};
    run.waiting.push_back(callToolAsync(*run.s, "waiting", "never", "null"));
    if (c.partial) run.waiting.push_back(callToolAsync(*run.s, "cut", "raw", rawArgs(*c.partial, false)));
    EXPECT_TRUE(eventually([&] { return requestLines(*run.s).size() == run.waiting.size(); }));
    run.waiting.push_back(callToolAsync(*run.s, "bye", "exit", R"({"code":0})"));
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Service& s = *runs[i].s;
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(s.waitForStderr("MCP server connection closed"));
    auto child = readPidFile(s.file("mcp-pid"));
    ASSERT_TRUE(child);
    EXPECT_TRUE(eventually([&] { return !processAlive(*child); }));

    // The child's input is gone: a new request fails at its write, without waiting.
    HttpResponse failed = callTool(s, "after", "echo", "null");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"error":"failed to write request: write stdin: broken pipe"})");
    EXPECT_EQ(http(s.port(), "GET", "/health").status, 200);

    auto reader = readerLines(s);
    ASSERT_GE(reader.size(), c.readerEnd.size());
    EXPECT_EQ(std::vector<std::string>(reader.end() - static_cast<long>(c.readerEnd.size()), reader.end()),
              c.readerEnd);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (auto& f : runs[i].waiting) {
      HttpResponse r = f.get();
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, kTimeoutBody);
    }
    Service& s = *runs[i].s;
    EXPECT_EQ(readerLines(s).back(), "MCP server connection closed");
    EXPECT_FALSE(s.exited());
    EXPECT_EQ(messagesStartingWith(s, "Stopping MCP server"), std::vector<std::string>{});
  }
}

// A server that stops reading its input fills the pipe. The request whose line is being written
// and those queued behind it give up when their 10 s pass; other connections are served
// meanwhile. When the server reads again it gets the begun line whole and never the abandoned
// one.
TEST(Conversation, ServerThatStopsReadingHoldsNobodyForever) {
  struct Case {
    const char* name;
    std::string tool, args;
    bool resumes;
  };
  const Case cases[] = {
      {"stops for good", "stop-reading", "null", false},
      {"pauses for 12 s", "pause-reading", R"({"ms":12000})", true},
  };
  const std::string bigText(512 * 1024, 'x');  // far more than a pipe holds
  const std::string bigArgs = R"({"text":")" + bigText + "\"}";
  const std::string bigLine =
      R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"arguments":)" + bigArgs +
      R"(,"name":"echo"}})";
  const std::string pauseLine =
      R"({"jsonrpc":"2.0","id":"pause","method":"tools/call","params":{"arguments":{"ms":12000},"name":"pause-reading"}})";

  struct Run {
    std::unique_ptr<Service> s;
    std::optional<std::future<HttpResponse>> stopper;
    std::future<HttpResponse> big, queued;
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    Run run{startService(), {}, {}, {}};
    Service& s = *run.s;
    if (c.resumes) {
      EXPECT_EQ(callTool(s, "pause", c.tool, c.args).body, echoBody(R"("pause")", c.args));
    } else {
      run.stopper = callToolAsync(s, "stop", c.tool, c.args);
      EXPECT_TRUE(eventually([&] { return requestLines(s).size() == 1; }));
    }
    run.big = callToolAsync(s, "big", "echo", bigArgs);
    EXPECT_TRUE(eventually([&] { return messagesStartingWith(s, "Sending MCP request: ").size() == 3; }));
    std::this_thread::sleep_for(100ms);  // the big line has begun
    run.queued = std::async(std::launch::async, [&s] {
      return http(s.port(), "GET", "/api/mcp/tools", {{"X-Request-ID", "queued"}});
    });
    runs.push_back(std::move(run));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Service& s = *runs[i].s;
    // Other connections are served while the writes wait.
    EXPECT_TRUE(eventually([&] { return messagesStartingWith(s, "Sending MCP request: ").size() == 4; }));
    EXPECT_EQ(http(s.port(), "GET", "/health").status, 200);
    HttpResponse bad = http(s.port(), "POST", "/api/mcp/tools/call", {}, "[]");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, kBadBodyBody);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Run& run = runs[i];
    Service& s = *run.s;
    for (auto* f : {&run.big, &run.queued}) {
      HttpResponse r = f->get();
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body, kWriteTimeoutBody);
    }
    if (run.stopper) {
      // Its line was written; only its answer never came.
      HttpResponse r = run.stopper->get();
      EXPECT_EQ(r.body, kTimeoutBody);
    }
    EXPECT_EQ(http(s.port(), "GET", "/health").status, 200);
    if (!c.resumes) continue;

    // Reading again, the server gets the begun line whole and answers it to nobody; the queued
    // line was never written; new requests flow.
    ASSERT_TRUE(s.waitForStderr("Warning: received response for unknown request ID: big"));
    HttpResponse next = callTool(s, "next", "echo", "null");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, echoBody(R"("next")", "null"));
    EXPECT_EQ(requestLines(s),
              (std::vector<std::string>{
                  pauseLine, bigLine,
                  R"({"jsonrpc":"2.0","id":"next","method":"tools/call","params":{"arguments":null,"name":"echo"}})"}));
    EXPECT_EQ(readerLinesFor(s, "big"), (std::vector<std::string>{
                                            "Received MCP response for ID: big",
                                            "Warning: received response for unknown request ID: big"}));
  }
}

}  // namespace
}  // namespace mcpbridge::e2e
