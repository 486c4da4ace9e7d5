// The cross-origin filter.
#include "mcp-http-bridge/http/cors.hpp"

#include <algorithm>
#include <memory>

#include "mcp-http-bridge/base/text.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;

namespace {

// Trims and lower-cases before comparing, so "GET " and "get" become one "get"; the order of first
// appearance is kept.
std::vector<std::string> normalised(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string v = asciiLower(trimSpace(item));
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back(',');
    out.append(item);
  }
  return out;
}

// "http://" + host or "https://" + host, byte for byte.
bool namesOwnHost(std::string_view origin, std::string_view host) noexcept {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) && origin.ends_with(host)) {
      return true;
    }
  }
  return false;
}

// Returning without abort() lets the remaining stages run, so this stage needs no next(). A
// request without Origin, or from the service's own host, passes with no cross-origin fields
// added.
asio::awaitable<void> filter(const CORSFields& fields, Context& ctx) {
  const std::string_view origin = ctx.header("Origin");
  if (origin.empty() || namesOwnHost(origin, ctx.host())) co_return;
  // The received origin is compared as it came: a different case, a trailing "/" or an
  // explicit default port is another origin.
  if (std::find(fields.allowedOrigins.begin(), fields.allowedOrigins.end(), origin) == fields.allowedOrigins.end()) {
    co_await ctx.abort(403);
    co_return;
  }
  // Any OPTIONS request from a listed foreign origin is taken as a preflight and ends here, before
  // later stages such as the token check; a preflight carries no Authorization value.
  if (ctx.method() == "OPTIONS") {
    ctx.responseHeaders().copyFrom(fields.preflight);
    ctx.setHeader("Access-Control-Allow-Origin", std::string(origin));
    co_await ctx.abort(fields.preflightStatus);
    co_return;
  }
  // Set before the later stages run, so whatever they answer, errors included, carries these
  // fields and the page can read it.
  ctx.responseHeaders().copyFrom(fields.normal);
  ctx.setHeader("Access-Control-Allow-Origin", std::string(origin));
}

}  // namespace

CORSPolicy servicePolicy(std::string_view uiServiceHost) {
  CORSPolicy p;
  // The console (web/src/api.ts) and docs/http-api.md list the fixed origins too; a test in
  // tests/http/cors_test.cpp holds those copies equal to this one.
  p.allowOrigins = {"http://localhost:5173", "http://localhost:5177", "http://localhost:5178",
                    "http://localhost:7777", "http://localhost:7779", "http://localhost:7780",
                    "http://localhost:9173", "http://localhost:3000", "http://localhost",
                    "http://" + std::string(uiServiceHost), "http://" + std::string(uiServiceHost) + ":80"};
  p.allowMethods = {"GET", "POST", "OPTIONS"};
  p.allowHeaders = {"Origin", "Content-Type", "Accept", "X-Request-ID"};
  p.allowCredentials = true;
  p.maxAge = std::chrono::hours(12);
  p.preflightStatus = 204;
  return p;
}

// Does the per-policy work once, leaving the filter only a lookup and a copy. The allowed origin
// is missing from both field sets because it differs by request.
CORSFields deriveCORSFields(const CORSPolicy& policy) {
  CORSFields f;
  f.allowedOrigins = normalised(policy.allowOrigins);
  f.preflightStatus = policy.preflightStatus;

  if (policy.allowCredentials) f.normal.set("Access-Control-Allow-Credentials", "true");
  // The answer names the caller's origin, so a cache must not reuse it for another origin.
  f.normal.add("Vary", "Origin");

  if (policy.allowCredentials) f.preflight.set("Access-Control-Allow-Credentials", "true");
  std::vector<std::string> methods = normalised(policy.allowMethods);
  // Method names are case-sensitive, so the lower case used to find duplicates is undone here.
  for (auto& m : methods) m = asciiUpper(m);
  if (!methods.empty()) f.preflight.set("Access-Control-Allow-Methods", joined(methods));
  std::vector<std::string> headers = normalised(policy.allowHeaders);
  for (auto& h : headers) h = canonicalHeaderKey(h);
  if (!headers.empty()) f.preflight.set("Access-Control-Allow-Headers", joined(headers));
  // A zero or negative age leaves the field out, and the browser's own default applies.
  if (policy.maxAge.count() > 0) f.preflight.set("Access-Control-Max-Age", std::to_string(policy.maxAge.count()));
  f.preflight.add("Vary", "Origin");
  f.preflight.add("Vary", "Access-Control-Request-Method");
  f.preflight.add("Vary", "Access-Control-Request-Headers");
  return f;
}

// Copies of the handler share one immutable field set. The closure owns it, and filter() holds a
// reference into it across suspensions, so the chain must outlive its running requests.
Handler newCORSFilter(const CORSPolicy& policy) {
  auto fields = std::make_shared<const CORSFields>(deriveCORSFields(policy));
  return [fields](Context& ctx) { return filter(*fields, ctx); };
}

}  // namespace mcpbridge::http
