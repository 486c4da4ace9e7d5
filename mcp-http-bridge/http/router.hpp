// The router: exact matching of method and percent-decoded path, trailing-slash redirects and
// the not-found answer, with one chain of middleware stages in front of every route.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mcp-http-bridge/http/context.hpp"
#include "mcp-http-bridge/http/http_metrics.hpp"

namespace mcpbridge::http {

class Router {
 public:
  // Appends a stage to the chain. Stages run in the order added, in front of every route
  // handler and on the not-found path; add them all before the first route.
  void use(Handler stage);
  // Registers a handler for exactly this method and path, its requests counted under `label`.
  void handle(Route label, std::string method, std::string path, Handler handler);

  struct Match {
    enum class Kind {
      Route,     // `path` is the route's path: run its chain
      Redirect,  // the path is a route of the same method plus one "/": `path` is that route's
      NotFound,  // anything else, the wrong method included
    };
    Kind kind;
    std::string_view path;
    Route label = Route::Other;  // the matched route's (Route only)
  };
  // Routing without I/O. The query takes no part.
  Match match(std::string_view method, std::string_view path) const;

  // Serves one request: runs the matched route's chain, answers a trailing-slash redirect
  // (without the chain), or runs the chain with the status preset to 404 and answers
  // "404 page not found" unless a stage answered first.
  boost::asio::awaitable<void> serve(Context& ctx) const;

  // The routes as registered, in that order.
  struct Registered {
    std::string_view method;
    std::string_view path;
    Route label;
  };
  std::vector<Registered> routes() const;

 private:
  struct Entry {
    Route label;
    std::string method;
    std::string path;
    std::vector<Handler> chain;  // the stages, then the handler
  };
  const Entry* find(std::string_view method, std::string_view path) const;

  std::vector<Handler> stages_;
  std::vector<Entry> routes_;
  std::vector<Handler> notFoundChain_;
};

// The Location of a trailing-slash redirect: the route's path cleaned, behind the
// X-Forwarded-Prefix value when there is one, then "?" and the raw query when it is not empty.
// The prefix is cleaned as a path, reduced to ASCII letters, digits, "-" and "/", its runs of
// "/" cut to one, and given a leading "/" when it has none, so the target stays on this site.
std::string redirectLocation(std::string_view routePath, std::string_view rawQuery,
                             std::string_view forwardedPrefix);

// The short HTML body of a GET redirect.
std::string redirectBody(std::string_view location);

}  // namespace mcpbridge::http
