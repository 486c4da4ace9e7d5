// Socket options on Windows.
#include "mcp-http-bridge/platform/socket.hpp"

#include <boost/asio/detail/socket_option.hpp>

namespace mcpbridge::platform {

void setListenAddressOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  // On Windows SO_REUSEADDR would let a second socket take a port already in use; a taken port
  // must fail the listen instead.
  acceptor.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
}

}  // namespace mcpbridge::platform
