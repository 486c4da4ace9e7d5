// The reader: builds values and records from text the scanner has already accepted as one
// complete JSON value, so building never meets a syntax error; and the stream reader, which
// buffers chunks, scans them once and builds each value when its last byte has arrived.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

#include "mcp-http-bridge/mcp/json.hpp"
#include "mcp-http-bridge/mcp/json_internal.hpp"

namespace mcpbridge::json {

namespace detail {

namespace {

constexpr bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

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
    const char lower = (want >= 'A' && want <= 'Z') ? static_cast<char>(want + 32) : want;
    if (c < 0x80) {
      const char got = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      if (got != lower) return false;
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

class Builder {
 public:
  Builder(std::string_view text, Mismatch& mismatch)
      : p_(text.data()), end_(text.data() + text.size()), mismatch_(mismatch) {}

  void skipSpace() noexcept {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  // The first byte of the value at hand (after whitespace).
  char peek() noexcept {
    skipSpace();
    return *p_;
  }

  // The name of the kind of value at hand, as mismatch errors show it.
  const char* kindName() noexcept {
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

  void report(std::string_view found, std::string_view path, std::string_view want) {
    if (mismatch_.found) return;
    mismatch_.found = true;
    mismatch_.text = "json: found ";
    mismatch_.text.append(found).append(" where ").append(path).append(" takes ").append(want);
  }

  // Consumes a value of the wrong kind after reporting it.
  void mismatchAndSkip(std::string_view path, std::string_view want) {
    report(kindName(), path, want);
    skipValue();
  }

  void skipValue() {
    std::size_t depth = 0;
    do {
      skipSpace();
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++depth;
        ++p_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++p_;
      } else if (c == '"') {
        skipString();
      } else if (c == ',' || c == ':') {
        ++p_;
        continue;
      } else {
        while (p_ < end_ && !isSpace(*p_) && *p_ != ',' && *p_ != ']' && *p_ != '}') ++p_;
      }
    } while (depth > 0);
  }

  void skipString() {
    ++p_;
    for (;;) {
      const char c = *p_++;
      if (c == '"') return;
      if (c == '\\') ++p_;
    }
  }

  void skipNull() {
    skipSpace();
    p_ += 4;
  }

  // Reads the text at hand (at its opening quote) into `out`, replacing its contents.
  void readString(std::string& out) {
    const auto* const end = reinterpret_cast<const unsigned char*>(end_);
    const auto* const start = reinterpret_cast<const unsigned char*>(p_) + 1;
    const auto* p = start;
    for (;;) {
      p = skipRun<RunKind::Builder>(p, end);
      if (*p == '"') {
        // No escape and no invalid byte: the text is its bytes.
        out.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
        p_ = reinterpret_cast<const char*>(p) + 1;
        return;
      }
      if (*p < 0x80) break;  // a backslash
      const std::size_t n = utf8SequenceLength(p, end);
      if (n == 0) break;
      p += n;
    }
    readStringSlow(out, start, p);
  }

  std::string readString() {
    std::string s;
    readString(s);
    return s;
  }

  struct Number {
    std::string_view literal;
    double value = 0;
    bool inRange = true;
  };

  Number readNumber() {
    skipSpace();
    Number n;
    const char* start = p_;
    bool simple = true;  // an integer of at most 15 digits: exact without from_chars
    if (*p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    if (p_ - digits > 15) simple = false;
    if (p_ < end_ && *p_ == '.') {
      simple = false;
      ++p_;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      simple = false;
      ++p_;
      if (*p_ == '+' || *p_ == '-') ++p_;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    n.literal = std::string_view(start, static_cast<std::size_t>(p_ - start));
    if (simple) {
      std::int64_t v = 0;
      for (const char* q = digits; q < p_; ++q) v = v * 10 + (*q - '0');
      n.value = static_cast<double>(v);
      if (*start == '-') n.value = -n.value;
      return n;
    }
    const auto r = std::from_chars(start, p_, n.value);
    if (r.ec == std::errc::result_out_of_range) {
      if (overflows(n.literal)) {
        n.inRange = false;
      } else {
        n.value = *start == '-' ? -0.0 : 0.0;  // too small to represent: reads as zero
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
      switch (peek()) {
        case '{':
          ++p_;
          if (peek() == '}') {
            ++p_;
            vals_.emplace_back(Value::Object{});
            break;
          }
          frames_.push_back({true, vals_.size(), keys_.size()});
          keys_.emplace_back();
          readKey(keys_.back());
          continue;
        case '[':
          ++p_;
          if (peek() == ']') {
            ++p_;
            vals_.emplace_back(Value::Array{});
            break;
          }
          frames_.push_back({false, vals_.size(), keys_.size()});
          continue;
        case '"': {
          std::string text;
          readString(text);
          vals_.emplace_back(std::move(text));
          break;
        }
        case 't':
          p_ += 4;
          vals_.emplace_back(true);
          break;
        case 'f':
          p_ += 5;
          vals_.emplace_back(false);
          break;
        case 'n':
          p_ += 4;
          vals_.emplace_back();
          break;
        default: {
          const Number n = readNumber();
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
        skipSpace();
        const char c = *p_++;
        const Frame f = frames_.back();
        if (c == ',') {
          if (f.object) {
            keys_.emplace_back();
            readKey(keys_.back());
          }
          more = true;
          break;
        }
        frames_.pop_back();
        closeContainer(f);
      }
      if (!more) break;
    }
    Value v = std::move(vals_.back());
    vals_.pop_back();
    return v;
  }

  // Calls onMember(key) for each member of the object at hand; onMember consumes the value.
  template <class F>
  void forEachMember(F&& onMember) {
    skipSpace();
    ++p_;  // '{'
    if (peek() == '}') {
      ++p_;
      return;
    }
    std::string key;
    for (;;) {
      skipSpace();
      readString(key);
      skipSpace();
      ++p_;  // ':'
      onMember(std::string_view(key));
      skipSpace();
      if (*p_++ == '}') return;  // else ','
    }
  }

  // A text field: a text replaces it, null leaves it, anything else is a mismatch.
  void readTextField(std::string& field, std::string_view path) {
    const char c = peek();
    if (c == '"') {
      readString(field);
    } else if (c == 'n') {
      skipNull();
    } else {
      mismatchAndSkip(path, "a string");
    }
  }

  // A 64-bit integer field: only an integer literal (no fraction, no exponent) that fits.
  void readIntegerField(std::int64_t& field, std::string_view path) {
    const char c = peek();
    if (c == 'n') {
      skipNull();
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
      skipNull();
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
      skipNull();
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
  struct Frame {
    bool object;
    std::size_t valsStart;
    std::size_t keysStart;
  };

  void readKey(std::string& key) {
    skipSpace();
    readString(key);
    skipSpace();
    ++p_;  // ':'
  }

  void closeContainer(const Frame& f) {
    const std::size_t n = vals_.size() - f.valsStart;
    if (f.object) {
      std::string* keys = keys_.data() + f.keysStart;
      Value* vals = vals_.data() + f.valsStart;
      Value::Object o;
      o.reserve(n);
      bool ordered = true;
      for (std::size_t i = 1; i < n && ordered; ++i) ordered = keys[i - 1] < keys[i];
      if (ordered) {
        for (std::size_t i = 0; i < n; ++i) o.emplace_back(std::move(keys[i]), std::move(vals[i]));
      } else {
        // Sort positions, not members, so each member moves once. The sort is stable, so of
        // repeated keys the one written last comes last and is the one kept.
        order_.resize(n);
        for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
        auto less = [keys](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; };
        if (n <= 16) {
          for (std::size_t i = 1; i < n; ++i) {
            for (std::size_t j = i; j > 0 && less(order_[j], order_[j - 1]); --j) std::swap(order_[j], order_[j - 1]);
          }
        } else {
          std::stable_sort(order_.begin(), order_.end(), less);
        }
        for (std::size_t k = 0; k < n; ++k) {
          const std::uint32_t i = order_[k];
          if (k + 1 < n && keys[order_[k + 1]] == keys[i]) continue;
          o.emplace_back(std::move(keys[i]), std::move(vals[i]));
        }
      }
      keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(f.keysStart), keys_.end());
      vals_.erase(vals_.begin() + static_cast<std::ptrdiff_t>(f.valsStart), vals_.end());
      vals_.push_back(ValueAccess::sortedObject(std::move(o)));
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

  // Whether an out-of-range literal is too large (rather than too small) for a double: its
  // decimal magnitude is at least 1.
  static bool overflows(std::string_view lit) {
    std::size_t i = lit[0] == '-' ? 1 : 0;
    long long mag = 0;  // decimal exponent of the leading non-zero digit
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
    mag = intDigits > 0 ? intDigits - 1 + exp : -leadingFracZeros - 1 + exp;
    return mag >= 0;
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

  // The rest of a text that holds escapes or invalid bytes; [start, p) needs no change. The
  // decoded text is at most as long as the written one, but for invalid bytes (one becomes
  // three), so reserving that length makes the appends below copy without regrowth.
  void readStringSlow(std::string& out, const unsigned char* start, const unsigned char* p) {
    const auto* const end = reinterpret_cast<const unsigned char*>(end_);
    const auto* close = p;
    for (;;) {
      close = skipRun<RunKind::Quote>(close, end);
      if (*close == '"') break;
      close += 2;  // an escape: its second byte may be a quote
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(close - start));
    out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    for (;;) {
      const unsigned char c = *p;
      if (c == '"') break;
      if (c == '\\') {
        const char e = static_cast<char>(p[1]);
        p += 2;
        switch (e) {
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': p = readUnicodeEscape(out, p, end); break;
          default: out += e;  // '"', '\\', '/'
        }
      } else {
        out += replacementChar;  // a byte that begins no valid UTF-8 sequence
        ++p;
      }
      const auto* run = p;
      for (;;) {
        p = skipRun<RunKind::Builder>(p, end);
        if (*p < 0x80) break;
        const std::size_t n = utf8SequenceLength(p, end);
        if (n == 0) break;
        p += n;
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    }
    p_ = reinterpret_cast<const char*>(p) + 1;
  }

  static std::uint32_t hex4(const unsigned char* q) noexcept {
    return static_cast<std::uint32_t>(hexValue(static_cast<char>(q[0])) << 12 | hexValue(static_cast<char>(q[1])) << 8 |
                                      hexValue(static_cast<char>(q[2])) << 4 | hexValue(static_cast<char>(q[3])));
  }

  // p is after "\u": four hex digits, paired with a following "\uXXXX" low surrogate when they
  // are a high surrogate. A surrogate that is not part of a pair gives U+FFFD.
  static const unsigned char* readUnicodeEscape(std::string& out, const unsigned char* p, const unsigned char* end) {
    std::uint32_t cp = hex4(p);
    p += 4;
    if (cp >= 0xD800 && cp < 0xE000) {
      if (cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        const std::uint32_t lo = hex4(p + 2);
        if (lo >= 0xDC00 && lo < 0xE000) {
          appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
          return p + 6;
        }
      }
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
    return p;
  }

  const char* p_;
  const char* end_;
  Mismatch& mismatch_;
  std::vector<Frame> frames_;
  std::vector<Value> vals_;
  std::vector<std::string> keys_;
  std::vector<std::uint32_t> order_;
};

constexpr std::array<std::string_view, 4> responseFields = {"jsonrpc", "id", "result", "error"};
constexpr std::array<std::string_view, 2> errorFields = {"code", "message"};
constexpr std::array<std::string_view, 2> callToolFields = {"name", "arguments"};

}  // namespace

void decodeResponse(std::string_view text, MCPResponse& out, Mismatch& mismatch) {
  Builder b(text, mismatch);
  const char c = b.peek();
  if (c == 'n') return;  // a top-level null leaves the record empty
  if (c != '{') {
    b.report(b.kindName(), "MCPResponse", "an object");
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
          b.skipNull();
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
}

void decodeCallTool(std::string_view text, CallToolBody& out, Mismatch& mismatch) {
  Builder b(text, mismatch);
  const char c = b.peek();
  if (c == 'n') return;
  if (c != '{') {
    b.report(b.kindName(), "CallToolBody", "an object");
    return;
  }
  b.forEachMember([&](std::string_view key) {
    switch (matchField(key, callToolFields)) {
      case 0: b.readTextField(out.name, "CallToolBody.name"); break;
      case 1: b.readObjectField(out.arguments, "CallToolBody.arguments"); break;
      default: b.skipValue();
    }
  });
}

Value buildValue(std::string_view text, Mismatch& mismatch, std::string_view path) {
  Builder b(text, mismatch);
  return b.readValue(path);
}

}  // namespace detail

// ---- Whole texts -----------------------------------------------------------------------------

namespace {

const char* const unexpectedEOF = "unexpected EOF";

// Scans the first value of `text`; on success `span` is the value's text.
Status scanFirst(std::string_view text, detail::Scanner& scanner, std::string_view& span) {
  switch (scanner.feed(text.data(), text.size(), true)) {
    case detail::Scanner::Step::Error: return Error(scanner.message());
    case detail::Scanner::Step::NeedMore: return Error(unexpectedEOF);
    case detail::Scanner::Step::Complete: break;
  }
  span = text.substr(scanner.valueStart(), scanner.pos() - scanner.valueStart());
  return std::nullopt;
}

}  // namespace

Expected<Value> parse(std::string_view text) {
  detail::Scanner scanner;
  std::string_view span;
  if (auto err = scanFirst(text, scanner, span)) return std::move(*err);
  for (std::size_t i = scanner.pos(); i < text.size(); ++i) {
    const char c = text[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      return Error("invalid character " + detail::quoteByte(static_cast<unsigned char>(c)) +
                   " after top-level value");
    }
  }
  detail::Mismatch mismatch;
  Value v = detail::buildValue(span, mismatch, "value");
  if (mismatch.found) return Error(std::move(mismatch.text));
  return v;
}

Expected<CallToolBody> decodeCallToolBody(std::string_view body) {
  detail::Scanner scanner;
  std::string_view span;
  if (auto err = scanFirst(body, scanner, span)) return std::move(*err);
  CallToolBody out;
  detail::Mismatch mismatch;
  detail::decodeCallTool(span, out, mismatch);
  if (mismatch.found) return Error(std::move(mismatch.text));
  return out;
}

// ---- The stream reader -----------------------------------------------------------------------

struct StreamReader::State {
  // Bytes received and not yet consumed are buf[begin, end). While a value is being scanned,
  // begin is its first byte; the scanner's position is where scanning continues.
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  detail::Scanner scanner;
  bool skippingLine = false;  // after a syntax error: dropping input up to the next line feed
  bool atEOF = false;
  bool failed = false;
  bool ended = false;  // every later read reports end of stream
  std::string failure;

  void dropConsumed() {
    const std::size_t live = end - begin;
    if (begin == 0) return;
    std::memmove(buf.get(), buf.get() + begin, live);
    scanner.shift(begin);
    begin = 0;
    end = live;
  }
};

StreamReader::StreamReader() : state_(new State) {}
StreamReader::~StreamReader() { delete state_; }

char* StreamReader::prepare(std::size_t n) {
  State& s = *state_;
  if (s.cap - s.end < n) {
    const std::size_t live = s.end - s.begin;
    if (s.begin >= live && s.cap - live >= n) {
      // Moving the live bytes costs no more than the bytes already consumed before them.
      s.dropConsumed();
    } else {
      const std::size_t cap = std::max({s.cap * 2, live + n, std::size_t{4096}});
      std::unique_ptr<char[]> grown(new char[cap]);
      if (live > 0) std::memcpy(grown.get(), s.buf.get() + s.begin, live);
      s.buf = std::move(grown);
      s.cap = cap;
      s.scanner.shift(s.begin);
      s.begin = 0;
      s.end = live;
    }
  }
  return s.buf.get() + s.end;
}

void StreamReader::commit(std::size_t k) { state_->end += k; }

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

StreamReader::Result StreamReader::next(MCPResponse& out) {
  using Step = detail::Scanner::Step;
  State& s = *state_;
  if (s.ended) return {Outcome::EndOfStream, {}};
  if (s.skippingLine) {
    const std::size_t from = s.scanner.pos();
    const void* nl = s.end > from ? std::memchr(s.buf.get() + from, '\n', s.end - from) : nullptr;
    if (nl != nullptr) {
      s.skippingLine = false;
      s.begin = static_cast<std::size_t>(static_cast<const char*>(nl) - s.buf.get()) + 1;
      s.scanner.setPos(s.begin);
    } else {
      s.begin = s.end;
      s.scanner.setPos(s.end);
    }
  }
  if (!s.skippingLine) {
    const Step step = s.scanner.feed(s.buf.get(), s.end, s.atEOF && !s.failed);
    // Whitespace before a value is consumed; a value's bytes stay until it is complete.
    s.begin = s.scanner.started() ? s.scanner.valueStart() : s.scanner.pos();
    if (step == Step::Complete) {
      const std::size_t start = s.scanner.valueStart();
      const std::size_t stop = s.scanner.pos();
      detail::Mismatch mismatch;
      detail::decodeResponse(std::string_view(s.buf.get() + start, stop - start), out, mismatch);
      s.begin = stop;
      s.scanner.reset();
      if (s.begin == s.end && s.cap > (std::size_t{1} << 20)) {
        // Give back the room a large message needed.
        s.buf.reset();
        s.cap = s.begin = s.end = 0;
        s.scanner.setPos(0);
      }
      if (mismatch.found) return {Outcome::Mismatch, std::move(mismatch.text)};
      return {Outcome::Decoded, {}};
    }
    if (step == Step::Error) {
      // Resume after the line feed that ends the offending line; the offending byte may be it.
      std::string text = s.scanner.message();
      s.scanner.reset();
      s.begin = s.scanner.pos();
      s.skippingLine = true;
      return {Outcome::SyntaxError, std::move(text)};
    }
  }
  if (s.failed) {
    s.ended = true;
    return {Outcome::ReadFailure, std::move(s.failure)};
  }
  if (s.atEOF) {
    s.ended = true;
    if (!s.skippingLine && s.scanner.started()) return {Outcome::UnexpectedEOF, unexpectedEOF};
    return {Outcome::EndOfStream, {}};
  }
  return {Outcome::NeedMore, {}};
}

}  // namespace mcpbridge::json
