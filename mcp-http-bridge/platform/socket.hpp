// Socket options whose meaning differs between platforms.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace mcpbridge::platform {

// Readies an open listening socket for bind: a port left in TIME_WAIT by an earlier run can be
// bound again, and a port another socket listens on cannot.
void setListenAddressOptions(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

}  // namespace mcpbridge::platform
