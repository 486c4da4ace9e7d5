// Access tokens: the bearer tokens a request must show when the service has any
// (BRIDGE_TOKEN_FILE, or the systemd credential "token"), and the stage of the chain that asks for
// one. Without tokens the stage is not in the chain at all.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mcp-http-bridge/http/context.hpp"

namespace mcpbridge::http {

class AccessTokens {
 public:
  // The tokens of a token file: one a line. White space around a line (the CR of a CRLF line
  // end included) is no part of its token, and a line that holds nothing else holds none; nor is
  // a UTF-8 byte-order mark at the start. There is no comment syntax: every other line is a token.
  static AccessTokens fromText(std::string_view text);

  bool empty() const noexcept { return tokens_.empty(); }
  std::size_t size() const noexcept { return tokens_.size(); }

  // Whether `candidate` is one of the tokens. Each token is compared whole against it, every
  // time, so the time taken depends on the tokens' number and lengths and on nothing the
  // candidate's bytes say: a wrong guess does not tell how far it was right.
  bool accepts(std::string_view candidate) const noexcept;

 private:
  std::vector<std::string> tokens_;
};

// The token of an Authorization value "Bearer <token>" (the scheme in any case, then one or more
// spaces); "" for any other value.
std::string_view bearerToken(std::string_view authorization) noexcept;

// The 401 answer's body and challenge.
inline constexpr std::string_view kUnauthorizedBody = R"({"error":"missing or invalid access token"})";
inline constexpr std::string_view kBearerChallenge = R"(Bearer realm="mcp-http-bridge")";

// The stage, after the cross-origin filter (so a refused origin still gets 403 and a preflight
// it answers needs no token): GET /health passes; every other request, routed or not, passes
// only with "Authorization: Bearer <token>" of one of the tokens, and otherwise gets 401 with
// kUnauthorizedBody and "WWW-Authenticate: <kBearerChallenge>", and the chain stops there.
Handler newTokenCheck(std::shared_ptr<const AccessTokens> tokens);

}  // namespace mcpbridge::http
