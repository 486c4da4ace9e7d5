// Stop requests from outside the process: SIGTERM and SIGINT on POSIX; Ctrl+C, Ctrl+Break and the
// console's close event on Windows. Only a service that drains watches for them: without this
// object such a request ends the process by the platform's default, and nothing of the service
// runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace mcpbridge::platform {

class StopRequests {
 public:
  // Starts watching. `onFirst` runs on `executor` at the first request. At any later one,
  // `onAgain` runs and then the request's default action ends the process, as if nothing had
  // watched: on POSIX on `executor`, with the default disposition restored and the signal raised
  // again; on Windows on the console's control thread (so `onAgain` must be safe on any
  // thread), and the default handler ends the process.
  StopRequests(const boost::asio::any_io_executor& executor, std::function<void()> onFirst,
               std::function<void()> onAgain);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // The service is about to exit of its own accord. Windows: a close event, which ends the
  // process as soon as its handler returns (and about 5 s after it came in any case), is held
  // until this call, so the service finishes what it can in that time. POSIX: nothing.
  void finished();

  // The platform's part (posix/ and windows/stop_requests.cpp); public so that a console
  // control handler outside the class can reach it.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace mcpbridge::platform
