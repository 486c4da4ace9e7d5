// load-mcp-server: a fast MCP server for load runs. It reads JSON-RPC requests from standard input
// (one per line) and answers on standard output, one compact line each:
//   initialize, tools/list, resources/list;
//   tools/call "echo" ({"text": ...}): the text back as one text content item;
//   tools/call "sleep" ({"ms": N}): answers after N ms on a timer, so thousands can wait at once;
//   resources/read "bench://text/N": a generated text of exactly N bytes (lines of 63 letters and a
//   line feed), built once per size and kept for the next read of the same size.
// tools/list gives 24 tools with input schemas like real ones (about 16 KiB, see tools.inc);
// `load-mcp-server --tools-size` prints that result's size in bytes.
// One thread: a reader coroutine, and a writer that hands every queued answer to one gathered
// write, so the server itself stays far from being the bottleneck. Exits when its
// standard input ends.
// With LOAD_SERVER_TIMES=<file>, a request line of 1 MiB or more appends two lines to that file:
// "line_in <ns>" when its last byte has been read and "answer_out <ns>" when its answer's last
// byte has been written (steady clock), so a load run can tell the service's share of a large
// round trip from the child's.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "mcp-http-bridge/json/json.hpp"

namespace asio = boost::asio;
namespace json = mcpbridge::json;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTextPrefix = "bench://text/";
constexpr std::size_t kTimedLine = std::size_t{1} << 20;

// LOAD_SERVER_TIMES: where the moments of large lines go (nullptr: not recorded).
std::FILE* timesFile() {
  static std::FILE* const file = [] {
    const char* path = std::getenv("LOAD_SERVER_TIMES");
    return path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
  }();
  return file;
}
void recordTime(const char* what) {
  if (std::FILE* f = timesFile()) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count();
    std::fprintf(f, "%s %lld\n", what, static_cast<long long>(ns));
    std::fflush(f);
  }
}

// Answers waiting for the writer. Large answers are shared so a cached resource is never copied.
// A write starts as soon as an answer is queued and none is under way, and hands every queued
// answer to one gathered write: no timer or wake-up between the reader and the pipe.
class Output {
 public:
  explicit Output(asio::io_context& io) : out_(io, ::dup(STDOUT_FILENO)) {}

  void send(std::shared_ptr<const std::string> line) {
    queue_.push_back(std::move(line));
    if (!writing_) writeQueued();
  }
  void send(std::string line) { send(std::make_shared<const std::string>(std::move(line))); }

 private:
  void writeQueued() {
    writing_ = true;
    buffers_.clear();
    inFlight_.clear();
    while (!queue_.empty() && inFlight_.size() < 256) {
      inFlight_.push_back(std::move(queue_.front()));
      queue_.pop_front();
      buffers_.push_back(asio::buffer(*inFlight_.back()));
    }
    asio::async_write(out_, buffers_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) std::_Exit(0);  // the bridge has gone
      if (n >= kTimedLine) recordTime("answer_out");
      writing_ = false;
      if (!queue_.empty()) writeQueued();
    });
  }

  asio::posix::stream_descriptor out_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::vector<std::shared_ptr<const std::string>> inFlight_;  // what the write under way reads
  std::vector<asio::const_buffer> buffers_;
  bool writing_ = false;
};

std::string encodeId(const json::Value* id) {
  if (id == nullptr) return "null";
  auto text = json::encode(*id);
  return text ? *text : std::string("null");
}

// {"jsonrpc":"2.0","id":<id>,"result":<result>}\n
std::string resultLine(const std::string& id, std::string_view result) {
  std::string line;
  line.reserve(40 + id.size() + result.size());
  line.append(R"({"jsonrpc":"2.0","id":)").append(id).append(R"(,"result":)").append(result).append("}\n");
  return line;
}

std::string textResult(std::string_view text) {
  std::string r = R"({"content":[{"type":"text","text":)";
  json::appendJSONString(r, text);
  r.append("}]}");
  return r;
}

std::string errorLine(const std::string& id, int code, std::string_view message) {
  std::string line = R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
                     R"(,"message":)";
  json::appendJSONString(line, message);
  line.append("}}\n");
  return line;
}

constexpr std::string_view kInitializeResult =
    R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{},"resources":{}},)"
    R"("serverInfo":{"name":"load-mcp-server","version":"1.0.0"}})";

// The tools/list result, compact; built once at start-up from the list in tools.inc. Only the
// white space between tokens goes: members keep the order they are written in, as MCP servers send
// them (unsorted), so the service does the sorting a real list costs it.
constexpr std::string_view kToolsSource =
#include "tools.inc"
    ;

std::string toolsResult() {
  if (!json::parse(kToolsSource)) {
    std::fputs("load-mcp-server: tools.inc is not valid JSON\n", stderr);
    std::exit(1);
  }
  std::string compact;
  bool inText = false;
  bool escaped = false;
  for (const char c : kToolsSource) {
    if (inText) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      continue;
    } else if (c == '"') {
      inText = true;
    }
    compact.push_back(c);
  }
  // LOAD_MCP_EXTRA_TOOLS=N lists N more tools, "extra-1" to "extra-N", for runs that need a long
  // list of names (the service's metrics label each listed tool).
  if (const char* extra = std::getenv("LOAD_MCP_EXTRA_TOOLS")) {
    compact.resize(compact.size() - 2);  // the closing "]}"
    for (long i = 1; i <= std::atol(extra); ++i) {
      compact += R"(,{"name":"extra-)" + std::to_string(i) + R"(","inputSchema":{"type":"object"}})";
    }
    compact += "]}";
  }
  return compact;
}

constexpr std::string_view kResourcesResult =
    R"({"resources":[{"uri":"bench://text/1024","name":"text-1k","mimeType":"text/plain",)"
    R"("description":"Generated text; bench://text/N gives N bytes"}]})";

class Server {
 public:
  explicit Server(asio::io_context& io) : io_(io), in_(io, ::dup(STDIN_FILENO)), output_(io) {}

  void start() { asio::co_spawn(io_, readLoop(), asio::detached); }

 private:
  asio::awaitable<void> readLoop() {
    // Grown with realloc and read into in pieces as large as what is held already, so a long line
    // comes in quickly and is neither zero-filled nor copied piece by piece.
    struct Free {
      void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, Free> buffer;
    std::size_t cap = 0;
    std::size_t size = 0;
    std::size_t scanned = 0;
    for (;;) {
      const std::size_t want = std::max<std::size_t>(64 * 1024, size);
      if (cap - size < want) {
        cap = size + want;
        char* grown = static_cast<char*>(std::realloc(buffer.get(), cap));
        if (grown == nullptr) std::abort();
        (void)buffer.release();
        buffer.reset(grown);
      }
      auto [ec, n] = co_await in_.async_read_some(asio::buffer(buffer.get() + size, cap - size), kAwait);
      size += n;
      if (ec) std::_Exit(0);  // standard input ended: the bridge has gone
      char* const data = buffer.get();
      std::size_t start = 0;
      for (;;) {
        const void* nl = std::memchr(data + scanned, '\n', size - scanned);
        if (nl == nullptr) break;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
        if (end - start >= kTimedLine) recordTime("line_in");
        handle(std::string_view(data + start, end - start));
        start = scanned = end + 1;
      }
      std::memmove(data, data + start, size - start);
      size -= start;
      scanned = size;
      if (size == 0 && cap > (std::size_t{1} << 20)) {  // give a large line's room back
        buffer.reset();
        cap = 0;
      }
    }
  }

  void handle(std::string_view line) {
    auto message = json::parse(line);
    if (!message || !message->isObject()) return;
    const json::Value* id = message->find("id");
    const json::Value* method = message->find("method");
    if (id == nullptr || method == nullptr || !method->isString()) return;  // a notification
    const json::Value* params = message->find("params");
    const std::string idText = encodeId(id);
    const std::string_view name = method->asString();

    if (name == "initialize") {
      output_.send(resultLine(idText, kInitializeResult));
    } else if (name == "tools/list") {
      // The list itself is shared by every answer: only the id part is built per call.
      output_.send(std::make_shared<const std::string>(R"({"jsonrpc":"2.0","id":)" + idText + R"(,"result":)"));
      output_.send(toolsLineEnd_);
    } else if (name == "resources/list") {
      output_.send(resultLine(idText, kResourcesResult));
    } else if (name == "tools/call") {
      callTool(idText, params);
    } else if (name == "resources/read") {
      readResource(idText, params);
    } else {
      output_.send(errorLine(idText, -32601, "Method not found"));
    }
  }

  static const json::Value* member(const json::Value* object, std::string_view key) {
    return object != nullptr && object->isObject() ? object->find(key) : nullptr;
  }

  void callTool(const std::string& id, const json::Value* params) {
    const json::Value* tool = member(params, "name");
    const json::Value* args = member(params, "arguments");
    const std::string name = tool != nullptr && tool->isString() ? std::string(tool->asString()) : std::string();
    if (name == "echo") {
      const json::Value* text = member(args, "text");
      output_.send(resultLine(id, textResult(text != nullptr && text->isString() ? text->asString() : "")));
    } else if (name == "sleep") {
      const json::Value* ms = member(args, "ms");
      const double wait = ms != nullptr && ms->isNumber() ? ms->asNumber() : 0;
      auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(static_cast<long>(wait)));
      timer->async_wait([this, timer, line = resultLine(id, textResult("slept"))](boost::system::error_code) mutable {
        output_.send(std::move(line));
      });
    } else {
      output_.send(errorLine(id, -32602, "Unknown tool: " + name));
    }
  }

  void readResource(const std::string& id, const json::Value* params) {
    const json::Value* uri = member(params, "uri");
    const std::string text = uri != nullptr && uri->isString() ? std::string(uri->asString()) : std::string();
    if (text.compare(0, kTextPrefix.size(), kTextPrefix) != 0) {
      output_.send(errorLine(id, -32002, "Resource not found: " + text));
      return;
    }
    const std::size_t size = std::strtoull(text.c_str() + kTextPrefix.size(), nullptr, 10);
    // The head with the id, then the shared rest: the writer sends queued pieces in order.
    output_.send(R"({"jsonrpc":"2.0","id":)" + id);
    output_.send(resourceRest(text, size));
  }

  // Everything after the id of a generated text's answer, kept for the next read of the same
  // resource (a run reads the same one again and again).
  std::shared_ptr<const std::string> resourceRest(const std::string& uri, std::size_t size) {
    if (cached_ && cachedUri_ == uri) return cached_;
    std::string line;
    line.reserve(size + size / 64 + 256);
    line.append(R"(,"result":{"contents":[{"uri":)");
    json::appendJSONString(line, uri);
    line.append(R"(,"mimeType":"text/plain","text":")");
    // Lines of 63 letters and a line feed, written escaped as JSON.
    for (std::size_t i = 0; i < size; ++i) {
      if (i % 64 == 63) {
        line.append("\\n");
      } else {
        line.push_back(static_cast<char>('a' + (i % 64) % 26));
      }
    }
    line.append("\"}]}}\n");
    cached_ = std::make_shared<const std::string>(std::move(line));
    cachedUri_ = uri;
    return cached_;
  }

  asio::io_context& io_;
  asio::posix::stream_descriptor in_;
  Output output_;
  const std::shared_ptr<const std::string> toolsLineEnd_ = std::make_shared<const std::string>(toolsResult() + "}\n");
  std::shared_ptr<const std::string> cached_;
  std::string cachedUri_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--tools-size") {  // for the table: the list's size
    std::printf("%zu\n", toolsResult().size());
    return 0;
  }
  asio::io_context io(1);
  Server server(io);
  server.start();
  io.run();
  return 0;
}
