// The builder: one pass over a text checks its syntax (with the same error texts as the scanner)
// and builds the value at once.
#include "mcp-http-bridge/json/detail/builder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/base/utf8.hpp"
#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json::detail {

namespace {

constexpr bool isHex(char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether an out-of-range number literal is too large (rather than too small) for a double:
// its decimal magnitude is at least 1.
bool overflows(std::string_view lit) {
  std::size_t i = lit[0] == '-' ? 1 : 0;
  bool seenNonZero = false;
  long long intDigits = 0;
  long long leadingFracZeros = 0;
  for (; i < lit.size() && isDigit(lit[i]); ++i) {
    if (lit[i] != '0') seenNonZero = true;
    if (seenNonZero) ++intDigits;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && isDigit(lit[i]); ++i) {
      if (!seenNonZero && lit[i] == '0') {
        ++leadingFracZeros;
      } else {
        seenNonZero = true;
      }
    }
  }
  long long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    const bool neg = lit[i] == '-';
    if (lit[i] == '+' || lit[i] == '-') ++i;
    for (; i < lit.size(); ++i) {
      if (exp < 1'000'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  const long long magnitude = intDigits > 0 ? intDigits - 1 + exp : -leadingFracZeros - 1 + exp;
  return magnitude >= 0;
}

// Builds values and records from a text while checking its syntax. A syntax error or the end

std::uint64_t keyPrefix(std::string_view key) noexcept {
  unsigned char b[8] = {};
  std::memcpy(b, key.data(), std::min<std::size_t>(key.size(), 8));
  std::uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

// The closing quote of a text whose bytes from p on are not decoded yet (p is not inside an
// escape), or end. Quotes are rare in text: each one found is checked for the backslashes before
// it, so the search runs at memchr's speed rather than stopping at every escape.
const unsigned char* closingQuote(const unsigned char* p, const unsigned char* end) noexcept {
  for (const unsigned char* q = p;; ++q) {
    q = static_cast<const unsigned char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
    if (q == nullptr) return end;
    std::size_t backslashes = 0;
    while (q - backslashes > p && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q;
  }
}

}  // namespace

Builder::Builder(std::string_view text, bool atEnd, Mismatch& mismatch)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), atEnd_(atEnd), mismatch_(mismatch),
      scratch_(threadScratch()), frames_(scratch_.frames), vals_(scratch_.vals), keys_(scratch_.keys),
      order_(scratch_.order) {
  scratch_.clear();
}

Builder::~Builder() {
  scratch_.clear();
  Arena::destroy(arena_);  // a document left unfinished by a fault
}

void Builder::Scratch::clear() noexcept {
  // Kept between builds up to this many entries each; a deep or wide message's stacks go.
  constexpr std::size_t kKeep = 1024;
  frames.clear();
  vals.clear();
  keys.clear();
  order.clear();
  if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
  if (vals.capacity() > kKeep) std::vector<Value>().swap(vals);
  if (keys.capacity() > kKeep) std::vector<Value>().swap(keys);
  if (order.capacity() > kKeep) std::vector<Order>().swap(order);
}

Builder::Scratch& Builder::threadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// ---- Faults and mismatches -------------------------------------------------------------------

bool Builder::fail(const char* at, std::string_view context) {
  std::string text = "invalid character ";
  text += quoteByte(static_cast<unsigned char>(*at));
  text += ' ';
  text += context;
  return syntaxFault(static_cast<std::size_t>(at - begin_), std::move(text));
}

bool Builder::syntaxFault(std::size_t at, std::string message) {
  fault_ = BuildFault{BuildFault::Kind::Syntax, at, std::move(message)};
  return false;
}

bool Builder::incomplete() noexcept {
  fault_.kind = BuildFault::Kind::Incomplete;
  fault_.at = static_cast<std::size_t>(end_ - begin_);
  return false;
}

void Builder::report(std::string_view found, std::string_view path, std::string_view want) {
  if (mismatch_.found) return;
  mismatch_.found = true;
  mismatch_.text = "json: found ";
  mismatch_.text.append(found).append(" where ").append(path).append(" takes ").append(want);
}

// ---- Tokens ----------------------------------------------------------------------------------

// The rest of a literal whose first byte is at hand. A literal at the end of the text is
// complete only when nothing can follow it.
bool Builder::literal(const char* word) {
  for (std::size_t i = 1; word[i] != '\0'; ++i) {
    if (++p_ == end_) return incomplete();
    if (*p_ != word[i]) {
      std::string context = "in literal ";
      context += word;
      context += " (expecting ";
      context += quoteByte(static_cast<unsigned char>(word[i]));
      context += ')';
      return fail(p_, context);
    }
  }
  if (++p_ == end_ && !atEnd_) return incomplete();
  return true;
}

bool Builder::skipValue() {
  char c = 0;
  if (!peek(c)) return false;
  Scanner scanner;
  scanner.startDepth(depth_);
  const auto avail = static_cast<std::size_t>(end_ - p_);
  switch (scanner.feed(p_, avail, atEnd_)) {
    case Scanner::Step::Complete: p_ += scanner.pos(); return true;
    case Scanner::Step::NeedMore: return incomplete();
    case Scanner::Step::Error: return syntaxFault(offset() + scanner.pos(), scanner.message());
  }
  return true;
}

bool Builder::mismatchAndSkip(std::string_view path, std::string_view want) {
  const char* found = "number";
  switch (*p_) {
    case '{': found = "object"; break;
    case '[': found = "array"; break;
    case '"': found = "string"; break;
    case 't':
    case 'f': found = "bool"; break;
    case 'n': found = "null"; break;
    default: break;
  }
  report(found, path, want);
  return skipValue();
}

namespace {

// Where decodeText writes a text into a std::string.
struct StringOut {
  std::string& s;
  char* open(std::size_t room) { return grow(0, room); }
  char* grow(std::size_t, std::size_t room) {
    reserveLarge(s, room);
    s.resize(room);
    return s.data();
  }
  void close(std::size_t used) { s.resize(used); }
};

// Where decodeText writes a text into a document's arena.
struct ArenaOut {
  Arena& arena;
  char* open(std::size_t room) { return arena.openText(room); }
  char* grow(std::size_t used, std::size_t room) { return arena.growText(used, room); }
  void close(std::size_t used) noexcept { arena.closeText(used); }
};

// The end of the plain run of a text that starts at `start`: its closing quote, or the first
// escape, control byte or byte that is not valid UTF-8, or `end`.
const unsigned char* plainRun(const unsigned char* start, const unsigned char* end) noexcept {
  const unsigned char* p = start;
  for (;;) {
    p = skipRun<RunKind::Builder>(p, end);
    if (p == end || *p < 0x80) return p;
    const std::size_t n = utf8SequenceLength(p, end);
    if (n == 0) return p;
    p += n;
  }
}

}  // namespace

bool Builder::readString(std::string& out) {
  const auto* const end = reinterpret_cast<const unsigned char*>(end_);
  const auto* const start = reinterpret_cast<const unsigned char*>(p_) + 1;
  const auto* p = plainRun(start, end);
  if (p == end) return incomplete();
  if (*p == '"') {
    // No escape and no invalid byte: the text is its bytes.
    reserveLarge(out, static_cast<std::size_t>(p - start));
    out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    p_ = reinterpret_cast<const char*>(p) + 1;
    return true;
  }
  if (*p < 0x20) return fail(reinterpret_cast<const char*>(p), "in string literal");
  StringOut into{out};
  std::string_view decoded;
  return decodeText(into, start, p, decoded);
}

bool Builder::readText(Value& out) {
  const auto* const end = reinterpret_cast<const unsigned char*>(end_);
  const auto* const start = reinterpret_cast<const unsigned char*>(p_) + 1;
  const auto* p = plainRun(start, end);
  if (p == end) return incomplete();
  if (*p == '"') {
    const auto n = static_cast<std::size_t>(p - start);
    if (n > std::numeric_limits<std::uint32_t>::max()) return tooLarge();
    if (n <= 8) {
      ValueAccess::setInlineText(out, reinterpret_cast<const char*>(start), n);
    } else {
      char* text = arena().allocateText(n);
      std::memcpy(text, start, n);
      ValueAccess::setDocumentText(out, text, n);
    }
    p_ = reinterpret_cast<const char*>(p) + 1;
    return true;
  }
  if (*p < 0x20) return fail(reinterpret_cast<const char*>(p), "in string literal");
  ArenaOut into{arena()};
  std::string_view decoded;
  if (!decodeText(into, start, p, decoded)) return false;
  if (decoded.size() > std::numeric_limits<std::uint32_t>::max()) return tooLarge();
  if (decoded.size() <= 8) {
    ValueAccess::setInlineText(out, decoded.data(), decoded.size());
  } else {
    ValueAccess::setDocumentText(out, decoded.data(), decoded.size());
  }
  return true;
}

bool Builder::readNumber(Number& n) {
  const char* const start = p_;
  const bool negative = *p_ == '-';
  if (negative && ++p_ == end_) return incomplete();
  // The digits as an integer while they fit, and how many of them count (after leading zeros).
  std::uint64_t mantissa = 0;
  int significant = 0;
  int fractionDigits = 0;
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    do {
      if (significant < 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p_ - '0');
      ++significant;
    } while (++p_ < end_ && isDigit(*p_));
  } else {
    return fail(p_, "in numeric literal");
  }
  if (p_ < end_ && *p_ == '.') {
    if (++p_ == end_) return incomplete();
    if (!isDigit(*p_)) return fail(p_, "after decimal point in numeric literal");
    do {
      if (significant > 0 || *p_ != '0') {
        if (significant < 19) mantissa = mantissa * 10 + static_cast<unsigned>(*p_ - '0');
        ++significant;
      }
      ++fractionDigits;
    } while (++p_ < end_ && isDigit(*p_));
  }
  int exponent = 0;
  bool bigExponent = false;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    if (++p_ == end_) return incomplete();
    const bool negExp = *p_ == '-';
    if ((*p_ == '+' || *p_ == '-') && ++p_ == end_) return incomplete();
    if (!isDigit(*p_)) return fail(p_, "in exponent of numeric literal");
    do {
      if (exponent < 100000) {
        exponent = exponent * 10 + (*p_ - '0');
      } else {
        bigExponent = true;
      }
    } while (++p_ < end_ && isDigit(*p_));
    if (negExp) exponent = -exponent;
  }
  // A number is complete only when the byte after it is known.
  if (p_ == end_ && !atEnd_) return incomplete();
  n.literal = std::string_view(start, static_cast<std::size_t>(p_ - start));
  n.inRange = true;
  // Up to 15 digits and a power of ten up to 10^22 are both exact doubles, so one multiply or
  // divide rounds correctly; anything else goes to from_chars.
  static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const int scale = exponent - fractionDigits;
  if (significant <= 15 && !bigExponent && scale >= -22 && scale <= 22) {
    double v = static_cast<double>(mantissa);
    v = scale < 0 ? v / powers[-scale] : v * powers[scale];
    n.value = negative ? -v : v;
    return true;
  }
  const auto r = std::from_chars(start, p_, n.value);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(n.literal)) {
      n.inRange = false;
    } else {
      n.value = negative ? -0.0 : 0.0;  // too small to represent: reads as zero
    }
  }
  return true;
}

bool Builder::readValueUnchecked(Value& out) {
  const bool before = mismatch_.found;
  const bool ok = readValue(out, {});
  if (!before && mismatch_.found) {
    mismatch_.found = false;
    mismatch_.text.clear();
  }
  return ok;
}

bool Builder::readValue(Value& out, std::string_view path) {
  const std::size_t base = frames_.size();
  char c = 0;
  for (;;) {
    // One value: a scalar is pushed; a non-empty container opens a frame.
    if (!peek(c)) return false;
    switch (c) {
      case '{':
      case '[':
        if (depth_ + (frames_.size() - base) >= maxDepth) return fail(p_, "exceeded max depth");
        ++p_;
        if (c == '{') {
          if (!peek(c)) return false;
          if (c == '}') {
            ++p_;
            ValueAccess::setEmpty(vals_.emplace_back(), Value::Kind::Object);
            noteSize(base, 2);
            break;
          }
          frames_.push_back({true, vals_.size(), keys_.size()});
          if (!readKey()) return false;
        } else {
          if (!peek(c)) return false;
          if (c == ']') {
            ++p_;
            ValueAccess::setEmpty(vals_.emplace_back(), Value::Kind::Array);
            noteSize(base, 2);
            break;
          }
          frames_.push_back({false, vals_.size(), keys_.size()});
        }
        continue;
      case '"': {
        Value& v = vals_.emplace_back();
        if (!readText(v)) return false;
        noteSize(base, textSizeHint(v.asString(), true));
        break;
      }
      case 't':
        if (!literal("true")) return false;
        vals_.emplace_back(true);
        noteSize(base, 5);
        break;
      case 'f':
        if (!literal("false")) return false;
        vals_.emplace_back(false);
        noteSize(base, 5);
        break;
      case 'n':
        if (!literal("null")) return false;
        vals_.emplace_back();
        noteSize(base, 5);
        break;
      default: {
        if (c != '-' && !isDigit(c)) return fail(p_, "looking for beginning of value");
        Number n;
        if (!readNumber(n)) return false;
        noteSize(base, numberSizeHint(n.value));
        if (n.inRange) {
          vals_.emplace_back(n.value);
        } else {
          if (!mismatch_.found) {
            std::string found = "number ";
            found += n.literal;
            report(found, placePath(path, base), "a number within the 64-bit floating-point range");
          }
          vals_.emplace_back();
        }
      }
    }
    // After a value: go on inside the open containers, closing those that end.
    bool more = false;
    while (frames_.size() > base) {
      if (!peek(c)) return false;
      const Frame f = frames_.back();
      if (c == ',') {
        ++p_;
        if (f.object && !readKey()) return false;
        more = true;
        break;
      }
      if (f.object ? c != '}' : c != ']') return fail(p_, f.object ? "after object key:value pair" : "after array element");
      ++p_;
      frames_.pop_back();
      if (!closeContainer(f)) return false;
      ValueAccess::setSizeHint(vals_.back(), f.size + 2);
      noteSize(base, f.size + 2);
    }
    if (!more) break;
  }
  out = std::move(vals_.back());
  vals_.pop_back();
  finishDocument(out);
  return true;
}

Arena& Builder::arena() {
  if (arena_ == nullptr) {
    // Sized for the message: the messages are lines, and a document takes about as many bytes
    // as its text. The line's end is looked for once per text built, and only so far.
    constexpr std::size_t kLook = std::size_t{64} << 10;
    if (lineEnd_ == nullptr) {
      const std::size_t look = std::min(static_cast<std::size_t>(end_ - p_), kLook);
      const void* nl = std::memchr(p_, '\n', look);
      lineEnd_ = nl != nullptr ? static_cast<const char*>(nl) : p_ + look;
    }
    const std::size_t line = lineEnd_ > p_ ? static_cast<std::size_t>(lineEnd_ - p_) : 0;
    arena_ = Arena::create(line + line / 2);
  }
  return *arena_;
}

void Builder::finishDocument(Value& out) {
  if (arena_ == nullptr) return;
  const bool container = out.isArray() ? !out.asArray().empty() : out.isObject() && !out.asObject().empty();
  if (container) {
    ValueAccess::makeDocument(out);
  } else {
    if (out.isString()) ValueAccess::ownText(out);
    Arena::destroy(arena_);
  }
  arena_ = nullptr;
}

// A member's key and its colon.
bool Builder::readKey() {
  char c = 0;
  if (!peek(c)) return false;
  if (c != '"') return fail(p_, "looking for beginning of object key string");
  Value& key = keys_.emplace_back();
  if (!readText(key)) return false;
  frames_.back().size += key.asString().size() + 3;
  if (!peek(c)) return false;
  if (c != ':') return fail(p_, "after object key");
  ++p_;
  return true;
}

bool Builder::tooLarge() { return syntaxFault(offset(), "json: value too large"); }

bool Builder::closeContainer(const Frame& f) {
  // The parts move to one block in the arena, as they are: they lie in the arena already.
  const std::size_t n = vals_.size() - f.valsStart;
  if (n > std::numeric_limits<std::uint32_t>::max()) return tooLarge();
  Value* vals = vals_.data() + f.valsStart;
  Arena& a = arena();
  const std::size_t each = f.object ? sizeof(Member) : sizeof(Value);
  auto* h = static_cast<BlockHeader*>(a.allocate(sizeof(BlockHeader) + n * each));
  h->arena = &a;
  h->capacity = 0;
  h->sizeHint = 0;
  std::size_t count = n;
  if (f.object) {
    Value* keys = keys_.data() + f.keysStart;
    auto* members = reinterpret_cast<Member*>(h + 1);
    bool ordered = true;
    for (std::size_t i = 1; i < n && ordered; ++i) ordered = keyBefore(keys[i - 1].asString(), keys[i].asString());
    if (ordered) {
      for (std::size_t i = 0; i < n; ++i) ValueAccess::placeMember(members + i, keys[i], vals[i]);
    } else {
      // Sort positions, not members, so each member moves once; most keys differ in their
      // first 8 bytes, which are compared as one number. The sort is stable, so of repeated
      // keys the one written last comes last and is the one kept.
      order_.resize(n);
      for (std::size_t i = 0; i < n; ++i) order_[i] = {keyPrefix(keys[i].asString()), static_cast<std::uint32_t>(i)};
      auto less = [keys](const Order& x, const Order& y) {
        if (x.prefix != y.prefix) return x.prefix < y.prefix;
        return keyBefore(keys[x.index].asString(), keys[y.index].asString());
      };
      if (n <= 16) {
        for (std::size_t i = 1; i < n; ++i) {
          for (std::size_t j = i; j > 0 && less(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
        }
      } else {
        std::stable_sort(order_.begin(), order_.end(), less);
      }
      count = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t i = order_[k].index;
        if (k + 1 < n && order_[k + 1].prefix == order_[k].prefix &&
            keys[order_[k + 1].index].asString() == keys[i].asString()) {
          continue;
        }
        ValueAccess::placeMember(members + count++, keys[i], vals[i]);
      }
    }
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(f.keysStart), keys_.end());
  } else {
    auto* elems = reinterpret_cast<Value*>(h + 1);
    for (std::size_t i = 0; i < n; ++i) new (elems + i) Value(std::move(vals[i]));
  }
  vals_.erase(vals_.begin() + static_cast<std::ptrdiff_t>(f.valsStart), vals_.end());
  ValueAccess::setDocumentContainer(vals_.emplace_back(), f.object ? Value::Kind::Object : Value::Kind::Array, h, count);
  return true;
}

// path.key[index]... of the value being read, for mismatch errors.
std::string Builder::placePath(std::string_view path, std::size_t base) const {
  std::string out(path);
  for (std::size_t i = base; i < frames_.size(); ++i) {
    const Frame& f = frames_[i];
    if (f.object) {
      const std::size_t keysEnd = i + 1 < frames_.size() ? frames_[i + 1].keysStart : keys_.size();
      out += '.';
      out += keys_[keysEnd - 1].asString();
    } else {
      const std::size_t valsEnd = i + 1 < frames_.size() ? frames_[i + 1].valsStart : vals_.size();
      out += '[';
      out += std::to_string(valsEnd - f.valsStart);
      out += ']';
    }
  }
  return out;
}


template <class Out>
bool Builder::decodeText(Out& out, const unsigned char* start, const unsigned char* p, std::string_view& decoded) {
  const auto* const end = reinterpret_cast<const unsigned char*>(end_);
  constexpr std::size_t ahead = 32;
  constexpr std::size_t firstGuess = 256;
  std::size_t room = std::min(static_cast<std::size_t>(end - start), static_cast<std::size_t>(p - start) + firstGuess) + ahead;
  bool measured = false;
  char* base = out.open(room);
  char* w = base + (p - start);
  char* limit = base + (room - ahead);
  std::memcpy(base, start, static_cast<std::size_t>(p - start));
  auto grow = [&] {
    const auto written = static_cast<std::size_t>(w - base);
    std::size_t want = room + room / 2;
    if (!measured) {
      measured = true;
      want = std::max(written + static_cast<std::size_t>(closingQuote(p, end) - p) + ahead, written + ahead + 4);
    }
    room = std::max(want, written + ahead + 4);
    base = out.grow(written, room);
    w = base + written;
    limit = base + (room - ahead);
  };
  for (;;) {
    // 16 bytes at a time while w stays within `limit`, growing when it passes it.
    for (;;) {
      if (w > limit) grow();
      if (copyRun<RunKind::Builder>(p, w, p + (limit - w) + 1, end)) break;
    }
    for (;;) {
      if (w > limit) grow();
      if (p == end || stopTable<RunKind::Builder>[*p]) break;
      *w++ = static_cast<char>(*p++);
    }
    if (p == end) return incomplete();
    const unsigned char c = *p;
    if (c == '"') break;
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(p, end);
      if (n != 0) {
        for (std::size_t i = 0; i < n; ++i) *w++ = static_cast<char>(*p++);
      } else {
        // A byte that begins no valid UTF-8 sequence.
        std::memcpy(w, kReplacementChar.data(), 3);
        w += 3;
        ++p;
      }
      continue;
    }
    if (c < 0x20) return fail(reinterpret_cast<const char*>(p), "in string literal");
    // A backslash.
    if (end - p < 2) return incomplete();
    const char e = static_cast<char>(p[1]);
    switch (e) {
      case '"':
      case '\\':
      case '/': *w++ = e; break;
      case 'b': *w++ = '\b'; break;
      case 'f': *w++ = '\f'; break;
      case 'n': *w++ = '\n'; break;
      case 'r': *w++ = '\r'; break;
      case 't': *w++ = '\t'; break;
      case 'u': break;
      default: return fail(reinterpret_cast<const char*>(p + 1), "in string escape code");
    }
    p += 2;
    if (e == 'u' && (p = readUnicodeEscape(w, p)) == nullptr) return false;
  }
  const auto length = static_cast<std::size_t>(w - base);
  out.close(length);
  decoded = std::string_view(base, length);
  p_ = reinterpret_cast<const char*>(p) + 1;
  return true;
}

// Four hex digits at p, checked.
bool Builder::hex4(const unsigned char* p, std::uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    if (reinterpret_cast<const char*>(p + i) == end_) return incomplete();
    const auto c = static_cast<char>(p[i]);
    if (!isHex(c)) return fail(reinterpret_cast<const char*>(p + i), "in \\u hexadecimal character escape");
    v = v << 4 | static_cast<std::uint32_t>(hexValue(c));
  }
  return true;
}

// p is after "\u": four hex digits, paired with a following "\uXXXX" low surrogate when they
// are a high surrogate. A surrogate that is not part of a pair gives U+FFFD. The character is
// written at w: never longer than its escape. Returns the position after the escape, or null
// on a fault.
const unsigned char* Builder::readUnicodeEscape(char*& w, const unsigned char* p) {
  const auto* const end = reinterpret_cast<const unsigned char*>(end_);
  std::uint32_t cp = 0;
  if (!hex4(p, cp)) return nullptr;
  p += 4;
  if (cp >= 0xD800 && cp < 0xE000) {
    if (cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
        std::all_of(p + 2, p + 6, [](unsigned char h) { return isHex(static_cast<char>(h)); })) {
      std::uint32_t lo = 0;
      if (!hex4(p + 2, lo)) return nullptr;
      if (lo >= 0xDC00 && lo < 0xE000) {
        w = writeUtf8(w, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
        return p + 6;
      }
    }
    cp = 0xFFFD;
  }
  w = writeUtf8(w, cp);
  return p;
}

BuildResult buildValue(std::string_view text, bool atEnd, Value& out, Mismatch& mismatch, std::string_view path) {
  return runBuilder(text, atEnd, mismatch, [&](Builder& b) { return b.readValue(out, path); });
}

}  // namespace mcpbridge::json::detail
