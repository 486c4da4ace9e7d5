// Internals shared by the JSON reader and writer: runs of plain text bytes, the output sink, the
// object member order, how the builder places a document's parts (ValueAccess), the resumable
// syntax scanner (for values that arrive in pieces) and the builder's outcomes.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/base/utf8.hpp"
#include "mcp-http-bridge/json/detail/arena.hpp"
#include "mcp-http-bridge/json/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mcpbridge::json::detail {

// ---- Runs of ordinary text bytes -------------------------------------------------------------
// Texts are most of the bytes of a typical message, so each pass finds the next byte it must
// look at 16 bytes at a time where the processor allows it.

enum class RunKind {
  Scanner,        // stops at '"', '\\' and control bytes
  Builder,        // stops at '"', '\\', control bytes and non-ASCII bytes (checked as UTF-8)
  Writer,         // stops at '"', '\\', control bytes, '<', '>', '&' and non-ASCII bytes
  CheckedWriter,  // as Writer over valid UTF-8: of non-ASCII bytes only 0xE2 (U+2028, U+2029)
  Quote,          // stops at '"' and '\\'
};

template <RunKind K>
constexpr bool stopsRun(unsigned char c) noexcept {
  if (c == '"' || c == '\\') return true;
  if constexpr (K == RunKind::Quote) return false;
  if constexpr (K == RunKind::Scanner) return c < 0x20;
  if constexpr (K == RunKind::Builder) return c < 0x20 || c >= 0x80;
  if constexpr (K == RunKind::CheckedWriter) return c < 0x20 || c == 0xE2 || c == '<' || c == '>' || c == '&';
  return c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&';
}

template <RunKind K>
inline constexpr auto stopTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = stopsRun<K>(static_cast<unsigned char>(c));
  return t;
}();

#if defined(__SSE2__)
// Bit i is set when byte i of v stops a run of kind K.
template <RunKind K>
inline unsigned stopMask(__m128i v) noexcept {
  __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (K == RunKind::Quote) {
  } else if constexpr (K == RunKind::Scanner || K == RunKind::CheckedWriter) {
    // unsigned v <= 0x1F
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
  } else {
    // signed v < 0x20 holds for control bytes and for bytes >= 0x80
    hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  }
  if constexpr (K == RunKind::Writer || K == RunKind::CheckedWriter) {
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  }
  if constexpr (K == RunKind::CheckedWriter) {
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2))));
  }
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The first position in [p, end) whose byte stops a run of kind K, or end.
template <RunKind K>
inline const unsigned char* skipRun(const unsigned char* p, const unsigned char* end) noexcept {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const unsigned mask = stopMask<K>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p < end && !stopTable<K>[*p]) ++p;
  return p;
}

// Appends to a std::string through a raw pointer: single bytes cost a store instead of a
// push_back, and the string is trimmed to the bytes written when done. The string is lengthened a
// step ahead of the writing (zero-filled, as std::string must), at most 1 MiB past it, so a large
// output reserved at once touches no more pages than it fills.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), len_(s.size()) {}
  ~Sink() { s_.resize(len_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Reserves room for about n more bytes in all; a large output is reserved first, so that its
  // fresh pages can be large ones.
  void expect(std::size_t n) {
    if (s_.capacity() - len_ < n) {
      reserveLarge(s_, len_ + n);
      s_.reserve(len_ + n);
    }
  }
  // Room for n more bytes at the returned address; then advance() by the count written.
  char* room(std::size_t n) {
    if (s_.size() - len_ < n) grow(n);
    return s_.data() + len_;
  }
  void advance(std::size_t n) noexcept { len_ += n; }
  void put(char c) {
    *room(1) = c;
    ++len_;
  }
  void put(const void* p, std::size_t n) {
    std::memcpy(room(n), p, n);
    len_ += n;
  }
  void put(std::string_view text) { put(text.data(), text.size()); }

 private:
  void grow(std::size_t n) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    const std::size_t need = len_ + n;
    if (need > s_.capacity()) {
      const std::size_t capacity = std::max(s_.capacity() * 2, need + 64);
      reserveLarge(s_, capacity);
      s_.reserve(capacity);
    }
    s_.resize(std::min(s_.capacity(), std::max(need + 64, len_ + std::min(len_, kStep))));
  }

  std::string& s_;
  std::size_t len_;
};

// The four bytes JSON allows between tokens.
constexpr bool isSpace(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool isSpace(char c) noexcept { return isSpace(static_cast<unsigned char>(c)); }

// Copies ordinary text bytes from p to w, 16 at a time, each 16 stored before they are checked
// (so w needs 16 bytes of room past what is copied), while p is before `until` and 16 bytes remain
// before `end`. It stops at the first byte that stops a run of kind K, with p at that byte and w
// just past the bytes before it. Returns false when it stopped because p reached `until`; where
// the processor has no 16-byte loads it copies nothing and returns true.
template <RunKind K>
inline bool copyRun(const unsigned char*& pIn, char*& wIn, const unsigned char* until,
                    const unsigned char* end) noexcept {
#if defined(__SSE2__)
  const unsigned char* p = pIn;
  char* w = wIn;
  for (; p < until && end - p >= 16; p += 16, w += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
    if (const unsigned mask = stopMask<K>(v); mask != 0) {
      const int k = std::countr_zero(mask);
      pIn = p + k;
      wIn = w + k;
      return true;
    }
  }
  const bool reachedUntil = p >= until;
  pIn = p;
  wIn = w;
  return !reachedUntil;
#else
  (void)pIn;
  (void)wIn;
  (void)until;
  (void)end;
  return true;
#endif
}

// The error text of a value cut short by the end of the input.
inline constexpr char kUnexpectedEOF[] = "unexpected EOF";

// Arrays and objects nest at most this deep; one more level is a syntax error.
inline constexpr std::size_t maxDepth = 10000;


// Whether key a comes before key b in unsigned byte order, as std::string's operator< but
// without a call: keys mostly differ in their first bytes.
inline bool keyBefore(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

struct ValueAccess {
  using Kind = Value::Kind;
  static bool textChecked(const Value& v) noexcept { return (v.flags_ & Value::kChecked) != 0; }
  // The header of a non-empty container's block.
  static BlockHeader* header(const Value& v) noexcept {
    return reinterpret_cast<BlockHeader*>(reinterpret_cast<char*>(v.elems_) - sizeof(BlockHeader));
  }
  static std::uint32_t sizeHint(const Value& v) noexcept {
    return (v.isArray() || v.isObject()) && v.size_ != 0 ? header(v)->sizeHint : 0;
  }
  // Records the encoded size of a container the reader built, when it fits the field.
  static void setSizeHint(Value& v, std::size_t size) noexcept {
    if (v.size_ != 0) header(v)->sizeHint = size <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(size) : 0;
  }

  // ---- Building a document: the null value `v` becomes a part that lies in the arena ----------
  // A decoded text (valid UTF-8) of at most 8 bytes, held inline.
  static void setInlineText(Value& v, const char* p, std::size_t n) noexcept {
    std::memcpy(v.inline_, p, n);
    v.size_ = static_cast<std::uint32_t>(n);
    v.kind_ = Kind::String;
    v.flags_ = Value::kInline | Value::kChecked;
  }
  // A decoded text in the arena.
  static void setDocumentText(Value& v, const char* p, std::size_t n) noexcept {
    v.text_ = p;
    v.size_ = static_cast<std::uint32_t>(n);
    v.kind_ = Kind::String;
    v.flags_ = Value::kChecked;
  }
  // A container whose n elements or members follow `h` in the arena.
  static void setDocumentContainer(Value& v, Kind kind, BlockHeader* h, std::size_t n) noexcept {
    v.elems_ = reinterpret_cast<Value*>(h + 1);
    v.size_ = static_cast<std::uint32_t>(n);
    v.kind_ = kind;
    v.flags_ = 0;
  }
  // An empty array or object.
  static void setEmpty(Value& v, Kind kind) noexcept {
    v.elems_ = nullptr;
    v.size_ = 0;
    v.kind_ = kind;
    v.flags_ = 0;
  }
  // The top value of a document: a non-empty container whose block's arena it now owns.
  static void makeDocument(Value& v) noexcept { v.flags_ = Value::kDocument; }
  // A text that lies in an arena, copied to a block of its own.
  static void ownText(Value& v) {
    const std::string_view text = v.asString();
    const bool checked = textChecked(v);
    Value owned(text);
    v = std::move(owned);
    if (checked) v.flags_ |= Value::kChecked;
  }
  // The member that key text `k` and `value` make, bytes as they are.
  static void placeMember(Member* at, Value& k, Value& value) noexcept {
    Member* m = new (at) Member;
    m->key.text_ = std::move(k);
    m->value = std::move(value);
  }
};

// "'x'": how a syntax error shows the offending byte.
std::string quoteByte(unsigned char c);

// ---- The scanner -----------------------------------------------------------------------------

// Checks the syntax of one JSON value and finds where it ends, over input that may arrive in
// pieces: feed() takes the bytes seen so far and continues exactly where the previous call
// stopped, so every byte is looked at once however finely the value is split. It holds no
// bytes itself; positions are offsets into the caller's buffer.
class Scanner {
 public:
  enum class Step {
    NeedMore,  // every byte up to `end` is consumed and the value is not complete
    Complete,  // the value ends at pos() (exclusive)
    Error,     // syntax error at pos(): the offending byte; message() holds the text
  };

  void reset() noexcept;
  // The value scanned starts `depth` levels deep inside containers checked by someone else.
  void startDepth(std::size_t depth) noexcept { depthBase_ = depth; }
  // Scans buf[pos()..end). `atEnd` says that no byte follows `end` (end of input), which
  // completes a top-level number or literal that needs to see the byte after it.
  Step feed(const char* buf, std::size_t end, bool atEnd);

  std::size_t pos() const noexcept { return pos_; }
  // Offset of the first byte of the value; valid once started() is true.
  std::size_t valueStart() const noexcept { return start_; }
  bool started() const noexcept { return state_ != State::Begin; }
  // Moves every offset by -delta after the buffer dropped `delta` leading bytes.
  void shift(std::size_t delta) noexcept {
    pos_ -= delta;
    if (started()) start_ -= delta;
  }
  // Where the next feed() starts; only between values (not started()).
  void setPos(std::size_t pos) noexcept { pos_ = pos; }
  const std::string& message() const noexcept { return message_; }

 private:
  enum class State : std::uint8_t {
    Begin,          // before the value: whitespace allowed
    Value,          // a value must start here (top level, after ':', after ',' in an array)
    ValueOrClose,   // after '['
    KeyOrClose,     // after '{'
    Key,            // after ',' in an object
    Colon,          // after a key
    AfterValue,     // after a value inside a container
    String,         // inside a text
    StringEscape,   // after a backslash
    StringU,        // inside \uXXXX, uDigits_ digits seen
    Minus,          // after '-'
    Zero,           // after a leading 0
    Int,            // integer digits
    Dot,            // after '.'
    Frac,           // fraction digits
    Exp,            // after e/E
    ExpSign,        // after the exponent's sign
    ExpDigits,      // exponent digits
    Literal,        // inside true/false/null; literal_ and litPos_ say where
    TopEnd,         // a top-level number or literal has ended and waits for the byte after it
  };

  Step fail(std::size_t at, unsigned char c, std::string_view context);
  // A value just ended (a closing bracket, a text's closing quote, a scalar's last byte).
  bool valueEnded() noexcept;  // true when that was the top-level value
  // valueEnded(), and when it was the top-level value, its end (p) is recorded.
  bool endedAt(std::size_t p) noexcept;

  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  State state_ = State::Begin;
  bool stringIsKey_ = false;
  std::uint8_t uDigits_ = 0;
  std::uint8_t litPos_ = 0;
  const char* literal_ = nullptr;
  std::size_t depthBase_ = 0;
  std::vector<bool> stack_;  // true: object, false: array
  std::string message_;
};

// ---- The id scan ------------------------------------------------------------------------------

// Looks for the top-level "id" of a message that could not be read, over the rest of its line:
// no value is built and nothing is checked; texts (with their escapes) and brackets are tracked
// at any depth, so only a key directly inside the top-level object counts. The message must
// begin with '{'. It ends at a line feed, or where that object closes. The id is found when the
// last top-level "id" (any letter case) holds a text, and the message has no top-level "method"
// other than null: a request of the server's own answers no call.
class IdScan {
 public:
  // A text id longer than this is not kept (no call waits under one so long).
  static constexpr std::size_t kMaxIdBytes = 64 * 1024;

  // Scans buf[from, end), continuing where the last call stopped. Returns true once the scan is
  // over, with pos() just past the byte that ended it (a line feed, the closing brace).
  bool feed(const char* buf, std::size_t end);
  std::size_t pos() const noexcept { return pos_; }
  void setPos(std::size_t pos) noexcept { pos_ = pos; }
  // The id (a text value) once the scan is over, or nullopt.
  std::optional<Value> id() const;

 private:
  enum class Key : std::uint8_t { Other, Id, Method };
  enum class Where : std::uint8_t {
    Between,   // outside texts, at no particular place
    KeyNext,   // at depth 1, where a key may begin ('{' or ',' seen)
    Colon,     // after a top-level key
    ValueNext, // after a top-level key's colon
  };
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool inText_ = false;
  bool escape_ = false;
  bool capturing_ = false;  // the text at hand is a top-level key or a top-level id's value
  bool capturingKey_ = false;
  bool overLong_ = false;
  Where where_ = Where::Between;
  Key key_ = Key::Other;
  bool hasMethod_ = false;
  std::optional<std::string> id_;  // the raw bytes between the quotes of the last text id
  std::string text_;               // the text being captured, raw

  void endText();
};

// ---- The builder -----------------------------------------------------------------------------

// A mismatch while filling a record: the first one is kept.
struct Mismatch {
  bool found = false;
  std::string text;
};

// How building a complete text ended when it did not succeed.
struct BuildFault {
  enum class Kind {
    Syntax,      // message holds the text; `at` is the offset of the offending byte
    Incomplete,  // the bytes end inside the value
  };
  Kind kind = Kind::Syntax;
  std::size_t at = 0;
  std::string message;
};

// The error a fault is reported as.
inline Error faultError(const BuildFault& fault) {
  return Error(fault.kind == BuildFault::Kind::Incomplete ? std::string(kUnexpectedEOF) : fault.message);
}

// The outcome of building a value or record from the start of a text: the offset just past the
// value, or the fault. `atEnd` says that nothing follows the text, which completes a top-level
// number or literal that ends with it.
struct BuildResult {
  std::size_t end = 0;
  std::optional<BuildFault> fault;
};

// A message from the MCP server (records.cpp).
BuildResult decodeMessage(std::string_view text, bool atEnd, MCPMessage& out, Mismatch& mismatch);
BuildResult buildValue(std::string_view text, bool atEnd, Value& out, Mismatch& mismatch, std::string_view path);

// A stack for walking a tree without recursion that keeps its first N entries inline: values
// are rarely more than a few levels deep, so a walk then needs no heap block.
template <class T, std::size_t N = 32>
class InlineStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  bool empty() const noexcept { return size_ == 0; }
  T& back() noexcept { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  void push_back(const T& v) {
    if (size_ < N) {
      inline_[size_] = v;
    } else {
      spill_.push_back(v);
    }
    ++size_;
  }
  void pop_back() noexcept {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  std::array<T, N> inline_;
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

// Walks a tree depth-first with an explicit stack, never by recursion, telling the visitor what
// it meets: scalar(v) for each scalar (returning false stops the walk, and walk returns false),
// openArray()/closeArray() and openObject()/closeObject() around each container, key(k) before
// each member's value, and separator() between elements. The writer and the log text are
// visitors.
template <class Visitor>
bool walk(const Value& root, Visitor& visit) {
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  InlineStack<Frame> stack;
  const Value* cur = &root;
  for (;;) {
    // Visit `cur`; a non-empty container is opened and its first element becomes `cur`.
    if (cur->isArray()) {
      const std::span<const Value> a = cur->asArray();
      visit.openArray();
      if (!a.empty()) {
        stack.push_back({cur, 1});
        cur = &a[0];
        continue;
      }
      visit.closeArray();
    } else if (cur->isObject()) {
      const std::span<const Member> o = cur->asObject();
      visit.openObject();
      if (!o.empty()) {
        stack.push_back({cur, 1});
        visit.key(o[0].key.view());
        cur = &o[0].value;
        continue;
      }
      visit.closeObject();
    } else if (!visit.scalar(*cur)) {
      return false;
    }
    // Move on to the next element, closing every container that is finished.
    for (;;) {
      if (stack.empty()) return true;
      Frame& top = stack.back();
      if (top.container->isArray()) {
        const std::span<const Value> a = top.container->asArray();
        if (top.next < a.size()) {
          visit.separator();
          cur = &a[top.next++];
          break;
        }
        visit.closeArray();
      } else {
        const std::span<const Member> o = top.container->asObject();
        if (top.next < o.size()) {
          visit.separator();
          visit.key(o[top.next].key.view());
          cur = &o[top.next++].value;
          break;
        }
        visit.closeObject();
      }
      stack.pop_back();
    }
  }
}

// Number forms shared by the writer and the log text (writer.cpp).
// The shortest round-trip digits of a finite, non-zero |d| and the decimal exponent of the
// first digit.
struct Digits {
  char digits[24];
  int count = 0;
  int exp = 0;
};
Digits shortestDigits(double d);
// Plain notation; at most 24 bytes for the exponents it is used with (-6 to 20).
char* writePlain(char* w, const Digits& g);
// d.ddde±x with at least `minExpDigits` exponent digits; at most 26 bytes.
char* writeExponent(char* w, const Digits& g, int minExpDigits);
// The encoded size of a value, closely estimated, so that output is sized once.
std::size_t sizeHint(const Value& v);
// The parts of that estimate: a text (exact when long) and a number.
std::size_t textSizeHint(std::string_view text, bool checked);
inline std::size_t numberSizeHint(double d) noexcept {
  const double a = d < 0 ? -d : d;
  if (a < 1e4 && a == static_cast<double>(static_cast<int>(a))) return 5;
  return 20;  // most fractions print 16 or 17 digits
}

}  // namespace mcpbridge::json::detail
