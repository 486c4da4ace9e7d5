// Ports on 127.0.0.1 for the end-to-end tests: one that is free, one that is taken, and whether
// a port accepts connections.
#pragma once

#include <cstdint>

namespace mcpbridge::e2e {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0, read back, closed).
std::uint16_t freePort();

// A listening socket on 127.0.0.1 held for the object's life, so the port is taken.
class OccupiedPort {
 public:
  OccupiedPort();
  ~OccupiedPort();
  OccupiedPort(const OccupiedPort&) = delete;
  OccupiedPort& operator=(const OccupiedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Whether a connection to the port on 127.0.0.1 is accepted.
bool canConnect(std::uint16_t port);

}  // namespace mcpbridge::e2e
