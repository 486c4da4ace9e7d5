// Socket options on POSIX.
#include "mcp-http-bridge/platform/socket.hpp"

namespace mcpbridge::platform {

void setListenAddressOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // SO_REUSEADDR on POSIX still refuses a port another socket listens on.
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

}  // namespace mcpbridge::platform
