// Stop requests on Windows: Ctrl+C, Ctrl+Break and the console's close event, through a console
// control handler. Windows runs the handler on a thread of its own; the first request is posted to
// the service's executor. Returning from the handler for a close event ends the process, so that
// one waits until the service has finished (Windows ends the process about 5 s after the event
// in any case).
#include "mcp-http-bridge/platform/stop_requests.hpp"

#include <windows.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <utility>

namespace mcpbridge::platform {

struct StopRequests::State {
  boost::asio::any_io_executor executor;
  std::function<void()> onFirst;
  std::function<void()> onAgain;
  std::atomic<bool> seen{false};
  HANDLE done = nullptr;  // manual-reset event, set by finished()
};

namespace {

std::atomic<StopRequests::State*> current{nullptr};

BOOL WINAPI onControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  StopRequests::State* state = current.load();
  if (state == nullptr) return FALSE;
  if (state->seen.exchange(true)) {
    state->onAgain();
    return FALSE;  // the next handler, the default one, ends the process
  }
  boost::asio::post(state->executor, state->onFirst);
  if (type == CTRL_CLOSE_EVENT) {
    ::WaitForSingleObject(state->done, INFINITE);
  }
  return TRUE;
}

}  // namespace

StopRequests::StopRequests(const boost::asio::any_io_executor& executor, std::function<void()> onFirst,
                           std::function<void()> onAgain)
    : state_(new State{executor, std::move(onFirst), std::move(onAgain)}) {
  state_->done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  current.store(state_.get());
  ::SetConsoleCtrlHandler(onControl, TRUE);
}

StopRequests::~StopRequests() {
  ::SetConsoleCtrlHandler(onControl, FALSE);
  current.store(nullptr);
  if (state_->done != nullptr) {
    ::SetEvent(state_->done);
    ::CloseHandle(state_->done);
  }
}

void StopRequests::finished() {
  if (state_->done != nullptr) ::SetEvent(state_->done);
}

}  // namespace mcpbridge::platform
