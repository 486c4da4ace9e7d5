// An HTTP client for the end-to-end tests, over 127.0.0.1: whole requests through Beast, bytes as
// they are through rawExchange and RawConnection, and a record of every answer read:
//
//   MHB_E2E_EXCHANGES        a file to which every answer the service gives the HTTP helpers
//                            below is appended as one JSON line (see recordExchange); the API
//                            contract test (tests/openapi) checks each against docs/openapi.yaml
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcpbridge::e2e {

using namespace std::chrono_literals;
// Header fields, name and value, in the order they are sent.
using Env = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first header of that name (case-insensitive), or "" when there is none.
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

// Appends one exchange to the file MHB_E2E_EXCHANGES names, when it names one, as a JSON line:
//   {"test":"Suite.Name","request":{"method":...,"target":...,"origin":...},
//    "response":{"status":200,"headers":[["Content-Type","..."],...],"body":"..."}}
// with "bodyBase64" in place of "body" when the body is not UTF-8. Safe from any thread and any
// process (one append per line). http() records every answer it reads; rawExchange and
// RawConnection record the first whole answer to the first request line they sent.
void recordExchange(std::string_view method, std::string_view target, std::string_view origin,
                    const HttpResponse& response);

// One HTTP/1.1 request over a fresh 127.0.0.1 connection. Adds "Host: 127.0.0.1:<port>" unless
// headers name a Host, and Content-Length for a body unless headers name Content-Length or
// Transfer-Encoding; adds nothing else. Throws std::runtime_error on a connection or protocol
// failure, or when the answer does not arrive within timeout.
HttpResponse http(std::uint16_t port, std::string method, std::string target, Env headers = {},
                  std::string body = {}, std::chrono::milliseconds timeout = 30s);

// Sends bytes as they are and returns everything read until the server closes the connection
// or the timeout passes (whichever comes first). Throws only when it cannot connect or send.
// A JSON text literal for s.
std::string jsonText(std::string_view s);
// The body of a tool call; argumentsJSON is inserted as it is.
std::string toolBody(std::string_view name, std::string_view argumentsJSON);

std::string rawExchange(std::uint16_t port, std::string bytes,
                        std::chrono::milliseconds timeout = 10s);

// A TCP connection to 127.0.0.1 that sends bytes as they are and reads what comes back, for
// requests no HTTP client would send and for clients that stall or leave. Never throws after
// connecting; a peer that closes or resets the connection ends sending and reading.
class RawConnection {
 public:
  struct Received {
    std::string bytes;
    bool closed = false;  // the peer closed or reset the connection
  };

  // Connects at once; throws std::runtime_error when it cannot. A receiveBuffer above 0 sets
  // SO_RCVBUF before connecting: a small one makes the peer's writes stall soon.
  explicit RawConnection(std::uint16_t port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends what the peer takes before the timeout passes and returns how many bytes that was.
  // Reads nothing.
  std::size_t send(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  // Reads until the peer closes the connection or the timeout passes.
  Received receive(std::chrono::milliseconds timeout);
  // Sends and reads at the same time until the peer closes the connection or the timeout
  // passes; bytes the peer never took are dropped.
  Received exchange(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  void close();

 private:
  Received exchangeBytes(std::string_view bytes, std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::string firstRequest_;  // the start of what was sent first, for recordExchange
  bool recorded_ = false;
};

}  // namespace mcpbridge::e2e
