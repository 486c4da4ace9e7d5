// The cross-origin filter: the third stage of the chain. Requests with an allowed Origin get
// the cross-origin fields (a preflight gets its own 204 answer), other origins are refused with
// 403, and requests without an Origin, or from the service's own host, pass untouched.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "mcp-http-bridge/http/context.hpp"

namespace mcpbridge::http {

struct CORSPolicy {
  std::vector<std::string> allowOrigins;
  std::vector<std::string> allowMethods;
  std::vector<std::string> allowHeaders;
  bool allowCredentials = false;
  std::chrono::seconds maxAge{0};  // left out of the preflight answer when not positive
  int preflightStatus = 204;
};

// The service's fixed policy: the local front-end origins and the UI service's host (plain and
// with ":80"); GET, POST, OPTIONS; Origin, Content-Type, Accept, X-Request-ID; credentials; a
// preflight answer cached for 12 hours.
CORSPolicy servicePolicy(std::string_view uiServiceHost);

// The values derived from a policy once, when the filter is built.
struct CORSFields {
  std::vector<std::string> allowedOrigins;  // trimmed, lower case, no repeats
  HeaderFields normal;     // Access-Control-Allow-Credentials, Vary: Origin
  HeaderFields preflight;  // the above plus methods, headers, max age and three Vary lines
  int preflightStatus = 204;
};
CORSFields deriveCORSFields(const CORSPolicy& policy);

Handler newCORSFilter(const CORSPolicy& policy);

}  // namespace mcpbridge::http
