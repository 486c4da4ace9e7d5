// Ports on 127.0.0.1 for the end-to-end tests.
#include "e2e/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mcpbridge::e2e {
namespace {

// Opens and probes TCP sockets on the loopback address. Both freePort and OccupiedPort bind to
// port 0, so the kernel picks an unused port, and then read the number back. freePort closes its
// socket at once, while OccupiedPort keeps it listening until destruction.
int openLoopbackSocket(std::uint16_t port, bool doListen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (doListen && ::listen(fd, 16) != 0)) {
    // close may change errno, so the bind or listen error is saved first.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind/listen 127.0.0.1");
  }
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }
  return ntohs(addr.sin_port);
}

}  // namespace

bool canConnect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t freePort() {
  int fd = openLoopbackSocket(0, false);
  std::uint16_t port = boundPort(fd);
  ::close(fd);
  return port;
}

// fd_ is declared before port_ and so initialized first; swapping the members would make boundPort
// read an unset descriptor.
OccupiedPort::OccupiedPort() : fd_(openLoopbackSocket(0, true)), port_(boundPort(fd_)) {}
OccupiedPort::~OccupiedPort() { ::close(fd_); }

}  // namespace mcpbridge::e2e
