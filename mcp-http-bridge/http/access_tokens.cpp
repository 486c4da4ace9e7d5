// Access tokens and the stage that asks for one.
#include "mcp-http-bridge/http/access_tokens.hpp"

#include "mcp-http-bridge/base/text.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;

namespace {

// Zero when the texts are equal; the whole of `token` is read whatever `candidate` holds (which
// is not empty), so the time depends on the token's length only.
unsigned difference(std::string_view token, std::string_view candidate) noexcept {
  unsigned diff = token.size() == candidate.size() ? 0U : 1U;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(token[i]) ^ static_cast<unsigned char>(candidate[i % candidate.size()]);
  }
  return diff;
}

asio::awaitable<void> checkToken(const AccessTokens& tokens, Context& ctx) {
  if (ctx.method() == "GET" && ctx.path() == "/health") co_return;
  if (tokens.accepts(bearerToken(ctx.header("Authorization")))) co_return;
  ctx.setHeader("WWW-Authenticate", std::string(kBearerChallenge));
  co_await ctx.abort(401, "application/json; charset=utf-8", kUnauthorizedBody);
}

}  // namespace

AccessTokens AccessTokens::fromText(std::string_view text) {
  AccessTokens tokens;
  // A byte-order mark, which some Windows editors put at the start, is no part of the first token.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view token = trimSpace(text.substr(0, end));
    if (!token.empty()) tokens.tokens_.emplace_back(token);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return tokens;
}

bool AccessTokens::accepts(std::string_view candidate) const noexcept {
  if (candidate.empty()) return false;
  unsigned matched = 0;
  // No early exit: which token matched, if any, takes no part in the time either.
  for (const std::string& token : tokens_) matched |= difference(token, candidate) == 0 ? 1U : 0U;
  return matched != 0;
}

std::string_view bearerToken(std::string_view authorization) noexcept {
  constexpr std::string_view kScheme = "Bearer";
  if (authorization.size() <= kScheme.size() || !equalsIgnoringCase(authorization.substr(0, kScheme.size()), kScheme)) {
    return {};
  }
  const std::string_view rest = authorization.substr(kScheme.size());
  if (rest.front() != ' ') return {};
  return trimSpace(rest, " ");
}

Handler newTokenCheck(std::shared_ptr<const AccessTokens> tokens) {
  return [tokens](Context& ctx) { return checkToken(*tokens, ctx); };
}

}  // namespace mcpbridge::http
