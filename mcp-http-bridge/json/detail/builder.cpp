// The builder: one pass over a text checks its syntax (with the same error texts as the scanner)
// and builds the value or record at once. The record bindings (MCPResponse, CallToolBody) read
// their members straight into the record's fields.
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
#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/base/utf8.hpp"
#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json {

namespace detail {

namespace {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isHex(char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Keys of records match their field names exactly or, failing that, under Unicode simple case
// folding. The field names are ASCII, and the only non-ASCII characters whose fold orbit
// reaches an ASCII letter are the Kelvin sign (k) and the long s (s).
bool equalFold(std::string_view key, std::string_view asciiName) noexcept {
  std::size_t i = 0;
  for (char want : asciiName) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    const char lower = asciiLower(want);
    if (c < 0x80) {
      if (asciiLower(key[i]) != lower) return false;
      ++i;
    } else if (lower == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lower == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Index of the field that `key` reaches, or -1.
template <std::size_t N>
int matchField(std::string_view key, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (equalFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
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
// of the text inside a value unwinds as a BuildFault, caught where building started: the fault
// can arise at any depth of any record, and no partial result is used after it.
class Builder {
 public:
  Builder(std::string_view text, bool atEnd, Mismatch& mismatch)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), atEnd_(atEnd), mismatch_(mismatch),
        scratch_(threadScratch()), frames_(scratch_.frames), vals_(scratch_.vals), keys_(scratch_.keys),
        order_(scratch_.order) {
    scratch_.clear();
  }
  ~Builder() { scratch_.clear(); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

  // ---- Faults and mismatches -----------------------------------------------------------------

  [[noreturn]] void fail(const char* at, std::string_view context) const {
    std::string text = "invalid character ";
    text += quoteByte(static_cast<unsigned char>(*at));
    text += ' ';
    text += context;
    throw BuildFault{BuildFault::Kind::Syntax, static_cast<std::size_t>(at - begin_), std::move(text)};
  }

  [[noreturn]] void incomplete() const {
    throw BuildFault{BuildFault::Kind::Incomplete, static_cast<std::size_t>(end_ - begin_), {}};
  }

  void report(std::string_view found, std::string_view path, std::string_view want) {
    if (mismatch_.found) return;
    mismatch_.found = true;
    mismatch_.text = "json: found ";
    mismatch_.text.append(found).append(" where ").append(path).append(" takes ").append(want);
  }

  // ---- Tokens --------------------------------------------------------------------------------

  void skipSpace() noexcept {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }

  // The first byte of the next token.
  char peek() {
    skipSpace();
    if (p_ == end_) incomplete();
    return *p_;
  }

  // The name of the kind of value at hand, as mismatch errors show it.
  const char* kindName() {
    switch (peek()) {
      case '{': return "object";
      case '[': return "array";
      case '"': return "string";
      case 't':
      case 'f': return "bool";
      case 'n': return "null";
      default: return "number";
    }
  }

  // The rest of a literal whose first byte is at hand. A literal at the end of the text is
  // complete only when nothing can follow it.
  void literal(const char* word) {
    for (std::size_t i = 1; word[i] != '\0'; ++i) {
      if (++p_ == end_) incomplete();
      if (*p_ != word[i]) {
        std::string context = "in literal ";
        context += word;
        context += " (expecting ";
        context += quoteByte(static_cast<unsigned char>(word[i]));
        context += ')';
        fail(p_, context);
      }
    }
    if (++p_ == end_ && !atEnd_) incomplete();
  }

  void readNull() { literal("null"); }

  // Skips a value that is not read (an unknown member, a mismatched value), checking it with
  // the scanner.
  void skipValue() {
    skipSpace();
    if (p_ == end_) incomplete();
    Scanner scanner;
    scanner.startDepth(depth_);
    const auto avail = static_cast<std::size_t>(end_ - p_);
    switch (scanner.feed(p_, avail, atEnd_)) {
      case Scanner::Step::Complete: p_ += scanner.pos(); return;
      case Scanner::Step::NeedMore: incomplete();
      case Scanner::Step::Error:
        throw BuildFault{BuildFault::Kind::Syntax, offset() + scanner.pos(), scanner.message()};
    }
  }

  void mismatchAndSkip(std::string_view path, std::string_view want) {
    report(kindName(), path, want);
    skipValue();
  }

  // Reads the text at hand (at its opening quote) into `out`, replacing its contents.
  void readString(std::string& out) {
    const auto* const end = reinterpret_cast<const unsigned char*>(end_);
    const auto* const start = reinterpret_cast<const unsigned char*>(p_) + 1;
    const auto* p = start;
    for (;;) {
      p = skipRun<RunKind::Builder>(p, end);
      if (p == end) incomplete();
      if (*p == '"') {
        // No escape and no invalid byte: the text is its bytes.
        reserveLarge(out, static_cast<std::size_t>(p - start));
        out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        p_ = reinterpret_cast<const char*>(p) + 1;
        return;
      }
      if (*p < 0x20) fail(reinterpret_cast<const char*>(p), "in string literal");
      if (*p < 0x80) break;  // a backslash
      const std::size_t n = utf8SequenceLength(p, end);
      if (n == 0) break;
      p += n;
    }
    readStringSlow(out, start, p);
  }

  struct Number {
    std::string_view literal;
    double value = 0;
    bool inRange = true;
  };

  // Reads the number at hand, which begins with '-' or a digit.
  Number readNumber() {
    Number n;
    const char* const start = p_;
    const bool negative = *p_ == '-';
    if (negative && ++p_ == end_) incomplete();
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
      fail(p_, "in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      if (++p_ == end_) incomplete();
      if (!isDigit(*p_)) fail(p_, "after decimal point in numeric literal");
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
      if (++p_ == end_) incomplete();
      const bool negExp = *p_ == '-';
      if ((*p_ == '+' || *p_ == '-') && ++p_ == end_) incomplete();
      if (!isDigit(*p_)) fail(p_, "in exponent of numeric literal");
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
    if (p_ == end_ && !atEnd_) incomplete();
    n.literal = std::string_view(start, static_cast<std::size_t>(p_ - start));
    // Up to 15 digits and a power of ten up to 10^22 are both exact doubles, so one multiply or
    // divide rounds correctly; anything else goes to from_chars.
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const int scale = exponent - fractionDigits;
    if (significant <= 15 && !bigExponent && scale >= -22 && scale <= 22) {
      double v = static_cast<double>(mantissa);
      v = scale < 0 ? v / powers[-scale] : v * powers[scale];
      n.value = negative ? -v : v;
      return n;
    }
    const auto r = std::from_chars(start, p_, n.value);
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(n.literal)) {
        n.inRange = false;
      } else {
        n.value = negative ? -0.0 : 0.0;  // too small to represent: reads as zero
      }
    }
    return n;
  }

  // Builds the value at hand. A number beyond the double range becomes null and is reported
  // with `path` and the place where it stood.
  Value readValue(std::string_view path) {
    const std::size_t base = frames_.size();
    for (;;) {
      // One value: a scalar is pushed; a non-empty container opens a frame.
      const char c = peek();
      switch (c) {
        case '{':
        case '[':
          if (depth_ + (frames_.size() - base) >= maxDepth) fail(p_, "exceeded max depth");
          ++p_;
          if (c == '{') {
            const char k = peek();
            if (k == '}') {
              ++p_;
              ValueAccess::setSortedObject(vals_.emplace_back(), {});
              noteSize(base, 2);
              break;
            }
            frames_.push_back({true, vals_.size(), keys_.size()});
            readKey();
          } else {
            if (peek() == ']') {
              ++p_;
              vals_.emplace_back(Value::Array{});
              noteSize(base, 2);
              break;
            }
            frames_.push_back({false, vals_.size(), keys_.size()});
          }
          continue;
        case '"': {
          // Read in place: the text is not moved again.
          Value& v = vals_.emplace_back();
          ValueAccess::setCheckedText(v, {});
          readString(ValueAccess::text(v));
          noteSize(base, textSizeHint(v.asString(), true));
          break;
        }
        case 't':
          literal("true");
          vals_.emplace_back(true);
          noteSize(base, 5);
          break;
        case 'f':
          literal("false");
          vals_.emplace_back(false);
          noteSize(base, 5);
          break;
        case 'n':
          literal("null");
          vals_.emplace_back();
          noteSize(base, 5);
          break;
        default: {
          if (c != '-' && !isDigit(c)) fail(p_, "looking for beginning of value");
          const Number n = readNumber();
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
        const char d = peek();
        const Frame f = frames_.back();
        if (d == ',') {
          ++p_;
          if (f.object) readKey();
          more = true;
          break;
        }
        if (f.object ? d != '}' : d != ']') fail(p_, f.object ? "after object key:value pair" : "after array element");
        ++p_;
        frames_.pop_back();
        closeContainer(f);
        ValueAccess::setSizeHint(vals_.back(), f.size + 2);
        noteSize(base, f.size + 2);
      }
      if (!more) break;
    }
    Value v = std::move(vals_.back());
    vals_.pop_back();
    return v;
  }

  // Calls onMember(key) for each member of the object at hand (at its '{'); onMember consumes
  // the member's value.
  template <class F>
  void forEachMember(F&& onMember) {
    if (depth_ >= maxDepth) fail(p_, "exceeded max depth");
    ++depth_;
    ++p_;
    std::string key;
    char c = peek();
    if (c != '}') {
      for (;;) {
        if (c != '"') fail(p_, "looking for beginning of object key string");
        readString(key);
        if (peek() != ':') fail(p_, "after object key");
        ++p_;
        onMember(std::string_view(key));
        c = peek();
        if (c == '}') break;
        if (c != ',') fail(p_, "after object key:value pair");
        ++p_;
        c = peek();
      }
    }
    ++p_;
    --depth_;
  }

  // A text field: a text replaces it, null leaves it, anything else is a mismatch.
  void readTextField(std::string& field, std::string_view path) {
    const char c = peek();
    if (c == '"') {
      readString(field);
    } else if (c == 'n') {
      readNull();
    } else {
      mismatchAndSkip(path, "a string");
    }
  }

  // A 64-bit integer field: only an integer literal (no fraction, no exponent) that fits.
  void readIntegerField(std::int64_t& field, std::string_view path) {
    const char c = peek();
    if (c == 'n') {
      readNull();
      return;
    }
    if (c != '-' && !isDigit(c)) {
      mismatchAndSkip(path, "a 64-bit integer");
      return;
    }
    const Number n = readNumber();
    std::int64_t v = 0;
    const auto* first = n.literal.data();
    const auto* last = first + n.literal.size();
    const auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last) {
      std::string found = "number ";
      found += n.literal;
      report(found, path, "a 64-bit integer");
      return;
    }
    field = v;
  }

  // An object field: an object (merged into one read earlier for the same key), or null.
  void readObjectField(std::optional<Value>& field, std::string_view path) {
    const char c = peek();
    if (c == 'n') {
      readNull();
      field.reset();
      return;
    }
    if (c != '{') {
      mismatchAndSkip(path, "an object");
      return;
    }
    Value v = readValue(path);
    if (field && field->isObject()) {
      mergeInto(field->asObject(), std::move(v.asObject()));
    } else {
      field = std::move(v);
    }
  }

  // An any-value field: null (or a number beyond range in its place) gives no value.
  void readAnyField(std::optional<Value>& field, std::string_view path) {
    if (peek() == 'n') {
      readNull();
      field.reset();
      return;
    }
    Value v = readValue(path);
    if (v.isNull()) {
      field.reset();
    } else {
      field = std::move(v);
    }
  }

 private:
  // A member's place in an object being sorted, and its key's first 8 bytes as a number that
  // orders like them (zeros after a shorter key).
  struct Order {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  static std::uint64_t keyPrefix(const std::string& key) noexcept {
    unsigned char b[8] = {};
    std::memcpy(b, key.data(), std::min<std::size_t>(key.size(), 8));
    std::uint64_t v = 0;
    for (unsigned char c : b) v = v << 8 | c;
    return v;
  }

  struct Frame {
    bool object;
    std::size_t valsStart;
    std::size_t keysStart;
    std::size_t size = 0;  // the encoded size of the members or elements so far, estimated
  };

  // Adds a value's estimated encoded size to the container it is in (with its separator, or
  // its key, quotes and colon), as the writer's estimate does; frames from `base` on are the
  // containers of the value being read.
  void noteSize(std::size_t base, std::size_t size) noexcept {
    if (frames_.size() > base) frames_.back().size += size + 1;
  }

  // A member's key and its colon.
  void readKey() {
    if (peek() != '"') fail(p_, "looking for beginning of object key string");
    keys_.emplace_back();
    readString(keys_.back());
    frames_.back().size += keys_.back().size() + 3;
    if (peek() != ':') fail(p_, "after object key");
    ++p_;
  }

  void closeContainer(const Frame& f) {
    const std::size_t n = vals_.size() - f.valsStart;
    if (f.object) {
      std::string* keys = keys_.data() + f.keysStart;
      Value* vals = vals_.data() + f.valsStart;
      Value::Object o;
      o.reserve(n);
      bool ordered = true;
      for (std::size_t i = 1; i < n && ordered; ++i) ordered = keyBefore(keys[i - 1], keys[i]);
      if (ordered) {
        for (std::size_t i = 0; i < n; ++i) o.emplace_back(std::move(keys[i]), std::move(vals[i]));
      } else {
        // Sort positions, not members, so each member moves once; most keys differ in their
        // first 8 bytes, which are compared as one number. The sort is stable, so of repeated
        // keys the one written last comes last and is the one kept.
        order_.resize(n);
        for (std::size_t i = 0; i < n; ++i) order_[i] = {keyPrefix(keys[i]), static_cast<std::uint32_t>(i)};
        auto less = [keys](const Order& a, const Order& b) {
          if (a.prefix != b.prefix) return a.prefix < b.prefix;
          return keyBefore(keys[a.index], keys[b.index]);
        };
        if (n <= 16) {
          for (std::size_t i = 1; i < n; ++i) {
            for (std::size_t j = i; j > 0 && less(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
          }
        } else {
          std::stable_sort(order_.begin(), order_.end(), less);
        }
        for (std::size_t k = 0; k < n; ++k) {
          const std::uint32_t i = order_[k].index;
          if (k + 1 < n && order_[k + 1].prefix == order_[k].prefix && keys[order_[k + 1].index] == keys[i]) continue;
          o.emplace_back(std::move(keys[i]), std::move(vals[i]));
        }
      }
      keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(f.keysStart), keys_.end());
      vals_.erase(vals_.begin() + static_cast<std::ptrdiff_t>(f.valsStart), vals_.end());
      ValueAccess::setSortedObject(vals_.emplace_back(), std::move(o));
    } else if (f.valsStart == 0) {
      // The elements are the whole stack (a top-level array): it becomes the array as it is,
      // sparing a second copy of what may be a very long list.
      Value::Array a = std::move(vals_);
      vals_.clear();
      vals_.emplace_back(std::move(a));
    } else {
      Value::Array a(std::make_move_iterator(vals_.begin() + static_cast<std::ptrdiff_t>(f.valsStart)),
                     std::make_move_iterator(vals_.end()));
      vals_.erase(vals_.begin() + static_cast<std::ptrdiff_t>(f.valsStart), vals_.end());
      vals_.emplace_back(std::move(a));
    }
  }

  // path.key[index]... of the value being read, for mismatch errors.
  std::string placePath(std::string_view path, std::size_t base) const {
    std::string out(path);
    for (std::size_t i = base; i < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.object) {
        const std::size_t keysEnd = i + 1 < frames_.size() ? frames_[i + 1].keysStart : keys_.size();
        out += '.';
        out += keys_[keysEnd - 1];
      } else {
        const std::size_t valsEnd = i + 1 < frames_.size() ? frames_[i + 1].valsStart : vals_.size();
        out += '[';
        out += std::to_string(valsEnd - f.valsStart);
        out += ']';
      }
    }
    return out;
  }

  static void mergeInto(Value::Object& into, Value::Object&& from) {
    Value::Object merged;
    merged.reserve(into.size() + from.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < into.size() || j < from.size()) {
      if (j >= from.size() || (i < into.size() && into[i].first < from[j].first)) {
        merged.push_back(std::move(into[i++]));
      } else {
        if (i < into.size() && into[i].first == from[j].first) ++i;  // the later one replaces it
        merged.push_back(std::move(from[j++]));
      }
    }
    into = std::move(merged);
  }

  // The closing quote of a text whose bytes from p on are not decoded yet (p is not inside an
  // escape), or end. Quotes are rare in text: each one found is checked for the backslashes before
  // it, so the search runs at memchr's speed rather than stopping at every escape.
  static const unsigned char* closingQuote(const unsigned char* p, const unsigned char* end) noexcept {
    for (const unsigned char* q = p;; ++q) {
      q = static_cast<const unsigned char*>(std::memchr(q, '"', static_cast<std::size_t>(end - q)));
      if (q == nullptr) return end;
      std::size_t backslashes = 0;
      while (q - backslashes > p && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return q;
    }
  }

  // The rest of a text that holds escapes or invalid bytes; [start, p) needs no change. It is
  // decoded in one pass, written through a pointer into `out`, which is kept at least `ahead`
  // bytes longer than what is written: ordinary bytes are copied 16 at a time, stored before
  // they are checked, and no step writes more than 4 other bytes. The decoded text is at most as
  // long as the written one, but for invalid bytes (one becomes three). `out` starts at a size
  // that holds most texts whole; when that runs short, the rest of the text is measured to its
  // closing quote and `out` sized for it once.
  void readStringSlow(std::string& out, const unsigned char* start, const unsigned char* p) {
    const auto* const end = reinterpret_cast<const unsigned char*>(end_);
    constexpr std::size_t ahead = 32;
    constexpr std::size_t firstGuess = 256;
    std::size_t room = std::min(static_cast<std::size_t>(end - start), static_cast<std::size_t>(p - start) + firstGuess) + ahead;
    bool measured = false;
    out.resize(room);
    char* base = out.data();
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
      reserveLarge(out, room);
      out.resize(room);
      base = out.data();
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
      if (p == end) incomplete();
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
      if (c < 0x20) fail(reinterpret_cast<const char*>(p), "in string literal");
      // A backslash.
      if (end - p < 2) incomplete();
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
        default: fail(reinterpret_cast<const char*>(p + 1), "in string escape code");
      }
      p += 2;
      if (e == 'u') p = readUnicodeEscape(w, p);
    }
    out.resize(static_cast<std::size_t>(w - base));
    p_ = reinterpret_cast<const char*>(p) + 1;
  }

  // Four hex digits at p, checked.
  std::uint32_t hex4(const unsigned char* p) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (reinterpret_cast<const char*>(p + i) == end_) incomplete();
      const auto c = static_cast<char>(p[i]);
      if (!isHex(c)) fail(reinterpret_cast<const char*>(p + i), "in \\u hexadecimal character escape");
      v = v << 4 | static_cast<std::uint32_t>(hexValue(c));
    }
    return v;
  }

  // p is after "\u": four hex digits, paired with a following "\uXXXX" low surrogate when they
  // are a high surrogate. A surrogate that is not part of a pair gives U+FFFD. The character is
  // written at w: never longer than its escape.
  const unsigned char* readUnicodeEscape(char*& w, const unsigned char* p) const {
    const auto* const end = reinterpret_cast<const unsigned char*>(end_);
    std::uint32_t cp = hex4(p);
    p += 4;
    if (cp >= 0xD800 && cp < 0xE000) {
      if (cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u' &&
          std::all_of(p + 2, p + 6, [](unsigned char h) { return isHex(static_cast<char>(h)); })) {
        const std::uint32_t lo = hex4(p + 2);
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

  const char* begin_;
  const char* p_;
  const char* end_;
  bool atEnd_;
  Mismatch& mismatch_;
  std::size_t depth_ = 0;  // containers of records entered by forEachMember
  // The stacks a build works on. Each thread keeps one set for all its builds, so decoding a
  // message does not allocate them afresh; one build runs at a time on a thread.
  struct Scratch {
    std::vector<Frame> frames;
    std::vector<Value> vals;
    std::vector<std::string> keys;
    std::vector<Order> order;

    void clear() noexcept {
      // Kept between builds up to this many entries each; a deep or wide message's stacks go.
      constexpr std::size_t kKeep = 1024;
      frames.clear();
      vals.clear();
      keys.clear();
      order.clear();
      if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
      if (vals.capacity() > kKeep) std::vector<Value>().swap(vals);
      if (keys.capacity() > kKeep) std::vector<std::string>().swap(keys);
      if (order.capacity() > kKeep) std::vector<Order>().swap(order);
    }
  };
  static Scratch& threadScratch() {
    thread_local Scratch scratch;
    return scratch;
  }

  Scratch& scratch_;
  std::vector<Frame>& frames_;
  std::vector<Value>& vals_;
  std::vector<std::string>& keys_;
  std::vector<Order>& order_;
};

constexpr std::array<std::string_view, 4> responseFields = {"jsonrpc", "id", "result", "error"};
constexpr std::array<std::string_view, 2> errorFields = {"code", "message"};
constexpr std::array<std::string_view, 2> callToolFields = {"name", "arguments"};

// Runs `build` over a text and turns a fault into the result.
template <class F>
BuildResult run(std::string_view text, bool atEnd, Mismatch& mismatch, F&& build) {
  Builder b(text, atEnd, mismatch);
  BuildResult result;
  try {
    build(b);
    result.end = b.offset();
  } catch (BuildFault& fault) {
    result.fault = std::move(fault);
  }
  return result;
}

}  // namespace

BuildResult decodeResponse(std::string_view text, bool atEnd, MCPResponse& out, Mismatch& mismatch) {
  return run(text, atEnd, mismatch, [&out](Builder& b) {
    const char c = b.peek();
    if (c == 'n') {
      b.readNull();  // a top-level null leaves the record empty
      return;
    }
    if (c != '{') {
      b.mismatchAndSkip("MCPResponse", "an object");
      return;
    }
    b.forEachMember([&](std::string_view key) {
      switch (matchField(key, responseFields)) {
        case 0: b.readTextField(out.jsonrpc, "MCPResponse.jsonrpc"); break;
        case 1: b.readAnyField(out.id, "MCPResponse.id"); break;
        case 2: b.readObjectField(out.result, "MCPResponse.result"); break;
        case 3: {
          const char v = b.peek();
          if (v == 'n') {
            b.readNull();
            out.error.reset();
            break;
          }
          if (v != '{') {
            b.mismatchAndSkip("MCPResponse.error", "an object");
            break;
          }
          if (!out.error) out.error.emplace();  // a repeated "error" fills the same record
          MCPError& err = *out.error;
          b.forEachMember([&](std::string_view errKey) {
            switch (matchField(errKey, errorFields)) {
              case 0: b.readIntegerField(err.code, "MCPResponse.error.code"); break;
              case 1: b.readTextField(err.message, "MCPResponse.error.message"); break;
              default: b.skipValue();
            }
          });
          break;
        }
        default: b.skipValue();
      }
    });
  });
}

BuildResult decodeCallTool(std::string_view text, bool atEnd, CallToolBody& out, Mismatch& mismatch) {
  return run(text, atEnd, mismatch, [&out](Builder& b) {
    const char c = b.peek();
    if (c == 'n') {
      b.readNull();
      return;
    }
    if (c != '{') {
      b.mismatchAndSkip("CallToolBody", "an object");
      return;
    }
    b.forEachMember([&](std::string_view key) {
      switch (matchField(key, callToolFields)) {
        case 0: b.readTextField(out.name, "CallToolBody.name"); break;
        case 1: b.readObjectField(out.arguments, "CallToolBody.arguments"); break;
        default: b.skipValue();
      }
    });
  });
}

BuildResult buildValue(std::string_view text, bool atEnd, Value& out, Mismatch& mismatch, std::string_view path) {
  return run(text, atEnd, mismatch, [&](Builder& b) { out = b.readValue(path); });
}

}  // namespace detail

}  // namespace mcpbridge::json
