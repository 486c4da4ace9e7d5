// The router: route matching, trailing-slash redirects and the not-found answer.
#include "mcp-http-bridge/http/router.hpp"

#include <utility>

#include "mcp-http-bridge/http/query.hpp"

namespace mcpbridge::http {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> notFound(Context& ctx) {
  co_await ctx.answer(404, "text/plain", "404 page not found");
}

// Covers both quote characters as well as the markup ones, so the result can stand inside a quoted
// attribute value; other bytes, UTF-8 sequences included, pass through unchanged.
void appendEscapedHTML(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

// Order matters: handle() copies the stages present at that moment, so a stage added later does
// not reach routes already registered. The not-found chain is rebuilt on each call and so runs
// every stage.
void Router::use(Handler stage) {
  stages_.push_back(std::move(stage));
  notFoundChain_ = stages_;
  notFoundChain_.emplace_back(notFound);
}

void Router::handle(Route label, std::string method, std::string path, Handler handler) {
  Entry route{label, std::move(method), std::move(path), stages_};
  route.chain.push_back(std::move(handler));
  routes_.push_back(std::move(route));
}

const Router::Entry* Router::find(std::string_view method, std::string_view path) const {
  // A linear scan in registration order: of two entries with the same method and path, the first
  // wins.
  for (const auto& r : routes_) {
    if (r.method == method && r.path == path) return &r;
  }
  return nullptr;
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  if (const Entry* r = find(method, path)) return {Match::Kind::Route, r->path, r->label};
  // The size check keeps "/" from being cut to an empty path. Just one slash is removed: "/a/" can
  // redirect to "/a", while "/a//" is looked up as "/a/".
  if (path.size() > 1 && path.back() == '/') {
    if (const Entry* r = find(method, path.substr(0, path.size() - 1))) return {Match::Kind::Redirect, r->path};
  }
  return {Match::Kind::NotFound, {}};
}

std::vector<Router::Registered> Router::routes() const {
  std::vector<Registered> out;
  for (const auto& r : routes_) out.push_back({r.method, r.path, r.label});
  return out;
}

namespace {

// Answers a trailing-slash redirect to `routePath`.
asio::awaitable<void> redirect(Context& ctx, std::string routePath) {
  std::string location = redirectLocation(routePath, ctx.rawQuery(), ctx.header("X-Forwarded-Prefix"));
  if (ctx.method() == "GET") {
    // Built before the move below, which empties location.
    const std::string body = redirectBody(location);
    ctx.setHeader("Location", std::move(location));
    co_await ctx.answer(301, "text/html; charset=utf-8", body);
  } else {
    ctx.setHeader("Location", std::move(location));
    // Unlike 301, 307 obliges the client to repeat the same method and body.
    co_await ctx.answer(307, {}, {});
  }
}

}  // namespace

// Hands back the chain's task rather than awaiting it (docs/architecture.md, "What a waiting call
// holds").
asio::awaitable<void> Router::serve(Context& ctx) const {
  const Match m = match(ctx.method(), ctx.path());
  switch (m.kind) {
    case Match::Kind::Route: {
      // Not null: match() found this path under the same method.
      const Entry* route = find(ctx.method(), m.path);
      ctx.setChain(route->chain);
      ctx.setRoute(route->label);
      break;
    }
    case Match::Kind::Redirect:
      // Returns without setting a chain, so the stages added by use() are not run through
      // ctx.next() here.
      return redirect(ctx, std::string(m.path));
    case Match::Kind::NotFound:
      ctx.setStatus(404);
      ctx.setChain(notFoundChain_);
      break;
  }
  return ctx.next();
}

std::string redirectLocation(std::string_view routePath, std::string_view rawQuery,
                             std::string_view forwardedPrefix) {
  std::string location;
  // A missing or empty prefix cleans to "." and adds nothing.
  if (std::string prefix = cleanPath(forwardedPrefix); prefix != ".") {
    // Only characters that cannot leave the path: no scheme, no host, no escapes.
    location.push_back('/');
    for (char c : prefix) {
      const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '/';
      // Unsafe characters are dropped, not refused: "/api.v1" gives "/apiv1". Dropping can bring
      // two slashes together, as in "/a/%/b", so the second is skipped and the result is "/a/b".
      if (!safe || (c == '/' && location.back() == '/')) continue;
      location.push_back(c);
    }
    // A prefix of "/" shrinks to nothing here; otherwise the location would start with "//", which
    // clients read as a host.
    if (location.back() == '/') location.pop_back();
  }
  location.append(cleanPath(routePath));
  if (!rawQuery.empty()) location.append("?").append(rawQuery);
  return location;
}

std::string redirectBody(std::string_view location) {
  std::string body = "<a href=\"";
  // A query's "&" becomes "&amp;" in the link, while the Location header keeps it plain.
  appendEscapedHTML(body, location);
  body.append("\">Moved Permanently</a>\n");
  return body;
}

}  // namespace mcpbridge::http
