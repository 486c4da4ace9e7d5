// Stop requests on POSIX: SIGTERM and SIGINT through an Asio signal set, so the handlers run on
// an I/O thread and not in a signal handler.
#include "mcp-http-bridge/platform/stop_requests.hpp"

#include <signal.h>

#include <boost/asio/signal_set.hpp>
#include <utility>

namespace mcpbridge::platform {

struct StopRequests::State {
  boost::asio::signal_set signals;
  std::function<void()> onFirst;
  std::function<void()> onAgain;
  bool seen = false;

  void wait() {
    signals.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;  // the set is going away
      if (!seen) {
        seen = true;
        onFirst();
        wait();
        return;
      }
      onAgain();
      // Removing the last set that watches a signal gives it back its default disposition.
      boost::system::error_code ignored;
      signals.clear(ignored);
      ::raise(sig);
    });
  }
};

StopRequests::StopRequests(const boost::asio::any_io_executor& executor, std::function<void()> onFirst,
                           std::function<void()> onAgain)
    : state_(new State{boost::asio::signal_set(executor, SIGTERM, SIGINT), std::move(onFirst), std::move(onAgain)}) {
  state_->wait();
}

StopRequests::~StopRequests() = default;

void StopRequests::finished() {}

}  // namespace mcpbridge::platform
