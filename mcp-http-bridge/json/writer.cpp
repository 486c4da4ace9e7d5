// The exact writer: compact, members sorted, the service's escaping and number forms. Trees are
// walked with an explicit stack, never by recursion.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>
#include <vector>

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json {

namespace detail {

Digits shortestDigits(double d) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  out.digits[out.count++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') out.digits[out.count++] = *p++;
  }
  ++p;  // 'e'
  const bool negExp = *p++ == '-';
  int e = 0;
  while (p < r.ptr) e = e * 10 + (*p++ - '0');
  out.exp = negExp ? -e : e;
  return out;
}

// Plain notation; at most 24 bytes for the exponents it is used with (-6 to 20).
char* writePlain(char* w, const Digits& g) {
  const auto count = static_cast<std::size_t>(g.count);
  if (g.exp >= 0) {
    const auto intDigits = static_cast<std::size_t>(g.exp + 1);
    if (count <= intDigits) {
      std::memcpy(w, g.digits, count);
      std::memset(w + count, '0', intDigits - count);
      return w + intDigits;
    }
    std::memcpy(w, g.digits, intDigits);
    w[intDigits] = '.';
    std::memcpy(w + intDigits + 1, g.digits + intDigits, count - intDigits);
    return w + count + 1;
  }
  const auto zeros = static_cast<std::size_t>(-g.exp - 1);
  *w++ = '0';
  *w++ = '.';
  std::memset(w, '0', zeros);
  std::memcpy(w + zeros, g.digits, count);
  return w + zeros + count;
}

// d.ddde±x with at least `minExpDigits` exponent digits; at most 26 bytes.
char* writeExponent(char* w, const Digits& g, int minExpDigits) {
  *w++ = g.digits[0];
  if (g.count > 1) {
    *w++ = '.';
    std::memcpy(w, g.digits + 1, static_cast<std::size_t>(g.count - 1));
    w += g.count - 1;
  }
  *w++ = 'e';
  *w++ = g.exp < 0 ? '-' : '+';
  const int e = g.exp < 0 ? -g.exp : g.exp;
  if (e < 10 && minExpDigits >= 2) *w++ = '0';
  return std::to_chars(w, w + 4, e).ptr;
}

}  // namespace detail

std::size_t encodedSizeHint(const Value& v) { return detail::sizeHint(v); }

namespace {

using detail::Digits;
using detail::shortestDigits;
using detail::writeExponent;
using detail::writePlain;

using detail::Sink;

constexpr char hexDigits[] = "0123456789abcdef";

// Integers below 2^53 are exact, and their shortest form is their decimal digits.
char* writeSmallInteger(char* w, double d) {
  if (d == 0) {
    if (std::signbit(d)) *w++ = '-';
    *w++ = '0';
    return w;
  }
  return std::to_chars(w, w + 24, static_cast<std::int64_t>(d)).ptr;
}

bool isSmallInteger(double d) noexcept { return std::fabs(d) < 9007199254740992.0 && d == std::trunc(d); }

// Writes a finite number; at most 32 bytes.
char* writeNumber(char* w, double d) {
  if (isSmallInteger(d)) return writeSmallInteger(w, d);
  if (d < 0) *w++ = '-';
  const Digits g = shortestDigits(d);
  const double a = std::fabs(d);
  if (a >= 1e-6 && a < 1e21) return writePlain(w, g);
  return writeExponent(w, g, 1);  // 1e-7, 1.5e-8, 1e-10, 1e+21
}

void putNumber(Sink& out, double d) {
  char* w = out.room(32);
  out.advance(static_cast<std::size_t>(writeNumber(w, d) - w));
}

// Writes the bytes of a literal at w and moves w past them.
template <std::size_t N>
void putLiteral(char*& w, const char (&text)[N]) noexcept {
  std::memcpy(w, text, N - 1);
  w += N - 1;
}

// Bytes of a text quoted at a time: each input byte writes at most 6 bytes, and 16 more may be
// stored ahead.
constexpr std::size_t quoteBlock = 4096;
constexpr std::size_t quoteRoom(std::size_t n) { return 6 * n + 16; }

// Writes the escaped form of the text bytes [p, stop) at w, where a character that starts before
// `stop` may run on to `end`; returns where it stopped (at or just past `stop`) and moves w on.
// Ordinary bytes are copied 16 at a time, stored before they are checked, so the room at w must
// be 6 * (stop - p) + 16. K is Writer, or CheckedWriter for a text known to be valid UTF-8.
template <detail::RunKind K>
const unsigned char* quoteRun(char*& wOut, const unsigned char* p, const unsigned char* stop,
                              const unsigned char* end) noexcept {
  char* w = wOut;
  for (;;) {
    (void)detail::copyRun<K>(p, w, stop, end);
    while (p < stop && !detail::stopTable<K>[*p]) *w++ = static_cast<char>(*p++);
    if (p >= stop) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      // CheckedWriter stops only at 0xE2, which begins a valid 3-byte sequence there.
      const std::size_t n = K == detail::RunKind::CheckedWriter ? 3 : utf8SequenceLength(p, end);
      if (n == 0) {
        putLiteral(w, "\\ufffd");  // a byte that begins no valid UTF-8 sequence
        ++p;
      } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript, so they are escaped like line feeds.
        putLiteral(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        for (std::size_t i = 0; i < n; ++i) *w++ = static_cast<char>(*p++);
      }
      continue;
    }
    switch (c) {
      case '"': putLiteral(w, "\\\""); break;
      case '\\': putLiteral(w, "\\\\"); break;
      case '\b': putLiteral(w, "\\b"); break;
      case '\f': putLiteral(w, "\\f"); break;
      case '\n': putLiteral(w, "\\n"); break;
      case '\r': putLiteral(w, "\\r"); break;
      case '\t': putLiteral(w, "\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
        std::memcpy(w, esc, 6);
        w += 6;
      }
    }
    ++p;
  }
  wOut = w;
  return p;
}

// `checked`: the text is known to be valid UTF-8.
void putQuoted(Sink& out, std::string_view text, bool checked) {
  using detail::RunKind;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out.put('"');
  while (p < end) {
    const auto* const stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), quoteBlock);
    char* const start = out.room(quoteRoom(static_cast<std::size_t>(stop - p)));
    char* w = start;
    p = checked ? quoteRun<RunKind::CheckedWriter>(w, p, stop, end) : quoteRun<RunKind::Writer>(w, p, stop, end);
    out.advance(static_cast<std::size_t>(w - start));
  }
  out.put('"');
}

Error nonFinite(double d) {
  std::string text = "json: cannot encode non-finite number ";
  text += std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
  return Error(std::move(text));
}

// The written size of a text, quotes included. K as for quoteRun.
template <detail::RunKind K>
std::size_t quotedSize(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::size_t size = text.size() + 2;
  for (;;) {
    p = detail::skipRun<K>(p, end);
    if (p == end) return size;
    const unsigned char c = *p;
    if (c < 0x80) {
      size += (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 1 : 5;
      ++p;
      continue;
    }
    const std::size_t n = K == detail::RunKind::CheckedWriter ? 3 : utf8SequenceLength(p, end);
    if (n == 0) {
      size += 5;
      ++p;
    } else {
      if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) size += 3;
      p += n;
    }
  }
}

// The writer as a walk visitor: compact, members in their stored (sorted) order.
class Writer {
 public:
  explicit Writer(Sink& out) : out_(out) {}
  bool scalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: out_.put("null"); break;
      case Value::Kind::Bool: out_.put(v.asBool() ? std::string_view("true") : std::string_view("false")); break;
      case Value::Kind::Number:
        if (!std::isfinite(v.asNumber())) {
          failed_ = nonFinite(v.asNumber());
          return false;
        }
        putNumber(out_, v.asNumber());
        break;
      case Value::Kind::String: putQuoted(out_, v.asString(), detail::ValueAccess::textChecked(v)); break;
      case Value::Kind::Array:
      case Value::Kind::Object: break;  // the walk opens containers itself
    }
    return true;
  }
  void openArray() { out_.put('['); }
  void closeArray() { out_.put(']'); }
  void openObject() { out_.put('{'); }
  void closeObject() { out_.put('}'); }
  void key(std::string_view k) {
    putQuoted(out_, k, false);
    out_.put(':');
  }
  void separator() { out_.put(','); }
  Status failed() { return std::move(failed_); }

 private:
  Sink& out_;
  Status failed_;
};

Status putValue(Sink& out, const Value& v) {
  Writer writer(out);
  detail::walk(v, writer);
  return writer.failed();
}

// Texts this long are sized exactly; shorter ones by their length, which is exact for most.
constexpr std::size_t exactSizeFrom = 4096;

std::size_t scalarSizeHint(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: return detail::textSizeHint(v.asString(), detail::ValueAccess::textChecked(v));
    case Value::Kind::Number: return detail::numberSizeHint(v.asNumber());
    default: return 5;
  }
}

}  // namespace

namespace detail {

// The encoded size, closely estimated from the tree's nodes (large texts counted exactly), so
// the output is sized once: a large value then costs no regrowth copies and no fresh pages for
// each doubling.
std::size_t textSizeHint(std::string_view text, bool checked) {
  if (text.size() < exactSizeFrom) return text.size() + 2;
  return checked ? quotedSize<RunKind::CheckedWriter>(text) : quotedSize<RunKind::Writer>(text);
}

std::size_t sizeHint(const Value& v) {
  using Kind = Value::Kind;
  if (const std::size_t known = ValueAccess::sizeHint(v); known != 0) return known + known / 16;
  std::size_t size = 0;
  detail::InlineStack<const Value*> work;
  work.push_back(&v);
  while (!work.empty()) {
    const Value* cur = work.back();
    work.pop_back();
    switch (cur->kind()) {
      case Kind::Null:
      case Kind::Bool:
      case Kind::Number:
      case Kind::String: size += scalarSizeHint(*cur); break;
      case Kind::Array:
        size += 2 + cur->asArray().size();
        for (const Value& e : cur->asArray()) {
          if (e.isArray() || e.isObject()) {
            work.push_back(&e);
          } else {
            size += scalarSizeHint(e);
          }
        }
        break;
      case Kind::Object:
        size += 2;
        for (const auto& [key, e] : cur->asObject()) {
          size += key.size() + 4;
          if (e.isArray() || e.isObject()) {
            work.push_back(&e);
          } else {
            size += scalarSizeHint(e);
          }
        }
        break;
    }
  }
  return size + size / 16;
}

}  // namespace detail

void appendNumber(std::string& out, double d) {
  Sink sink(out);
  if (!std::isfinite(d)) {
    sink.put("null");  // not reachable through encode, which refuses such numbers
    return;
  }
  putNumber(sink, d);
}

void appendJSONString(std::string& out, std::string_view text) {
  Sink sink(out);
  if (text.size() >= exactSizeFrom) sink.expect(quotedSize<detail::RunKind::Writer>(text) + quoteRoom(quoteBlock));
  putQuoted(sink, text, false);
}

Status encodeTo(std::string& out, const Value& v) {
  Sink sink(out);
  if (v.isArray() || v.isObject()) sink.expect(detail::sizeHint(v) + 16);
  return putValue(sink, v);
}

Expected<std::string> encode(const Value& v) {
  std::string out;
  if (auto err = encodeTo(out, v)) return std::move(*err);
  return out;
}

Expected<std::string> encode(const std::optional<Value>& v) {
  if (!v) return std::string("null");
  return encode(*v);
}

}  // namespace mcpbridge::json
