// The log text of values: how the log shows an id, a result or any other value. Trees are
// walked with an explicit stack, never by recursion.
#include <cmath>
#include <ostream>

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json {

namespace {

void appendLogNumber(std::string& out, double d) {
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
  char buf[40];
  char* w = buf;
  if (d < 0) *w++ = '-';
  const detail::Digits g = detail::shortestDigits(d);
  if (g.exp >= -4 && g.exp <= 5) {
    w = detail::writePlain(w, g);
  } else {
    w = detail::writeExponent(w, g, 2);  // 1e+06, 1e-05
  }
  out.append(buf, w);
}

// The log text as a walk visitor: texts bare, arrays as [a b], objects as map[k:v ...].
class LogText {
 public:
  explicit LogText(std::string& out) : out_(out) {}
  bool scalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: out_ += "<nil>"; break;
      case Value::Kind::Bool: out_ += v.asBool() ? "true" : "false"; break;
      case Value::Kind::Number: appendLogNumber(out_, v.asNumber()); break;
      case Value::Kind::String: out_ += v.asString(); break;
      case Value::Kind::Array:
      case Value::Kind::Object: break;  // the walk opens containers itself
    }
    return true;
  }
  void openArray() { out_ += '['; }
  void closeArray() { out_ += ']'; }
  void openObject() { out_ += "map["; }
  void closeObject() { out_ += ']'; }
  void key(std::string_view k) {
    out_ += k;
    out_ += ':';
  }
  void separator() { out_ += ' '; }

 private:
  std::string& out_;
};

void appendLogValue(std::string& out, const Value& v) {
  LogText text(out);
  detail::walk(v, text);
}
}  // namespace

std::string logText(const Value& v) {
  std::string out;
  appendLogValue(out, v);
  return out;
}

std::string logText(const std::optional<Value>& v) {
  if (!v) return "<nil>";
  return logText(*v);
}

std::ostream& operator<<(std::ostream& os, const Value& v) {
  auto text = encode(v);
  return os << (text ? *text : logText(v));
}

std::string resultLogText(const std::optional<Value>& v) {
  std::string out;
  appendResultLogText(out, v);
  return out;
}

void appendResultLogText(std::string& out, const std::optional<Value>& v) {
  // An absent or null result is an empty map in the log.
  if (!v || v->isNull()) {
    out += "map[]";
    return;
  }
  if (v->isArray() || v->isObject()) {
    // The log text is about as long as the JSON text (no quotes or escapes, "map[" for "{"); the
    // margin keeps a large text from one regrowth copy.
    const std::size_t hint = detail::sizeHint(*v);
    reserveLarge(out, out.size() + hint + hint / 8 + 64);
  }
  appendLogValue(out, *v);
}

}  // namespace mcpbridge::json
