// Helpers for the HTTP front end's tests: running a coroutine to its end, serving one request
// through a router without a socket, and reading an answer's bytes back.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/verb.hpp>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp-http-bridge/http/context.hpp"
#include "mcp-http-bridge/http/request_head.hpp"
#include "mcp-http-bridge/http/router.hpp"
#include "mcp-http-bridge/http/server.hpp"

namespace mcpbridge::http::httptest {

namespace asio = boost::asio;

// Runs the coroutine on a private io_context and returns what it returns; rethrows its fault.
template <class T>
T runAwaitable(asio::awaitable<T> task) {
  asio::io_context ioc;
  std::exception_ptr fault;
  std::optional<T> value;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T v) {
    fault = e;
    if (!e) value.emplace(std::move(v));
  });
  ioc.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*value);
}

inline void runAwaitable(asio::awaitable<void> task) {
  asio::io_context ioc;
  std::exception_ptr fault;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { fault = e; });
  ioc.run();
  if (fault) std::rethrow_exception(fault);
}

// One answer read back from its bytes. The Date field is dropped, since it changes.
struct Answer {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields) {
      if (n == name) out.push_back(v);
    }
    return out;
  }
  std::string field(std::string_view name) const {
    auto v = values(name);
    return v.empty() ? std::string() : v.front();
  }
  // "Name: value" lines in the order sent, for exact comparisons.
  std::vector<std::string> fieldLines() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : fields) out.push_back(n + ": " + v);
    return out;
  }
};

// Splits one answer (head and body as written) into its parts.
inline Answer parseAnswer(std::string_view bytes) {
  Answer a;
  const auto headEnd = bytes.find("\r\n\r\n");
  std::string_view head = bytes.substr(0, headEnd);
  a.body = headEnd == std::string_view::npos ? std::string() : std::string(bytes.substr(headEnd + 4));
  auto nextLine = [&head]() {
    const auto end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
    return line;
  };
  a.statusLine = nextLine();
  if (a.statusLine.size() >= 12) a.status = std::stoi(a.statusLine.substr(9, 3));
  while (!head.empty()) {
    std::string_view line = nextLine();
    const auto colon = line.find(": ");
    std::string name(line.substr(0, colon));
    if (name == "Date") continue;
    a.fields.emplace_back(std::move(name), std::string(line.substr(colon + 2)));
  }
  return a;
}

inline Request makeRequest(std::string_view method, std::string_view target,
                           std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {},
                           std::string body = {}, unsigned version = 11) {
  Request r;
  r.method_string(method);
  r.target(target);
  r.version(version);
  bool hasHost = false;
  for (const auto& [name, value] : fields) {
    r.insert(name, value);
    hasHost = hasHost || canonicalHeaderKey(name) == "Host";
  }
  if (!hasHost) r.insert("Host", "bridge.test:8095");
  r.body() = std::move(body);
  return r;
}

// What serving one request without a socket left behind.
struct Served {
  std::vector<std::string> writes;  // each answer's bytes, head and body
  int status = 0;                   // the context's final status
  std::vector<RecordedError> errors;

  Answer answer() const { return writes.empty() ? Answer{} : parseAnswer(writes.front()); }
};

// Serves the request through the router as the connection would, with the peer given, and
// with every write succeeding unless `writeError` is set.
inline Served serveOffline(const Router& router, const Request& request, std::string peer = "192.0.2.7:40000",
                           boost::system::error_code writeError = {}) {
  Served served;
  const WriteAnswer write = [&served, writeError](std::string_view head, std::string_view body)
      -> asio::awaitable<boost::system::error_code> {
    served.writes.push_back(std::string(head).append(body));
    co_return writeError;
  };
  auto info = describeRequest(request, std::move(peer), "198.51.100.1:8095");
  EXPECT_TRUE(info.has_value()) << "request refused";
  if (!info) return served;
  Context ctx(request, std::move(*info), write);
  runAwaitable([](const Router& r, Context& c) -> asio::awaitable<void> {
    co_await r.serve(c);
    co_await c.finish();
  }(router, ctx));
  served.status = ctx.status();
  served.errors = ctx.errors();
  return served;
}

// Collects whole records from a log sink, safely across threads.
class CapturedLog {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view record) {
      std::lock_guard lock(mu_);
      records_.emplace_back(record);
    };
  }
  std::vector<std::string> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace mcpbridge::http::httptest
