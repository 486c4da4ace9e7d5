// The process-wide logger. Every request logs several records, so the record is built without
// locale or iostreams, the local-time stamp is computed once per second per thread, and no lock is
// ever held across a write.
#include "mcp-http-bridge/log/logger.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/base/utf8.hpp"
#include "mcp-http-bridge/platform/local_time.hpp"
#include "mcp-http-bridge/platform/stdio.hpp"

namespace mcpbridge {
namespace {

constexpr std::size_t kStampSize = 20;  // "YYYY/MM/DD HH:MM:SS "

void putDigits(char* p, int v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

void appendStamp(std::string& out, std::chrono::system_clock::time_point t) {
  const platform::LocalTime lt = platform::localTime(t);
  if (lt.year < 0 || lt.year > 9999) {
    // Outside four digits: plain decimal rather than a wrong, truncated year.
    out.append(std::to_string(lt.year));
    char rest[kStampSize - 4];
    rest[0] = '/';
    putDigits(rest + 1, lt.month, 2);
    rest[3] = '/';
    putDigits(rest + 4, lt.day, 2);
    rest[6] = ' ';
    putDigits(rest + 7, lt.hour, 2);
    rest[9] = ':';
    putDigits(rest + 10, lt.minute, 2);
    rest[12] = ':';
    putDigits(rest + 13, lt.second, 2);
    rest[15] = ' ';
    out.append(rest, sizeof rest);
    return;
  }
  char s[kStampSize];
  putDigits(s, lt.year, 4);
  s[4] = '/';
  putDigits(s + 5, lt.month, 2);
  s[7] = '/';
  putDigits(s + 8, lt.day, 2);
  s[10] = ' ';
  putDigits(s + 11, lt.hour, 2);
  s[13] = ':';
  putDigits(s + 14, lt.minute, 2);
  s[16] = ':';
  putDigits(s + 17, lt.second, 2);
  s[19] = ' ';
  out.append(s, kStampSize);
}

void appendMessage(std::string& out, std::string_view message) {
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
}

bool mayStartControl(unsigned char b) noexcept { return b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xE2; }

// The first position from i on whose byte may start a control, or text.size(). Log records carry
// whole results (kilobytes of text with no control in them), so 16 bytes are looked at at a time.
std::size_t nextCandidate(std::string_view text, std::size_t i) noexcept {
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i c1Lead = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i e2Lead = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, below), below), _mm_cmpeq_epi8(v, del)),
        _mm_or_si128(_mm_cmpeq_epi8(v, c1Lead), _mm_cmpeq_epi8(v, e2Lead)));
    if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < text.size(); ++i) {
    if (mayStartControl(static_cast<unsigned char>(text[i]))) return i;
  }
  return text.size();
}

// The length of the terminal control that starts text[i] (its code point in c), or 0.
std::size_t controlAt(std::string_view text, std::size_t i, char32_t& c) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x20) {
    if (b0 == '\t' || b0 == '\n') return 0;
    c = b0;
    return 1;
  }
  if (b0 == 0x7F) {
    c = b0;
    return 1;
  }
  c = 0;
  const std::size_t len = decodeUtf8(text.substr(i), c);
  const bool c1 = c >= 0x80 && c <= 0x9F;
  const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  return len > 1 && (c1 || bidi) ? len : 0;
}

void appendEscaped(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\a': out.append("\\a"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    case '\v': out.append("\\v"); return;
    default: break;
  }
  if (c < 0x80) {
    const char esc[] = {'\\', 'x', kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
    out.append(esc, sizeof esc);
    return;
  }
  const char esc[] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

// Records reach their stream (standard error for diagnostics, standard output for the access log)
// through one writer at a time. A thread that logs while another is writing hands its record over
// and goes on; the writer then writes everything handed over, in the order it came, in as few writes
// as it can. The lock only ever covers moving bytes between buffers, never a system call. Records
// keep their order and never interleave.
//
// On a thread that gathers its writes (an I/O thread, see gatherLogWritesOnThisThread) a record is
// only queued, and the thread writes the queue once its current round of handlers is done: under
// load one write carries the records of many requests. A request's own records still go out
// before its answer: Context::answer lets the round's flush run before it sends (see
// logger.hpp). Its access record describes the answer (status, latency), so it follows it.
//
// A writer's turn is bounded: besides its own record it writes at most kTurnBytes of what others
// handed over (give or take one chunk); a writer that still finds records waiting then passes the
// turn to the log's own thread, started on first need, which writes until nothing is left.
// Otherwise steady logging from other threads, or a slow stream, could hold one I/O thread, and the
// connections it serves, in writes indefinitely. Either way no record handed over is left
// unwritten while nobody is writing.
class OutputSink {
 public:
  using WriteOut = void (*)(std::string_view) noexcept;
  using WritePartsOut = void (*)(const std::string_view* parts, std::size_t count) noexcept;
  explicit OutputSink(WriteOut writeOut, WritePartsOut writePartsOut = nullptr)
      : writeOut_(writeOut), writePartsOut_(writePartsOut) {}

  // Writes a record made of three pieces in one gathered write when nobody else is writing (the
  // pieces are written from where they lie); otherwise hands over a copy joined into one text.
  // Only for a sink that has a gathered write.
  void writeParts(std::string_view head, std::string_view body, std::string_view tail) {
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (writing_ || !queue_.empty()) {
        std::string record;
        reserveLarge(record, head.size() + body.size() + tail.size());
        record.append(head).append(body).append(tail);
        enqueue(record, &record);
        if (writing_) return;
        queued = true;
      }
      writing_ = true;
    }
    if (!queued) {
      const std::string_view parts[] = {head, body, tail};
      writePartsOut_(parts, 3);
    }
    drain(kTurnBytes);
  }

  // Writes `record`, or hands it over to the current writer. When `movable` is given it holds the
  // record's bytes, and a large record is moved out of it rather than copied.
  void write(std::string_view record, std::string* movable = nullptr) {
    bool queued = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (writing_ || !queue_.empty()) {
        // Behind what is queued already, so the order holds.
        enqueue(record, movable);
        if (writing_) return;
        queued = true;
      }
      writing_ = true;
    }
    if (!queued) writeOut_(record);
    drain(kTurnBytes);
  }

  // Queues `record` without writing it; writeQueued() writes it later.
  void queue(std::string_view record, std::string* movable = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    enqueue(record, movable);
  }

  // Writes what is queued, unless a writer is at work (it writes the queue before it stops).
  void writeQueued() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (writing_ || queue_.empty()) return;
      writing_ = true;
    }
    drain(kTurnBytes);
  }

  // Writes what is queued and waits until everything handed over is written.
  void flush() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!writing_ && !queue_.empty()) {
      writing_ = true;
      lock.unlock();
      drain(kUnbounded);
      lock.lock();
    }
    idle_.wait(lock, [this] { return !writing_; });
  }

 private:
  // Small records are gathered into chunks of about this size; a larger one is queued on its own.
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kTurnBytes = 256 * 1024;
  static constexpr std::size_t kUnbounded = SIZE_MAX;

  void enqueue(std::string_view record, std::string* movable) {
    if (record.size() > kChunk) {
      queue_.push_back(movable != nullptr ? std::move(*movable) : std::string(record));
      if (movable != nullptr) *movable = std::string();
    } else if (!queue_.empty() && queue_.back().size() < kChunk) {
      queue_.back().append(record);
    } else if (!spare_.empty()) {
      // A chunk already written keeps its buffer for the next records.
      queue_.push_back(std::move(spare_.back()));
      spare_.pop_back();
      queue_.back().assign(record);
    } else {
      queue_.emplace_back(record);
    }
  }

  // Called by the writer only: writes the queue until it is found empty, then stops being the
  // writer, or, past `budget` bytes, passes the turn to the log's thread.
  void drain(std::size_t budget) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        for (std::string& chunk : batch_) {
          if (chunk.capacity() <= kChunk * 2 && spare_.size() < kSpareChunks) {
            chunk.clear();
            spare_.push_back(std::move(chunk));
          }
        }
        batch_.clear();
        if (queue_.empty()) {
          writing_ = false;
          lock.unlock();
          idle_.notify_all();
          return;
        }
        if (budget == 0) {
          passTurn(lock);
          return;
        }
        batch_.swap(queue_);
      }
      std::size_t written = 0;
      for (; written < batch_.size() && budget > 0; ++written) {
        writeOut_(batch_[written]);
        budget -= std::min(budget, batch_[written].size());
      }
      if (written < batch_.size()) {
        // The rest goes back in front of what came meanwhile, for the log's thread.
        std::unique_lock<std::mutex> lock(mu_);
        queue_.insert(queue_.begin(), std::make_move_iterator(batch_.begin() + static_cast<std::ptrdiff_t>(written)),
                      std::make_move_iterator(batch_.end()));
        batch_.clear();
        passTurn(lock);
        return;
      }
    }
  }

  // The turn passes with writing_ still set, so records keep coming to the queue meanwhile.
  void passTurn(std::unique_lock<std::mutex>& lock) {
    turnPassed_ = true;
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        for (;;) {
          {
            std::unique_lock<std::mutex> waitLock(mu_);
            turn_.wait(waitLock, [this] { return turnPassed_; });
            turnPassed_ = false;
          }
          drain(kUnbounded);
        }
      });
    }
    lock.unlock();
    turn_.notify_one();
  }

  static constexpr std::size_t kSpareChunks = 4;

  const WriteOut writeOut_;
  const WritePartsOut writePartsOut_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::condition_variable turn_;
  bool writing_ = false;
  bool turnPassed_ = false;
  std::vector<std::string> queue_;
  std::vector<std::string> batch_;  // the current writer's; swapped with queue_ under the lock
  std::vector<std::string> spare_;  // emptied chunks, reused so small records cost no allocation
  std::thread thread_;  // the log's own writer, for turns passed on; runs until the process ends
};

// Never destroyed: their threads may be waiting on them while the process ends.
OutputSink& stderrSink() {
  static OutputSink& sink = *new OutputSink(platform::writeStderr, platform::writeStderrParts);
  return sink;
}
OutputSink& stdoutSink() {
  static OutputSink& sink = *new OutputSink(platform::writeStdout);
  return sink;
}

// Set on a thread that gathers its writes: runs the flush after the thread's current handlers.
thread_local FlushScheduler* tGatherer = nullptr;
thread_local bool tFlushScheduled = false;

void writeGathered() {
  tFlushScheduled = false;
  // Diagnostics first: a request's records come before its access record.
  stderrSink().writeQueued();
  stdoutSink().writeQueued();
}

// A record this large is written at once even on a thread that gathers its writes: it is a write
// of its own anyway, and holding it to the end of the round would keep a large result's log text
// in memory beside the answer built from the same result.
constexpr std::size_t kWriteAtOnce = 64 * 1024;

// Writes the record now, or, on a thread that gathers its writes, queues it for the end of the round.
void emit(OutputSink& sink, std::string_view record, std::string* movable) {
  if (tGatherer == nullptr || record.size() > kWriteAtOnce) {
    sink.write(record, movable);
    return;
  }
  sink.queue(record, movable);
  if (!tFlushScheduled) {
    tFlushScheduled = true;
    (*tGatherer)(writeGathered);
  }
}

// This thread's "YYYY/MM/DD HH:MM:SS " for now. Local-time conversion takes the C library's
// time-zone lock, so each thread keeps the stamp of the last second it logged in. A zone's offset
// only changes on a whole second, so keying on the UTC second is exact.
const std::string& currentStamp() {
  struct StampCache {
    std::int64_t second = INT64_MIN;
    std::string stamp;
  };
  thread_local StampCache cache;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (second != cache.second) {
    cache.stamp.clear();
    appendStamp(cache.stamp, now);
    cache.second = second;
  }
  return cache.stamp;
}

}  // namespace

std::string logStamp(std::chrono::system_clock::time_point t) {
  std::string out;
  out.reserve(kStampSize);
  appendStamp(out, t);
  return out;
}

std::string formatLogRecord(std::string_view stamp, std::string_view message) {
  std::string out;
  out.reserve(stamp.size() + message.size() + 1);
  out.append(stamp);
  appendMessage(out, message);
  return out;
}

namespace {

// Whether text holds a character that escapeTerminalControls rewrites.
bool hasTerminalControl(std::string_view text) noexcept {
  char32_t c = 0;
  for (std::size_t i = 0; (i = nextCandidate(text, i)) < text.size(); ++i) {
    if (controlAt(text, i, c) != 0) return true;
  }
  return false;
}

}  // namespace

void logLineLarge(std::string_view prefix, std::string_view text) {
  if (text.size() <= kWriteAtOnce || hasTerminalControl(prefix) || hasTerminalControl(text)) {
    logLineWith([prefix, text](std::string& out) {
      reserveLarge(out, out.size() + prefix.size() + text.size() + 1);  // with the line feed: no regrowth
      out.append(prefix).append(text);
    });
    return;
  }
  // The record is the stamp and prefix, the text where it lies, and the line feed unless the text
  // ends with one: the same bytes as logLine writes, in the same single write, without a copy of
  // the text.
  std::string head = currentStamp();
  head.append(prefix);
  const std::string_view tail = text.back() == '\n' ? std::string_view() : std::string_view("\n");
  stderrSink().writeParts(head, text, tail);
}

void escapeTerminalControls(std::string& text, std::size_t from) {
  // The next control from i on (its length in len, its code point in c), or text.size().
  char32_t c = 0;
  std::size_t len = 0;
  const auto nextControl = [&text, &c, &len](std::size_t i) {
    for (; (i = nextCandidate(text, i)) < text.size(); ++i) {
      if ((len = controlAt(text, i, c)) != 0) break;
    }
    return i;
  };
  std::size_t i = nextControl(from);
  if (i >= text.size()) return;  // the usual case: nothing to change, nothing copied
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, i);
  for (;;) {
    appendEscaped(out, c);
    i += len;
    const std::size_t run = i;
    i = nextControl(i);
    out.append(text, run, i - run);
    if (i >= text.size()) break;
  }
  text.swap(out);
}

void appendLogRecord(std::string& batch, std::string_view prefix, std::string_view text) {
  batch.append(currentStamp());
  const std::size_t messageStart = batch.size();
  batch.append(prefix);
  appendMessage(batch, text);
  escapeTerminalControls(batch, messageStart);
}

void detail::logLineWith(void* append, void (*call)(void* append, std::string& out)) {
  thread_local std::string record;
  const std::string& stamp = currentStamp();

  record.clear();
  record.append(stamp);
  call(append, record);
  escapeTerminalControls(record, stamp.size());
  if (record.size() == stamp.size() || record.back() != '\n') record.push_back('\n');
  emit(stderrSink(), record, &record);
  // Keep the reused buffer from holding on to one huge record's memory for the thread's life.
  constexpr std::size_t kKeepCapacity = 64 * 1024;
  if (record.capacity() > kKeepCapacity) std::string().swap(record);
}

void writeLogRecord(std::string_view record) { emit(stderrSink(), record, nullptr); }

void writeLogRecords(std::string&& records) { emit(stderrSink(), records, &records); }

void writeAccessRecord(std::string_view record) { emit(stdoutSink(), record, nullptr); }

void gatherLogWritesOnThisThread(FlushScheduler schedule) {
  static thread_local FlushScheduler held;
  held = std::move(schedule);
  tGatherer = held ? &held : nullptr;
}

bool logWritesPendingOnThisThread() noexcept { return tFlushScheduled; }

void flushLog() {
  stderrSink().flush();
  stdoutSink().flush();
}

void logLine(std::string_view message) {
  logLineWith([message](std::string& out) {
    out.reserve(out.size() + message.size() + 1);  // with the line feed: no regrowth
    out.append(message);
  });
}

}  // namespace mcpbridge
