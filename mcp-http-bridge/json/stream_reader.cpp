// The stream reader: builds a value directly when it is already buffered whole, and otherwise
// scans it as it arrives, once, and builds it when its last byte is in.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <new>

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"
#include "mcp-http-bridge/json/records.hpp"

namespace mcpbridge::json {

namespace {

// The bytes held. While small they grow with realloc, which remaps a large block rather than
// copying it. Past a few megabytes they move once into address space reserved for far more
// (where the platform gives it), where they grow without ever moving again: on some virtual
// machines the first pass over remapped pages costs as much as copying them, and a long message
// is read twice more after it arrives (checked, then built).
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { replace(nullptr, 0, false); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() const noexcept { return p_; }
  std::size_t capacity() const noexcept { return cap_; }

  // Room for at least `want` bytes, keeping the first `keep`.
  void grow(std::size_t want, std::size_t keep) {
    const std::size_t cap = std::max({cap_ * 2, want, std::size_t{4096}});
    if (!reserved_ && cap >= kReserveFrom && want <= kSpace) {
      const GrowingSpace space = growingSpace();
      if (space.reserve != nullptr) {
        if (auto* q = static_cast<char*>(space.reserve(kSpace))) {
          if (keep > 0) std::memcpy(q, p_, keep);
          replace(q, kSpace, true);
          return;
        }
      }
    }
    if (reserved_) {
      // Past the reserved space: a block of its own, copied once.
      auto* q = static_cast<char*>(std::malloc(cap));
      if (q == nullptr) throw std::bad_alloc();
      std::memcpy(q, p_, keep);
      replace(q, cap, false);
    } else {
      auto* q = static_cast<char*>(std::realloc(p_, cap));
      if (q == nullptr) throw std::bad_alloc();
      p_ = q;
      cap_ = cap;
    }
    adviseLargeBlock(p_, cap_);
  }

  // Keeps only the n bytes at `from`, in a block of their own.
  void shrinkTo(std::size_t from, std::size_t n) {
    char* q = nullptr;
    if (n > 0) {
      q = static_cast<char*>(std::malloc(n));
      if (q == nullptr) throw std::bad_alloc();
      std::memcpy(q, p_ + from, n);
    }
    replace(q, n, false);
  }

 private:
  static constexpr std::size_t kReserveFrom = std::size_t{4} << 20;
  static constexpr std::size_t kSpace = sizeof(std::size_t) >= 8 ? std::size_t{4} << 30 : std::size_t{1} << 30;

  void replace(char* p, std::size_t cap, bool reserved) noexcept {
    if (reserved_) {
      growingSpace().release(p_, cap_);
    } else {
      std::free(p_);
    }
    p_ = p;
    cap_ = cap;
    reserved_ = reserved;
  }

  char* p_ = nullptr;
  std::size_t cap_ = 0;
  bool reserved_ = false;
};

}  // namespace

struct StreamReader::State {
  // Bytes received and not yet consumed are buf[begin, end). While a value is being scanned,
  // begin is its first byte; the scanner's position is where scanning continues.
  Buffer buf;
  std::size_t begin = 0;
  std::size_t end = 0;
  detail::Scanner scanner;
  bool skippingLine = false;  // after a syntax error: dropping input up to the next line feed
  bool atEOF = false;
  bool failed = false;
  bool ended = false;  // every later read reports end of stream
  std::string failure;
  std::size_t maxMessage = 0;  // 0: no bound

  // The id scan over the line of a message dropped unread, while that line is not over.
  bool idScanning = false;
  detail::IdScan idScan;
  Dropped dropping;             // what the scan reports, the id aside
  bool droppingTooLarge = false;  // a message too long is being dropped, not yet reported
  std::deque<Dropped> dropped_;  // found, not yet taken
  // What the call that reports a syntax error found for it: told from the next call on, after
  // the error itself.
  std::optional<Dropped> heldBack;

  std::size_t noLineFeedBefore = 0;  // buf[.., noLineFeedBefore) holds no line feed not yet consumed

  bool inputOver() const noexcept { return atEOF && !failed; }

  // Whether a line feed is buffered at or after `at`. Each byte is looked at once, however many
  // values a line holds.
  bool lineFeedBuffered(std::size_t at) {
    const std::size_t from = std::max(at, noLineFeedBefore);
    const void* nl = end > from ? std::memchr(buf.data() + from, '\n', end - from) : nullptr;
    noLineFeedBefore = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) : end;
    return nl != nullptr;
  }
  // Every offset moves by -delta after the buffer dropped `delta` leading bytes.
  void dropped(std::size_t delta) noexcept {
    noLineFeedBefore = noLineFeedBefore > delta ? noLineFeedBefore - delta : 0;
  }

  // Runs the id scan over the bytes buffered; once it is over, what it found waits for takeUnread.
  void scanForId() {
    if (!idScanning || !idScan.feed(buf.data(), end)) return;
    idScanning = false;
    dropping.id = idScan.id();
    if (dropping.id || dropping.tooLarge) dropped_.push_back(std::move(dropping));
    droppingTooLarge = false;
  }
  // The message at buf[from] was dropped unread: its id is looked for over the rest of its line.
  void startIdScan(std::size_t from, Dropped what) {
    idScanning = false;
    droppingTooLarge = what.tooLarge;
    dropping = std::move(what);
    if (from >= end || buf.data()[from] != '{') {
      if (droppingTooLarge) dropped_.push_back(std::move(dropping));
      droppingTooLarge = false;
      return;
    }
    idScan = detail::IdScan{};
    idScan.setPos(from);
    idScanning = true;
    scanForId();
  }
  // The input ended while a line was dropped: a message too long is reported without its id.
  void inputEndedWhileDropping() {
    idScanning = false;
    if (droppingTooLarge) dropped_.push_back(std::move(dropping));
    droppingTooLarge = false;
  }

  // The value that begins at buf[begin] is longer than the bound: it is dropped up to the next
  // line feed, as the syntax error's line is.
  void tooLarge() {
    scanner.reset();
    scanner.setPos(begin);
    skippingLine = true;
    startIdScan(begin, Dropped{std::nullopt, true, {}});
  }

  // The value at buf[from, ...) has been read up to `to`.
  Result finish(std::size_t to, detail::Mismatch& mismatch) {
    begin = to;
    scanner.reset();
    scanner.setPos(to);
    const std::size_t live = end - begin;
    if (buf.capacity() > (std::size_t{4} << 20) && live <= (std::size_t{64} << 10)) {
      // Give back the room a large message needed, keeping what came after it (its line feed,
      // say, or the start of the next message).
      buf.shrinkTo(begin, live);
      dropped(begin);
      end = live;
      begin = 0;
      scanner.setPos(0);
    }
    if (mismatch.found) return {Outcome::Mismatch, std::move(mismatch.text)};
    return {Outcome::Decoded, {}};
  }

  // A syntax error at buf[at] in the value that begins at buf[begin]. When the value began on
  // an earlier line, reading resumes at the start of the line where the error was found: the
  // servers write one message per line, so an unfinished line must not take the next message
  // with it. Otherwise it resumes after the line feed that ends the error's line, which may be
  // the offending byte itself.
  Result syntaxError(std::size_t at, std::string message) {
    scanner.reset();
    std::size_t lineStart = at;
    while (lineStart > begin && buf.data()[lineStart - 1] != '\n') --lineStart;
    const bool valueBeganEarlier = lineStart > begin;
    // A message that began on this line may still tell whom it answered.
    if (!valueBeganEarlier) {
      const std::size_t before = dropped_.size();
      startIdScan(begin, Dropped{std::nullopt, false, message});
      if (dropped_.size() > before) {
        heldBack = std::move(dropped_.back());
        dropped_.pop_back();
      }
    }
    scanner.setPos(valueBeganEarlier ? lineStart : at);
    begin = valueBeganEarlier ? lineStart : at;
    skippingLine = !valueBeganEarlier;
    return {Outcome::SyntaxError, std::move(message)};
  }
};

StreamReader::StreamReader() : state_(new State) {}
StreamReader::~StreamReader() { delete state_; }

char* StreamReader::prepare(std::size_t n) {
  State& s = *state_;
  if (s.buf.capacity() - s.end < n) {
    const std::size_t live = s.end - s.begin;
    if (s.begin > 0 && s.begin >= live) {
      // Moving the live bytes costs no more than the bytes already consumed before them.
      std::memmove(s.buf.data(), s.buf.data() + s.begin, live);
      s.scanner.shift(s.begin);
      s.dropped(s.begin);
      if (s.idScanning) s.idScan.setPos(s.idScan.pos() - s.begin);  // it has scanned up to end
      s.begin = 0;
      s.end = live;
    }
    if (s.buf.capacity() - s.end < n) s.buf.grow(s.end + n, s.end);
  }
  return s.buf.data() + s.end;
}

void StreamReader::commit(std::size_t k) { state_->end += k; }

std::size_t StreamReader::bufferCapacity() const { return state_->buf.capacity(); }

void StreamReader::append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(prepare(bytes.size()), bytes.data(), bytes.size());
  commit(bytes.size());
}

void StreamReader::endOfInput() { state_->atEOF = true; }

void StreamReader::failInput(std::string error) {
  if (state_->failed) return;
  state_->failed = true;
  state_->failure = std::move(error);
}

StreamReader::Result StreamReader::next(MCPMessage& out) {
  using Step = detail::Scanner::Step;
  State& s = *state_;
  if (s.heldBack) {
    s.dropped_.push_back(std::move(*s.heldBack));
    s.heldBack.reset();
  }
  if (s.ended) return {Outcome::EndOfStream, {}};
  const char* const buf = s.buf.data();
  if (s.skippingLine) {
    s.scanForId();
    const std::size_t from = s.scanner.pos();
    const void* nl = s.end > from ? std::memchr(buf + from, '\n', s.end - from) : nullptr;
    s.begin = nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf) + 1 : s.end;
    s.skippingLine = nl == nullptr;
    s.scanner.setPos(s.begin);
  }
  if (!s.skippingLine && !s.scanner.started()) {
    // Between values: whitespace is consumed, then the next value is built straight from the
    // buffer when all of it is likely there: the messages are lines, so a buffer that holds a
    // line feed, or ends with a closing bracket (or the input itself), usually holds a whole
    // one. Otherwise the scanner takes the value and it is built once its last byte is in.
    std::size_t at = s.scanner.pos();
    while (at < s.end && detail::isSpace(buf[at])) ++at;
    s.begin = at;
    s.scanner.setPos(at);
    const char last = at < s.end ? buf[s.end - 1] : '\0';
    if (at < s.end && (last == '\n' || last == '}' || last == ']' || s.atEOF || s.failed ||
                       s.lineFeedBuffered(at))) {
      // Under a bound, only that many bytes are offered: a value they do not complete is too long.
      const bool cut = s.maxMessage != 0 && s.end - at > s.maxMessage;
      const std::size_t offered = cut ? s.maxMessage : s.end - at;
      detail::Mismatch mismatch;
      const auto r = detail::decodeMessage(std::string_view(buf + at, offered), !cut && s.inputOver(), out, mismatch);
      if (!r.fault) {
        out.size = r.end;
        return s.finish(at + r.end, mismatch);
      }
      if (r.fault->kind == detail::BuildFault::Kind::Syntax) return s.syntaxError(at + r.fault->at, r.fault->message);
      // Not all there yet: scan what is, then only what arrives, and build once it is complete.
      out = MCPMessage{};
      if (cut) {
        s.tooLarge();
        return next(out);  // drops what is buffered of it, and reads on after its line
      }
    }
  }
  if (!s.skippingLine && s.begin < s.end) {
    // Under a bound, the scan stops that many bytes after the value's first byte.
    const std::size_t until = s.maxMessage != 0 && s.end - s.begin > s.maxMessage ? s.begin + s.maxMessage : s.end;
    const Step step = s.scanner.feed(buf, until, until == s.end && s.inputOver());
    if (step == Step::Complete) {
      const std::size_t start = s.scanner.valueStart();
      const std::size_t stop = s.scanner.pos();
      detail::Mismatch mismatch;
      const auto r = detail::decodeMessage(std::string_view(buf + start, stop - start), true, out, mismatch);
      if (r.fault) return s.syntaxError(start + r.fault->at, r.fault->message);  // not expected: scanned text builds
      out.size = stop - start;
      return s.finish(stop, mismatch);
    }
    if (step == Step::Error) return s.syntaxError(s.scanner.pos(), s.scanner.message());
    if (until < s.end) {
      s.tooLarge();
      return next(out);
    }
  }
  if ((s.failed || s.atEOF) && s.skippingLine) s.inputEndedWhileDropping();
  if (s.failed) {
    s.ended = true;
    return {Outcome::ReadFailure, std::move(s.failure)};
  }
  if (s.atEOF) {
    s.ended = true;
    if (!s.skippingLine && s.scanner.started()) return {Outcome::UnexpectedEOF, detail::kUnexpectedEOF};
    return {Outcome::EndOfStream, {}};
  }
  return {Outcome::NeedMore, {}};
}

std::optional<StreamReader::Dropped> StreamReader::takeDropped() {
  if (state_->dropped_.empty()) return std::nullopt;
  std::optional<Dropped> d = std::move(state_->dropped_.front());
  state_->dropped_.pop_front();
  return d;
}

void StreamReader::setMaxMessage(std::size_t bytes) { state_->maxMessage = bytes; }

}  // namespace mcpbridge::json
