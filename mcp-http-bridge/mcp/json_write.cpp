// The exact writer (compact, members sorted, the service's escaping and number forms) and the
// "%v" / "%+v" log renderings. Trees are walked with an explicit stack, never by recursion.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "mcp-http-bridge/mcp/json.hpp"
#include "mcp-http-bridge/mcp/json_internal.hpp"

namespace mcpbridge::json {

namespace {

// 0: written as it is; 1: escaped; 2: first byte of a non-ASCII sequence, checked as UTF-8.
constexpr std::array<std::uint8_t, 256> quoteClass = [] {
  // Entries not set below stay 0, so 0x7F and the rest of printable ASCII are copied raw. Class 1
  // marks single bytes that need a backslash form, and every class 1 byte is below 0x80.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

constexpr char hexDigits[] = "0123456789abcdef";

// The shortest round-trip digits of a finite, non-zero |d| and its decimal exponent:
// d = 0.<digits> * 10^(exp + 1), i.e. digits[0] is the 10^exp place.
struct Digits {
  // A double's shortest form has at most 17 significant digits, so 20 bytes are enough. There is
  // no terminating NUL; readers must go by `count`.
  char digits[20];
  int count = 0;
  int exp = 0;
};

// Reads the digits back out of the scientific form: 0.00015 prints as "1.5e-04", giving digits
// "15", count 2, exp -4. The sign of `d` is dropped, so callers write '-' themselves. NaN and
// infinity must be filtered out first, because their text does not have the shape parsed here.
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
  // The scientific form always has an exponent sign, so this byte is consumed whether it is '+' or
  // '-'.
  const bool negExp = *p++ == '-';
  int e = 0;
  while (p < r.ptr) e = e * 10 + (*p++ - '0');
  out.exp = negExp ? -e : e;
  return out;
}

// Places the decimal point by `exp`, in three layouts: "12" with exp 3 is padded to 1200, "125"
// with exp 1 is split into 12.5, and "15" with exp -3 gets leading zeros to become 0.0015.
void appendPlain(std::string& out, const Digits& g) {
  if (g.exp >= 0) {
    if (g.count <= g.exp + 1) {
      out.append(g.digits, static_cast<std::size_t>(g.count));
      out.append(static_cast<std::size_t>(g.exp + 1 - g.count), '0');
    } else {
      out.append(g.digits, static_cast<std::size_t>(g.exp + 1));
      out += '.';
      out.append(g.digits + g.exp + 1, static_cast<std::size_t>(g.count - g.exp - 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-g.exp - 1), '0');
    out.append(g.digits, static_cast<std::size_t>(g.count));
  }
}

// d.ddde±x with at least `minExpDigits` exponent digits.
void appendExponent(std::string& out, const Digits& g, int minExpDigits) {
  out += g.digits[0];
  if (g.count > 1) {
    out += '.';
    out.append(g.digits + 1, static_cast<std::size_t>(g.count - 1));
  }
  out += 'e';
  out += g.exp < 0 ? '-' : '+';
  const int e = g.exp < 0 ? -g.exp : g.exp;
  // Only a one-digit exponent is ever padded, and by one zero: 6 becomes 06 when two digits are
  // asked for, while 21 or 308 is unchanged.
  if (e < 10 && minExpDigits >= 2) out += '0';
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, e);
  out.append(buf, r.ptr);
}

// Integers below 2^53 are exact, and their shortest form is their decimal digits.
bool appendSmallInteger(std::string& out, double d) {
  // The negated comparison also turns away NaN, for which `<` is false, and infinity fails it too.
  // The cast to int64 below is therefore always in range.
  if (!(std::fabs(d) < 9007199254740992.0) || d != std::trunc(d)) return false;
  // Zero is handled apart because the integer cast would lose the sign of -0.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return true;
  }
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
  out.append(buf, r.ptr);
  return true;
}

Error nonFinite(double d) {
  std::string text = "json: cannot encode non-finite number ";
  text += std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
  return Error(std::move(text));
}

}  // namespace

void appendNumber(std::string& out, double d) {
  // Takes zero as well as small integers, so shortestDigits below never sees a zero.
  if (appendSmallInteger(out, d)) return;
  if (!std::isfinite(d)) {
    out += "null";  // not reachable through encode, which refuses such numbers
    return;
  }
  if (d < 0) out += '-';
  const Digits g = shortestDigits(d);
  const double a = std::fabs(d);
  // The bounds are on magnitude: 1e-6 is written 0.000001 and 1e20 as a 1 with twenty zeros, while
  // 1e21 switches to the exponent form.
  if (a >= 1e-6 && a < 1e21) {
    appendPlain(out, g);
  } else {
    appendExponent(out, g, 1);  // 1e-7, 1.5e-8, 1e-10, 1e+21
  }
}

void appendQuoted(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (p < end) {
    // Unescaped bytes are gathered into one run and appended together rather than byte by byte.
    const auto* run = p;
    while (p < end && quoteClass[*p] == 0) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= end) break;
    const unsigned char c = *p;
    if (quoteClass[c] == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', hexDigits[c >> 4], hexDigits[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++p;
      continue;
    }
    const std::size_t n = detail::utf8SequenceLength(p, end);
    if (n == 0) {
      // Only one byte is skipped, so the scan resumes at the very next byte and a valid character
      // after a bad byte is kept.
      out += "\\ufffd";
      ++p;
    } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript.
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  out += '"';
}

// Depth-first walk in which each open container has a frame on `stack`. For [1,{"a":null}] it
// writes '[', 1, a comma, opens the object, writes "a":null, then closes with '}' and ']'. Frames
// point into `v`, so the tree must not change during the call. On error `out` keeps the partial
// text, which callers must discard.
Status encodeTo(std::string& out, const Value& v) {
  using Kind = Value::Kind;
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  const Value* cur = &v;
  for (;;) {
    // Write `cur`; a non-empty container is opened and its first element becomes `cur`.
    switch (cur->kind()) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += cur->asBool() ? "true" : "false"; break;
      case Kind::Number:
        if (!std::isfinite(cur->asNumber())) return nonFinite(cur->asNumber());
        appendNumber(out, cur->asNumber());
        break;
      case Kind::String: appendQuoted(out, cur->asString()); break;
      case Kind::Array:
        if (cur->asArray().empty()) {
          out += "[]";
          break;
        }
        out += '[';
        // `next` starts at 1 because element 0 becomes `cur` right away; `continue` skips the
        // closing loop so that element is written first.
        stack.push_back({cur, 1});
        cur = &cur->asArray()[0];
        continue;
      case Kind::Object:
        if (cur->asObject().empty()) {
          out += "{}";
          break;
        }
        out += '{';
        stack.push_back({cur, 1});
        // Members go out in the order asObject() holds them; nothing here sorts.
        appendQuoted(out, cur->asObject()[0].first);
        out += ':';
        cur = &cur->asObject()[0].second;
        continue;
    }
    // Move on to the next element, closing every container that is finished.
    for (;;) {
      // No open container left means the root value is complete; the empty status signals success.
      if (stack.empty()) return std::nullopt;
      Frame& top = stack.back();
      if (top.container->isArray()) {
        const auto& a = top.container->asArray();
        if (top.next < a.size()) {
          out += ',';
          cur = &a[top.next++];
          break;
        }
        out += ']';
      } else {
        const auto& o = top.container->asObject();
        if (top.next < o.size()) {
          out += ',';
          // The name is written before `next` is advanced below, so name and value come from the
          // same member.
          appendQuoted(out, o[top.next].first);
          out += ':';
          cur = &o[top.next++].second;
          break;
        }
        out += '}';
      }
      stack.pop_back();
    }
  }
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

Expected<std::string> encode(const MCPRequest& r) {
  std::string out;
  out += "{\"jsonrpc\":";
  appendQuoted(out, r.jsonrpc);
  // An absent id leaves the member out, while an id that is present but holds null is written as
  // "id":null.
  if (r.id) {
    out += ",\"id\":";
    if (auto err = encodeTo(out, *r.id)) return std::move(*err);
  }
  out += ",\"method\":";
  appendQuoted(out, r.method);
  // Absent, null and {} params are all left out; an empty array is still written as [].
  if (r.params && !r.params->isNull() && !(r.params->isObject() && r.params->asObject().empty())) {
    out += ",\"params\":";
    if (auto err = encodeTo(out, *r.params)) return std::move(*err);
  }
  out += '}';
  return out;
}

Expected<std::string> encodeLine(const MCPRequest& r) {
  auto text = encode(r);
  // Added only on success. It is the only raw line feed in the text, since appendQuoted escapes
  // those inside strings and the writer adds no whitespace, so one request stays one line.
  if (text) text->push_back('\n');
  return text;
}

// ---- %v and %+v ------------------------------------------------------------------------------

namespace {

// Unlike the encoder this cannot fail, so NaN and the infinities get a text here, before
// shortestDigits, which needs a finite value.
void appendNumberV(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  if (d < 0) out += '-';
  const Digits g = shortestDigits(d);
  // The choice goes by decimal exponent: 0.0001 and 123456 stay plain, while 1234567 has exp 6 and
  // becomes 1.234567e+06.
  if (g.exp >= -4 && g.exp <= 5) {
    appendPlain(out, g);
  } else {
    appendExponent(out, g, 2);  // 1e+06, 1e-05
  }
}

// The same walk as encodeTo, but with spaces between elements and strings copied unquoted and
// unescaped: {"a":[1,"x y"]} gives map[a:[1 x y]]. The result is for reading and cannot be parsed
// back reliably.
void appendV(std::string& out, const Value& v) {
  using Kind = Value::Kind;
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  const Value* cur = &v;
  for (;;) {
    switch (cur->kind()) {
      case Kind::Null: out += "<nil>"; break;
      case Kind::Bool: out += cur->asBool() ? "true" : "false"; break;
      case Kind::Number: appendNumberV(out, cur->asNumber()); break;
      case Kind::String: out += cur->asString(); break;
      case Kind::Array:
        out += '[';
        if (cur->asArray().empty()) {
          out += ']';
          break;
        }
        stack.push_back({cur, 1});
        cur = &cur->asArray()[0];
        continue;
      case Kind::Object:
        out += "map[";
        if (cur->asObject().empty()) {
          out += ']';
          break;
        }
        stack.push_back({cur, 1});
        out += cur->asObject()[0].first;
        out += ':';
        cur = &cur->asObject()[0].second;
        continue;
    }
    for (;;) {
      if (stack.empty()) return;
      Frame& top = stack.back();
      if (top.container->isArray()) {
        const auto& a = top.container->asArray();
        if (top.next < a.size()) {
          out += ' ';
          cur = &a[top.next++];
          break;
        }
      } else {
        const auto& o = top.container->asObject();
        if (top.next < o.size()) {
          out += ' ';
          out += o[top.next].first;
          out += ':';
          cur = &o[top.next++].second;
          break;
        }
      }
      // Arrays and maps both end in ']', so one append closes either kind.
      out += ']';
      stack.pop_back();
    }
  }
}

}  // namespace

std::string formatV(const Value& v) {
  std::string out;
  appendV(out, v);
  return out;
}

std::string formatV(const std::optional<Value>& v) {
  if (!v) return "<nil>";
  return formatV(*v);
}

// Only the top level is treated specially: a null nested inside the result still prints as <nil>,
// and formatV prints <nil> for an absent value.
std::string formatPlusV(const std::optional<Value>& v) {
  // An absent or null result is an empty map in the log.
  if (!v || v->isNull()) return "map[]";
  return formatV(*v);
}

}  // namespace mcpbridge::json
