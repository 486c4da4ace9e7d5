// The bundled demo MCP server, driven over its standard streams as the service drives it.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "mcp-http-bridge/json/json.hpp"
#include "mcp-http-bridge/platform/process.hpp"

namespace mcpbridge {
namespace {

namespace platform = mcpbridge::platform;

// The demo server as a child with pipes on both standard streams; killed on destruction if the
// test did not end it.
class DemoServer {
 public:
  // A failure here is added with ADD_FAILURE and a plain return, since the ASSERT macros cannot be
  // used in a constructor. The handle fields then keep kNoHandle, and the test body still runs.
  DemoServer() {
    auto in = platform::createPipe(platform::PipeDirection::ToChild);
    auto out = platform::createPipe(platform::PipeDirection::FromChild);
    if (!in || !out) {
      ADD_FAILURE() << "pipes";
      return;
    }
    auto child = platform::ChildProcess::launch(MHB_DEMO_SERVER_BIN, in->childEnd, out->childEnd);
    // The child holds its own copies by now. If the parent kept the write end of the output pipe
    // open, the pipe would never reach its end and readLine would give "<timeout>" where "<eof>"
    // is expected.
    platform::closeHandle(in->childEnd);
    platform::closeHandle(out->childEnd);
    // Stored before the launch is checked, so the destructor closes the parent's ends after a
    // failed launch too.
    toChild_ = in->parentEnd;
    fromChild_ = out->parentEnd;
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_ = std::move(child).value();
  }
  ~DemoServer() {
    // A test may have closed the input already; toChild_ is then kNoHandle, so a descriptor number
    // that may since have been reused is not closed again.
    closeInput();
    // The kill comes before the wait because a server still busy could make the wait block; the
    // wait then reaps the child.
    if (child_.launched()) {
      (void)child_.kill();
      child_.wait();
    }
    platform::closeHandle(fromChild_);
  }

  void send(std::string_view line) {
    // The line feed ends the message, so the line itself must not contain one. The bytes go out in
    // a single write, and a short count fails the test. That failure leaves only send, so ask
    // still goes on to read.
    std::string bytes(line);
    bytes.push_back('\n');
    ASSERT_EQ(::write(toChild_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next line the server writes, without its line feed; "<eof>" when its output ends and
  // "<timeout>" when nothing complete comes within 10 s.
  std::string readLine() {
    for (;;) {
      // The buffer is searched before polling because one read can bring several lines. If
      // "a\nb\n" arrives at once, this call returns "a" and keeps "b\n", and the next call returns
      // "b" without touching the pipe.
      if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      // The 10 s start again with each poll, so a line that arrives in pieces can take longer in
      // total.
      pollfd p{fromChild_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 10'000);
      // Must come before the next check, or a signal that interrupts the poll would be reported as
      // a timeout.
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return "<timeout>";
      char buf[65536];
      const ssize_t n = ::read(fromChild_, buf, sizeof buf);
      // A closed pipe also wakes the poll, and read then gives 0. Text left without a line feed
      // stays in buffered_ and is not returned.
      if (n <= 0) return "<eof>";
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string ask(std::string_view line) {
    // The next line is taken as the answer whatever its id, so no earlier answer may be
    // outstanding. A notification goes through send instead, as waiting for its answer would end
    // in "<timeout>".
    send(line);
    return readLine();
  }

  void closeInput() {
    platform::closeHandle(toChild_);
    toChild_ = platform::kNoHandle;
  }

  // Waits for the child to end and returns its exit status (-1 when it did not exit normally).
  int exitStatus() {
    // The wait below has no time limit, so call this once the server is known to be ending, for
    // instance after readLine gave "<eof>".
    siginfo_t info{};
    // WNOWAIT: read the status and leave the reaping to ChildProcess::wait.
    if (::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOWAIT) != 0) return -1;
    // Only after waitid: once the child is reaped, its pid no longer gives a status.
    child_.wait();
    // si_status is an exit code only for CLD_EXITED. For a child ended by signal 9 it would hold
    // 9, which must not pass for an exit status, so the result is -1.
    return info.si_code == CLD_EXITED ? info.si_status : -1;
  }

 private:
  platform::ChildProcess child_;
  int toChild_ = platform::kNoHandle;
  int fromChild_ = platform::kNoHandle;
  // Bytes read from the pipe but not yet returned; they carry over from one readLine call to the
  // next.
  std::string buffered_;
};

TEST(DemoServer, HandshakeThenListsAndExitsCleanlyWhenInputCloses) {
  DemoServer server;
  // Answers are compared as exact text, so key order counts: the expected objects have their keys
  // sorted, with "id" before "jsonrpc", whatever the order in the request.
  EXPECT_EQ(server.ask(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"),
            R"({"id":"init","jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2024-11-05","serverInfo":{"name":"velloran-coordinator-mcp","version":"1.0.0"}}})");
  // The notification gets no answer: the next line is the ping's.
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(server.ask(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"), R"({"id":"p","jsonrpc":"2.0","result":{}})");

  auto tools = json::parse(server.ask(R"({"jsonrpc":"2.0","id":"","method":"tools/list"})"));
  // Stops here if readLine gave "<eof>" or "<timeout>", neither of which is JSON. The loop below
  // dereferences each lookup and so relies on a result that holds a tools list.
  ASSERT_TRUE(tools.ok());
  // Joining the names checks content, order and count in one comparison. A tool whose schema is
  // not an object would show up as "add(no schema) ".
  std::string names;
  for (const auto& t : tools->find("result")->find("tools")->asArray()) {
    names += std::string(t.find("name")->asString()) + (t.find("inputSchema")->isObject() ? " " : "(no schema) ");
  }
  EXPECT_EQ(names, "echo add delay time create_task chart tone share_resource task_stats find_tasks ");

  auto resources = json::parse(server.ask(R"({"jsonrpc":"2.0","id":"","method":"resources/list"})"));
  ASSERT_TRUE(resources.ok());
  std::string uris;
  for (const auto& r : resources->find("result")->find("resources")->asArray()) {
    uris += std::string(r.find("uri")->asString()) + "=" + std::string(r.find("mimeType")->asString()) + " ";
  }
  EXPECT_EQ(uris,
            "demo://readme=text/plain demo://tools=text/markdown demo://config=application/json "
            "demo://logo.png=image/png ");

  // The end of input is what tells the server to stop. Reading "<eof>" first proves that no stray
  // line was left, and puts a time limit on the shutdown before exitStatus waits without one.
  server.closeInput();
  EXPECT_EQ(server.readLine(), "<eof>");
  EXPECT_EQ(server.exitStatus(), 0);
}

TEST(DemoServer, AnswersAndErrors) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Bad tool arguments come back as a normal result with isError true, while an unknown tool,
  // resource or method gives an error object with a code. The id returns with its own type, "a" as
  // text and 2 as a number. It is null for the cut-off line, although 11 can be seen in it, and
  // for 42, which has no id. The share_resource row needs the R"j( form because its text contains
  // )" and would end a plain raw string early.
  const Case cases[] = {
      {"echo", R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"echo","arguments":{"text":"hi <there>"}}})",
       R"({"id":"a","jsonrpc":"2.0","result":{"content":[{"text":"hi \u003cthere\u003e","type":"text"}],"isError":false}})"},
      {"add", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"add","arguments":{"a":1.5,"b":-4}}})",
       R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"-2.5","type":"text"}],"isError":false}})"},
      {"tool argument missing", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"add","arguments":{"a":1}}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"missing argument \"b\"","type":"text"}],"isError":true}})"},
      {"tool arguments null", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":null}})",
       R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"argument \"text\" must be a string","type":"text"}],"isError":true}})"},
      {"delay out of range", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"delay","arguments":{"ms":60001}}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"argument \"ms\" must be a whole number from 0 to 60000","type":"text"}],"isError":true}})"},
      {"create_task fills in defaults", R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"create_task","arguments":{"title":"Fix it","tags":["x"]}}})",
       R"({"id":"t","jsonrpc":"2.0","result":{"content":[{"text":"{\"attempts\":3,\"notify\":false,\"priority\":\"normal\",\"status\":\"open\",\"tags\":[\"x\"],\"title\":\"Fix it\"}","type":"text"}],"isError":false}})"},
      {"create_task outside its enum", R"({"jsonrpc":"2.0","id":"t2","method":"tools/call","params":{"name":"create_task","arguments":{"title":"x","priority":"soon"}}})",
       R"({"id":"t2","jsonrpc":"2.0","result":{"content":[{"text":"argument \"priority\" must be one of the listed values","type":"text"}],"isError":true}})"},
      {"task_stats with structured content", R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"task_stats","arguments":{"team":"ops"}}})",
       R"({"id":"s","jsonrpc":"2.0","result":{"content":[{"text":"{\"done\":11,\"open\":5,\"overdue\":1,\"team\":\"ops\"}","type":"text"}],"isError":false,"structuredContent":{"done":11,"open":5,"overdue":1,"team":"ops"}}})"},
      {"share_resource links any URI as data", R"j({"jsonrpc":"2.0","id":"l","method":"tools/call","params":{"name":"share_resource","arguments":{"uri":"javascript:alert(1)"}}})j",
       R"j({"id":"l","jsonrpc":"2.0","result":{"content":[{"text":"A link to javascript:alert(1), and the server's settings embedded.","type":"text"},{"name":"javascript:alert(1)","type":"resource_link","uri":"javascript:alert(1)"},{"resource":{"mimeType":"application/json","text":"{\"maxDelayMs\":60000,\"name\":\"velloran-coordinator-mcp\",\"protocolVersion\":\"2024-11-05\",\"transport\":\"stdio\",\"version\":\"1.0.0\"}","uri":"demo://config"},"type":"resource"}],"isError":false}})j"},
      {"find_tasks by tag", R"({"jsonrpc":"2.0","id":"f","method":"tools/call","params":{"name":"find_tasks","arguments":{"filter":{"tag":"urgent"},"limit":1}}})",
       R"({"id":"f","jsonrpc":"2.0","result":{"content":[{"text":"{\"tasks\":[{\"tag\":\"urgent\",\"team\":\"ops\",\"title\":\"Patch the gateway\"}]}","type":"text"}],"isError":false}})"},
      {"find_tasks with both choices", R"({"jsonrpc":"2.0","id":"f2","method":"tools/call","params":{"name":"find_tasks","arguments":{"filter":{"tag":"x","team":"ops"}}}})",
       R"({"id":"f2","jsonrpc":"2.0","result":{"content":[{"text":"argument \"filter\" must hold either a team or a tag","type":"text"}],"isError":true}})"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":6,"jsonrpc":"2.0"})"},
      {"read config", R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":"demo://config"}})",
       R"({"id":7,"jsonrpc":"2.0","result":{"contents":[{"mimeType":"application/json","text":"{\"maxDelayMs\":60000,\"name\":\"velloran-coordinator-mcp\",\"protocolVersion\":\"2024-11-05\",\"transport\":\"stdio\",\"version\":\"1.0.0\"}","uri":"demo://config"}]}})"},
      {"unknown resource", R"({"jsonrpc":"2.0","id":8,"method":"resources/read","params":{"uri":"demo://nope"}})",
       R"({"error":{"code":-32602,"data":{"uri":"demo://nope"},"message":"Resource not found: demo://nope"},"id":8,"jsonrpc":"2.0"})"},
      {"uri missing", R"({"jsonrpc":"2.0","id":9,"method":"resources/read"})",
       R"({"error":{"code":-32602,"message":"Invalid params: \"uri\" must be a string"},"id":9,"jsonrpc":"2.0"})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":10,"method":"prompts/list"})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":10,"jsonrpc":"2.0"})"},
      {"not JSON", R"({"jsonrpc":"2.0","id":11,)", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"not a request", R"({"jsonrpc":"1.0","id":12,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":12,"jsonrpc":"2.0"})"},
      {"not an object", "42", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
  };
  // One server takes all rows, so each error must leave it able to answer the next request. A
  // missing or extra line would shift the answers of the rows after it.
  DemoServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server.ask(c.in), c.want);
  }
}

TEST(DemoServer, DelayDoesNotHoldBackOtherAnswers) {
  DemoServer server;
  // The slow call is sent first, so a server that handled one call at a time would answer it
  // before the ping.
  server.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"delay","arguments":{"ms":300}}})");
  server.send(R"({"jsonrpc":"2.0","id":"cancelled","method":"tools/call","params":{"name":"delay","arguments":{"ms":100}}})");
  // Has to be handled within the 100 ms of the call it names, before that call would answer.
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"cancelled"}})");
  EXPECT_EQ(server.ask(R"({"jsonrpc":"2.0","id":"fast","method":"ping"})"), R"({"id":"fast","jsonrpc":"2.0","result":{}})");
  // A cancelled call that still answered would do so at about 100 ms, ahead of the slow one at 300
  // ms, and its line would be read here instead.
  EXPECT_EQ(server.readLine(),
            R"({"id":"slow","jsonrpc":"2.0","result":{"content":[{"text":"Waited 300 ms","type":"text"}],"isError":false}})");
}

}  // namespace
}  // namespace mcpbridge
