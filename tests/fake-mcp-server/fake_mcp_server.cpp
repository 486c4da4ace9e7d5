// A scripted MCP server for the end-to-end tests. The service launches its child with no
// arguments, so every behaviour is chosen by environment variables or by the tool name and
// arguments of each request.
//
// Environment:
//   FAKE_MCP_RECORD=<file>    append every line received on stdin, byte for byte with its line
//                             feed, one write per line
//   FAKE_MCP_PID_FILE=<file>  write our pid there at start
//   FAKE_MCP_LINGER=1         at stdin EOF keep running instead of exiting 0, so only a kill
//                             ends us (tests that check the service killed its child)
//   FAKE_MCP_IGNORE_TERM=1    ignore SIGTERM, so only SIGKILL ends us (POSIX)
//   FAKE_MCP_INIT             the answer to "initialize":
//     normal (default)  result {"protocolVersion":"2024-11-05","capabilities":{"tools":{}},
//                       "serverInfo":{"name":"fake-mcp-server","version":"0.0.1"}}
//     empty             result {}
//     none              neither result nor error
//     error             error {"code":-32603,"message":"init exploded"}
//     silent            never answer
//     numeric-id        answer normally, but under the number 1 instead of the request's id
//     noise             first write the line "fake server starting", a notifications/message
//                       notification and a request of our own (id 99), then answer normally
//     exit              exit with status 3 at once, before reading anything
//     delay:<ms>        answer normally after ms milliseconds
//     described         result {"protocolVersion":"2025-06-18","capabilities":{"tools":{},
//                       "resources":{"subscribe":true}},"serverInfo":{"name":"fake-mcp-server",
//                       "title":"Fake","version":"0.0.1"},"instructions":"Call echo first."}
//   FAKE_MCP_GARBAGE=<where>[:<n>]
//                             after the handshake, write the line "garbage" before each answer
//                             (where = line: on a line of its own, then the answer on the next;
//                             where = inline: "garbage " and the answer on the same line); with
//                             n, only before the first n answers
//   FAKE_MCP_STYLE=sdk        write messages the way common real servers do: members in their
//                             order ("result" before "jsonrpc" and "id"; a notification's
//                             "method" and "params" before "jsonrpc"), a line on stderr at start,
//                             and notifications/tools/list_changed right after
//                             notifications/initialized
//
// Methods: tools/list, resources/list, resources/read (uri "size:<N>" gives a text of N 'x'),
// tools/call (below); notifications/* and messages without an id get no answer; any other
// method gets error -32601 "Method not found".
//
// tools/call by params.name (A = params.arguments):
//   echo          result {"arguments": A or null, "id": <request id as received>}
//   sleep         A {"ms":N}: answer like echo after N ms; other requests go on meanwhile
//   never         never answer
//   raw           A {"text":T,"then":"answer"|"nothing"}: write T verbatim (no line feed
//                 added), then answer like echo when "then" is "answer"
//   chunks        A {"text":T,"pieces":n,"delayMs":d}: write T in n pieces, d ms apart
//   hold          A {"count":n,"token":t}: hold the request until n "hold" requests are held,
//                 then answer all of them in reverse order of arrival, each with {"token":t}
//   error         A {"code":c,"message":m}: answer with the error object {code, message}
//                 (a member missing in A is missing in the error too)
//   result        A {"result":v}: answer with exactly that result member; {"omit":true} or no
//                 "result" answers with neither result nor error
//   notify        write a notification and a request of our own (id "srv-1", "roots/list"),
//                 then answer like echo
//   stderr        A {"text":T}: write T to our stderr (the service's own), then answer like echo
//   exit          A {"code":c}: exit at once with status c, answering nothing
//   stop-reading  stop reading stdin for good and never write again
//   close-output  close our stdout and never write again, but go on reading stdin (answering
//                 nothing)
//   pause-reading A {"ms":N}: answer like echo, then read nothing more for N ms (lines already
//                 read are handled after the pause)
//   anything else error {"code":-32602,"message":"Unknown tool: <name>"}
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mcp-http-bridge/json/records.hpp"

#ifdef _WIN32
#include <io.h>

#include <algorithm>
// Nothing is exec'd here; what matters on Windows is that files keep their bytes (no CR LF).
#define O_CLOEXEC (_O_BINARY | _O_NOINHERIT)
#endif

namespace {

namespace json = mcpbridge::json;
using json::Value;
using Clock = std::chrono::steady_clock;

// ---- Output ----------------------------------------------------------------------------------

std::mutex outMu;
bool muted = false;  // set by stop-reading; guarded by outMu
long long pauseMs = 0;  // set by pause-reading; the reading thread's own

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    const int n = ::write(fd, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1U << 30)));
#else
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the service has gone; nothing useful to do
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Writes raw bytes to stdout as one write, so concurrent messages never interleave.
void writeOut(std::string_view bytes) {
  std::lock_guard lock(outMu);
  if (!muted) writeAll(STDOUT_FILENO, bytes);
}

bool sdkStyle = false;

// FAKE_MCP_GARBAGE: set once before the first answer; the count is guarded by outMu.
enum class Garbage { none, ownLine, sameLine };
Garbage garbage = Garbage::none;
long long garbageLeft = -1;  // answers still to spoil; -1: every answer
std::atomic<bool> initialized = false;  // notifications/initialized has arrived

std::string encoded(const Value& v) {
  auto text = json::encode(v);
  if (!text) std::abort();  // only our own values are encoded here: a bug
  return std::move(*text);
}

// The member order of common real servers, which the service's own writer never produces.
std::string sdkText(const Value& message) {
  static constexpr const char* kOrder[] = {"result", "method", "params", "jsonrpc", "id", "error"};
  std::string out = "{";
  for (const char* key : kOrder) {
    const Value* member = message.find(key);
    if (member == nullptr) continue;
    if (out.size() > 1) out.push_back(',');
    out.append("\"").append(key).append("\":").append(encoded(*member));
  }
  out.push_back('}');
  return out;
}

void send(const Value& message) {
  std::string text = sdkStyle ? sdkText(message) : encoded(message);
  text.push_back('\n');
  std::lock_guard lock(outMu);
  if (muted) return;
  if (garbage != Garbage::none && initialized && message.find("id") != nullptr && garbageLeft != 0) {
    text.insert(0, garbage == Garbage::ownLine ? "garbage\n" : "garbage ");
    if (garbageLeft > 0) --garbageLeft;
  }
  writeAll(STDOUT_FILENO, text);
}

Value message(const Value& id) {
  Value m = Value::object();
  m.set("jsonrpc", "2.0");
  m.set("id", id);
  return m;
}

void sendResult(const Value& id, Value result) {
  Value m = message(id);
  m.set("result", std::move(result));
  send(m);
}

void sendError(const Value& id, Value error) {
  Value m = message(id);
  m.set("error", std::move(error));
  send(m);
}

Value errorObject(int code, std::string text) {
  Value e = Value::object();
  e.set("code", code);
  e.set("message", std::move(text));
  return e;
}

// ---- Timers: delayed answers without blocking the reader ------------------------------------

class Timers {
 public:
  Timers() : thread_([this] { run(); }) { thread_.detach(); }

  void after(std::chrono::milliseconds delay, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{Clock::now() + delay, seq_++, std::move(fn)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point due;
    std::uint64_t seq;  // keeps equal deadlines in arrival order
    std::function<void()> fn;
    bool operator>(const Entry& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto due = queue_.top().due;
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      auto fn = std::move(const_cast<Entry&>(queue_.top()).fn);
      queue_.pop();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  std::uint64_t seq_ = 0;
  std::thread thread_;
};

Timers& timers() {
  static Timers* t = new Timers();  // never destroyed: its thread runs until we _exit
  return *t;
}

// ---- Requests --------------------------------------------------------------------------------

const Value kNull;

const Value& member(const Value& v, std::string_view key) {
  if (!v.isObject()) return kNull;
  const Value* m = v.find(key);
  return m ? *m : kNull;
}

long long numberOr(const Value& v, long long fallback) {
  return v.isNumber() ? static_cast<long long>(v.asNumber()) : fallback;
}

std::string textOr(const Value& v, std::string fallback) {
  return v.isString() ? std::string(v.asString()) : fallback;
}

Value initResult() {
  Value caps = Value::object();
  caps.set("tools", Value::object());
  Value info = Value::object();
  info.set("name", "fake-mcp-server");
  info.set("version", "0.0.1");
  Value r = Value::object();
  r.set("protocolVersion", "2024-11-05");
  r.set("capabilities", std::move(caps));
  r.set("serverInfo", std::move(info));
  return r;
}

void answerInitialize(const Value& id, const std::string& mode) {
  if (mode == "empty") return sendResult(id, Value::object());
  if (mode == "none") return send(message(id));
  if (mode == "error") return sendError(id, errorObject(-32603, "init exploded"));
  if (mode == "silent") return;
  if (mode == "numeric-id") return sendResult(Value(1), initResult());
  if (mode == "noise") {
    writeOut("fake server starting\n");
    Value params = Value::object();
    params.set("level", "info");
    params.set("data", "fake server starting");
    Value note = Value::object();
    note.set("jsonrpc", "2.0");
    note.set("method", "notifications/message");
    note.set("params", std::move(params));
    send(note);
    Value ping = message(Value(99));
    ping.set("method", "ping");
    send(ping);
    return sendResult(id, initResult());
  }
  if (mode == "described") {
    Value r = initResult();
    r.set("protocolVersion", "2025-06-18");
    Value caps = Value::object();
    caps.set("tools", Value::object());
    Value resources = Value::object();
    resources.set("subscribe", true);
    caps.set("resources", std::move(resources));
    r.set("capabilities", std::move(caps));
    Value info = Value::object();
    info.set("name", "fake-mcp-server");
    info.set("title", "Fake");
    info.set("version", "0.0.1");
    r.set("serverInfo", std::move(info));
    r.set("instructions", "Call echo first.");
    return sendResult(id, r);
  }
  if (mode.rfind("delay:", 0) == 0) {
    auto ms = std::chrono::milliseconds(std::atoll(mode.c_str() + 6));
    timers().after(ms, [id] { sendResult(id, initResult()); });
    return;
  }
  sendResult(id, initResult());
}

Value tool(const char* name, const char* description) {
  Value schema = Value::object();
  schema.set("type", "object");
  Value t = Value::object();
  t.set("name", name);
  t.set("description", description);
  t.set("inputSchema", std::move(schema));
  return t;
}

Value toolsList() {
  Value::Array tools;
  tools.push_back(tool("echo", "Answers with the arguments and the request id it received"));
  tools.push_back(tool("sleep", "Answers like echo after arguments.ms milliseconds"));
  tools.push_back(tool("never", "Never answers"));
  tools.push_back(tool("raw", "Writes arguments.text verbatim to stdout"));
  tools.push_back(tool("chunks", "Writes arguments.text in pieces"));
  tools.push_back(tool("hold", "Holds requests until arguments.count arrived, answers in reverse"));
  tools.push_back(tool("error", "Answers with a JSON-RPC error"));
  tools.push_back(tool("result", "Answers with exactly arguments.result"));
  tools.push_back(tool("notify", "Writes a notification and a request first, then answers"));
  tools.push_back(tool("stderr", "Writes arguments.text to stderr, then answers"));
  tools.push_back(tool("exit", "Exits at once with arguments.code"));
  tools.push_back(tool("stop-reading", "Stops reading stdin for good"));
  tools.push_back(tool("pause-reading", "Answers, then reads nothing for arguments.ms milliseconds"));
  tools.push_back(tool("close-output", "Closes stdout for good and goes on reading"));
  Value r = Value::object();
  r.set("tools", Value(std::move(tools)));
  return r;
}

Value echoResult(const Value& id, const Value& arguments) {
  Value r = Value::object();
  r.set("arguments", arguments);
  r.set("id", id);
  return r;
}

struct Held {
  Value id;
  Value token;
};
std::mutex holdMu;
std::vector<Held> held;

void hold(const Value& id, const Value& args) {
  std::vector<Held> release;
  {
    std::lock_guard lock(holdMu);
    held.push_back(Held{id, member(args, "token")});
    if (static_cast<long long>(held.size()) < numberOr(member(args, "count"), 1)) return;
    release.swap(held);
  }
  for (auto it = release.rbegin(); it != release.rend(); ++it) {
    Value r = Value::object();
    r.set("token", std::move(it->token));
    sendResult(it->id, std::move(r));
  }
}

void writeChunks(std::string text, long long pieces, long long delayMs) {
  // The lock is held across the pieces so no other message lands inside this one.
  std::lock_guard lock(outMu);
  if (muted) return;
  std::size_t n = pieces > 0 ? static_cast<std::size_t>(pieces) : 1;
  std::size_t step = (text.size() + n - 1) / n;
  if (step == 0) step = 1;
  for (std::size_t at = 0; at < text.size(); at += step) {
    if (at > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    writeAll(STDOUT_FILENO, std::string_view(text).substr(at, step));
  }
}

// Returns false when reading must stop for good.
bool callTool(const Value& id, const Value& params) {
  const std::string name = textOr(member(params, "name"), "");
  const Value& args = member(params, "arguments");

  if (name == "echo") {
    sendResult(id, echoResult(id, args));
  } else if (name == "sleep") {
    auto ms = std::chrono::milliseconds(numberOr(member(args, "ms"), 0));
    timers().after(ms, [id, args] { sendResult(id, echoResult(id, args)); });
  } else if (name == "never") {
  } else if (name == "raw") {
    std::lock_guard lock(outMu);
    if (muted) return true;
    writeAll(STDOUT_FILENO, textOr(member(args, "text"), ""));
    if (textOr(member(args, "then"), "nothing") == "answer") {
      Value m = message(id);
      m.set("result", echoResult(id, args));
      auto line = json::encode(m);
      if (line) writeAll(STDOUT_FILENO, *line + "\n");
    }
  } else if (name == "chunks") {
    std::thread(writeChunks, textOr(member(args, "text"), ""), numberOr(member(args, "pieces"), 1),
                numberOr(member(args, "delayMs"), 0))
        .detach();
  } else if (name == "hold") {
    hold(id, args);
  } else if (name == "error") {
    Value e = Value::object();
    if (const Value& c = member(args, "code"); !c.isNull()) e.set("code", c);
    if (const Value& m = member(args, "message"); !m.isNull()) e.set("message", m);
    sendError(id, std::move(e));
  } else if (name == "result") {
    Value m = message(id);
    const Value* r = args.isObject() ? args.find("result") : nullptr;
    bool omit = member(args, "omit").isBool() && member(args, "omit").asBool();
    if (r && !omit) m.set("result", *r);
    send(m);
  } else if (name == "notify") {
    Value note = Value::object();
    note.set("jsonrpc", "2.0");
    note.set("method", "notifications/tools/list_changed");
    send(note);
    Value req = message("srv-1");
    req.set("method", "roots/list");
    send(req);
    sendResult(id, echoResult(id, args));
  } else if (name == "stderr") {
    writeAll(STDERR_FILENO, textOr(member(args, "text"), ""));
    sendResult(id, echoResult(id, args));
  } else if (name == "exit") {
    ::_exit(static_cast<int>(numberOr(member(args, "code"), 0)));
  } else if (name == "pause-reading") {
    sendResult(id, echoResult(id, args));
    pauseMs = numberOr(member(args, "ms"), 0);
  } else if (name == "close-output") {
    std::lock_guard lock(outMu);
    muted = true;
    ::close(STDOUT_FILENO);
  } else if (name == "stop-reading") {
    std::lock_guard lock(outMu);
    muted = true;
    return false;
  } else {
    sendError(id, errorObject(-32602, "Unknown tool: " + name));
  }
  return true;
}

Value resourcesList() {
  Value a = Value::object();
  a.set("uri", "fake://a");
  a.set("name", "a");
  a.set("mimeType", "text/plain");
  Value r = Value::object();
  r.set("resources", Value(Value::Array{std::move(a)}));
  return r;
}

Value readResource(const Value& params) {
  const std::string uri = textOr(member(params, "uri"), "");
  std::string text;
  if (uri.rfind("size:", 0) == 0) {
    text.assign(static_cast<std::size_t>(std::atoll(uri.c_str() + 5)), 'x');
  } else {
    text = "content of " + uri;
  }
  Value content = Value::object();
  content.set("uri", uri);
  content.set("mimeType", "text/plain");
  content.set("text", std::move(text));
  Value r = Value::object();
  r.set("contents", Value(Value::Array{std::move(content)}));
  return r;
}

// Returns false when reading must stop for good.
bool handleLine(std::string_view line, const std::string& initMode) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->isObject()) return true;  // not for us; real servers ignore it too
  const Value& msg = *parsed;
  const std::string method = textOr(member(msg, "method"), "");
  const Value* idp = msg.find("id");
  if (method == "notifications/initialized") initialized = true;
  if (sdkStyle && method == "notifications/initialized") {
    Value note = Value::object();
    note.set("jsonrpc", "2.0");
    note.set("method", "notifications/tools/list_changed");
    send(note);
  }
  if (!idp) return true;  // a notification: never answered
  const Value id = *idp;
  const Value& params = member(msg, "params");

  if (method == "initialize") {
    answerInitialize(id, initMode);
  } else if (method == "tools/list") {
    sendResult(id, toolsList());
  } else if (method == "tools/call") {
    return callTool(id, params);
  } else if (method == "resources/list") {
    sendResult(id, resourcesList());
  } else if (method == "resources/read") {
    sendResult(id, readResource(params));
  } else if (method.rfind("notifications/", 0) == 0) {
  } else {
    sendError(id, errorObject(-32601, "Method not found"));
  }
  return true;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

int main() {
  // A service that has gone away must not kill us mid-write; the write just fails.
#ifdef _WIN32
  ::_setmode(STDIN_FILENO, _O_BINARY);
  ::_setmode(STDOUT_FILENO, _O_BINARY);
  ::_setmode(STDERR_FILENO, _O_BINARY);
#else
  ::signal(SIGPIPE, SIG_IGN);
  if (env("FAKE_MCP_IGNORE_TERM")) ::signal(SIGTERM, SIG_IGN);
#endif

  if (const char* pidFile = env("FAKE_MCP_PID_FILE")) {
    int fd = ::open(pidFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, std::to_string(::getpid()) + "\n");
      ::close(fd);
    }
  }
  const std::string initMode = env("FAKE_MCP_INIT") ? env("FAKE_MCP_INIT") : "normal";
  if (const char* style = env("FAKE_MCP_STYLE"); style && std::string_view(style) == "sdk") {
    sdkStyle = true;
    writeAll(STDERR_FILENO, "fake MCP server running on stdio\n");
  }
  if (initMode == "exit") ::_exit(3);
  if (const char* g = env("FAKE_MCP_GARBAGE")) {
    const std::string_view setting(g);
    const std::string_view where = setting.substr(0, setting.find(':'));
    garbage = where == "inline" ? Garbage::sameLine : Garbage::ownLine;
    if (where.size() < setting.size()) garbageLeft = std::atoll(g + where.size() + 1);
  }

  int record = -1;
  if (const char* path = env("FAKE_MCP_RECORD")) {
    record = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  std::string pending;
  char buf[65536];
  bool reading = true;
  while (reading) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; reading && (nl = pending.find('\n', start)) != std::string::npos;
         start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start + 1);
      if (record >= 0) writeAll(record, line);
      line.remove_suffix(1);
      reading = handleLine(line, initMode);
      if (pauseMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::exchange(pauseMs, 0)));
      }
    }
    pending.erase(0, start);
  }
  if (reading && !pending.empty() && record >= 0) writeAll(record, pending);

  if (!reading || env("FAKE_MCP_LINGER")) {
#ifdef _WIN32
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
#else
    for (;;) ::pause();
#endif
  }
  // Answers still due from timers or other threads are abandoned: the service closed our input.
  ::_exit(0);
}
