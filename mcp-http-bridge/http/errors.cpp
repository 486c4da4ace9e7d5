// Error texts for failed network operations.
#include "mcp-http-bridge/http/errors.hpp"

#include "mcp-http-bridge/base/text.hpp"

namespace mcpbridge::http {

std::string reasonText(const boost::system::error_code& ec) {
  // The text follows a colon inside a longer message, hence the lower-case beginning.
  return lowerSentenceStart(ec.message());
}

std::string networkErrorText(std::string_view op, std::string_view address, std::string_view call,
                             std::string_view reason) {
  std::string text;
  // The fixed pieces take at most 9 characters (" tcp " and two ": "), so 10 covers them and the
  // text is built without growing.
  text.reserve(op.size() + address.size() + call.size() + reason.size() + 10);
  text.append(op).append(" tcp ").append(address).append(": ");
  if (!call.empty()) text.append(call).append(": ");
  text.append(reason);
  return text;
}

std::string networkErrorText(std::string_view op, std::string_view address, std::string_view call,
                             const boost::system::error_code& ec) {
  // Turns the code into text and leaves the layout to the overload above.
  return networkErrorText(op, address, call, reasonText(ec));
}

}  // namespace mcpbridge::http
