// The log text of values: how the log shows an id, a result or any other value. Trees are
// walked with an explicit stack, never by recursion.
#include <cmath>
#include <cstring>
#include <ostream>

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json {

namespace {

using detail::Sink;

void appendLogNumber(Sink& out, double d) {
  if (std::isnan(d)) {
    out.put("NaN");
    return;
  }
  if (std::isinf(d)) {
    out.put(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (d == 0) {
    out.put(std::signbit(d) ? "-0" : "0");
    return;
  }
  char* const start = out.room(40);
  char* w = start;
  if (d < 0) *w++ = '-';
  const detail::Digits g = detail::shortestDigits(d);
  if (g.exp >= -4 && g.exp <= 5) {
    w = detail::writePlain(w, g);
  } else {
    w = detail::writeExponent(w, g, 2);  // 1e+06, 1e-05
  }
  out.advance(static_cast<std::size_t>(w - start));
}

// The log text as a walk visitor: texts bare, arrays as [a b], objects as map[k:v ...].
class LogText {
 public:
  explicit LogText(Sink& out) : out_(out) {}
  bool scalar(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Null: out_.put("<nil>"); break;
      case Value::Kind::Bool: out_.put(v.asBool() ? std::string_view("true") : std::string_view("false")); break;
      case Value::Kind::Number: appendLogNumber(out_, v.asNumber()); break;
      case Value::Kind::String: out_.put(v.asString()); break;
      case Value::Kind::Array:
      case Value::Kind::Object: break;  // the walk opens containers itself
    }
    return true;
  }
  void openArray() { out_.put('['); }
  void closeArray() { out_.put(']'); }
  void openObject() { out_.put("map["); }
  void closeObject() { out_.put(']'); }
  void key(std::string_view k) {
    char* w = out_.room(k.size() + 1);
    std::memcpy(w, k.data(), k.size());
    w[k.size()] = ':';
    out_.advance(k.size() + 1);
  }
  void separator() { out_.put(' '); }

 private:
  Sink& out_;
};

// `expect`: about how long the text will be, to size the output once.
void appendLogValue(std::string& out, const Value& v, std::size_t expect = 0) {
  Sink sink(out);
  if (expect != 0) sink.expect(expect);
  LogText text(sink);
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
  std::size_t expect = 0;
  if (v->isArray() || v->isObject()) {
    // The log text is about as long as the JSON text (no quotes or escapes, "map[" for "{"); the
    // margin keeps a large text from one regrowth copy.
    const std::size_t hint = detail::sizeHint(*v);
    expect = hint + hint / 8 + 64;
  }
  appendLogValue(out, *v, expect);
}

}  // namespace mcpbridge::json
