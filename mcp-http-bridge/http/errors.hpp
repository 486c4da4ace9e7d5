// Error texts for failed network operations, in the service's one style:
// "listen tcp :8095: bind: address already in use".
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace mcpbridge::http {

// The system's description of the error, beginning in lower case ("broken pipe").
std::string reasonText(const boost::system::error_code& ec);

// op + " tcp " + address + ": " + call + ": " + reason; the call part is left out when empty.
std::string networkErrorText(std::string_view op, std::string_view address, std::string_view call,
                             const boost::system::error_code& ec);
std::string networkErrorText(std::string_view op, std::string_view address, std::string_view call,
                             std::string_view reason);

}  // namespace mcpbridge::http
