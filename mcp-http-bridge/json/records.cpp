// The records' wire shapes as field maps: one table per record names each member, the path its
// mismatch errors show, and the rule that reads or writes it. Reading goes straight from the
// text into the record's fields, in the same pass that checks the syntax.
#include "mcp-http-bridge/json/records.hpp"

#include <charconv>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "mcp-http-bridge/base/text.hpp"
#include "mcp-http-bridge/json/detail/builder.hpp"
#include "mcp-http-bridge/json/detail/internal.hpp"

namespace mcpbridge::json {

namespace detail {

namespace {

// ---- Reading rules ---------------------------------------------------------------------------
// Each reads the member's value at hand into a field; `path` names the field in mismatch errors.
// A value of the wrong kind is a mismatch: it is skipped and the field keeps what it had.

// A text replaces the field; null leaves it.
bool readText(Builder& b, std::string& field, std::string_view path) {
  char c = 0;
  if (!b.peek(c)) return false;
  if (c == '"') return b.readString(field);
  if (c == 'n') return b.readNull();
  return b.mismatchAndSkip(path, "a string");
}

// Only an integer literal (no fraction, no exponent) that fits 64 bits; null leaves the field.
bool readInteger(Builder& b, std::int64_t& field, std::string_view path) {
  char c = 0;
  if (!b.peek(c)) return false;
  if (c == 'n') return b.readNull();
  if (c != '-' && !isDigit(c)) return b.mismatchAndSkip(path, "a 64-bit integer");
  Builder::Number n;
  if (!b.readNumber(n)) return false;
  std::int64_t v = 0;
  const auto* first = n.literal.data();
  const auto* last = first + n.literal.size();
  const auto r = std::from_chars(first, last, v);
  if (r.ec != std::errc() || r.ptr != last) {
    std::string found = "number ";
    found += n.literal;
    b.report(found, path, "a 64-bit integer");
    return true;
  }
  field = v;
  return true;
}

// Peeks at the value at hand for an optional field: a null makes the field absent (c is 'n').
template <class T>
bool peekOptional(Builder& b, std::optional<T>& field, char& c) {
  if (!b.peek(c)) return false;
  if (c == 'n') field.reset();
  return true;
}

// An object, merged into one read earlier for the same key; null makes the field absent.
bool readObject(Builder& b, std::optional<Value>& field, std::string_view path) {
  char c = 0;
  if (!peekOptional(b, field, c)) return false;
  if (c == 'n') return b.readNull();
  if (c != '{') return b.mismatchAndSkip(path, "an object");
  Value v;
  if (!b.readValue(v, path)) return false;
  if (field && field->isObject()) {
    // A repeated key: its members join those read before, a key in both taking the later value.
    // Both lists are in key order, so they merge in one pass.
    const std::span<const Member> before = field->asObject();
    const std::span<const Member> later = v.asObject();
    Value::Object merged;
    merged.reserve(before.size() + later.size());
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < before.size() || j < later.size()) {
      if (j >= later.size() || (i < before.size() && before[i].key.view() < later[j].key.view())) {
        merged.push_back(before[i++]);
      } else {
        if (i < before.size() && before[i].key.view() == later[j].key.view()) ++i;
        merged.push_back(later[j++]);
      }
    }
    field = Value(std::move(merged));
  } else {
    field = std::move(v);
  }
  return true;
}

// Any value; null (or a number beyond range in its place) makes the field absent.
bool readAny(Builder& b, std::optional<Value>& field, std::string_view path) {
  char c = 0;
  if (!peekOptional(b, field, c)) return false;
  if (c == 'n') return b.readNull();
  Value v;
  if (!b.readValue(v, path)) return false;
  if (v.isNull()) {
    field.reset();
  } else {
    field = std::move(v);
  }
  return true;
}

// The method of a request or notification: a text; null makes the field absent. A value of any
// other kind still marks the message as one that carries a method (an empty one) and is skipped
// without a mismatch: such a message answers no call whatever its method holds.
bool readMethod(Builder& b, std::optional<std::string>& field, std::string_view /*path*/) {
  char c = 0;
  if (!peekOptional(b, field, c)) return false;
  if (c == 'n') return b.readNull();
  if (!field) field.emplace();
  if (c == '"') return b.readString(*field);
  field->clear();
  return b.skipValue();
}

// Any value, taken as it is: null makes the field absent, and a number beyond range in it becomes
// null without a mismatch (params answer no call).
bool readUnchecked(Builder& b, std::optional<Value>& field, std::string_view /*path*/) {
  char c = 0;
  if (!peekOptional(b, field, c)) return false;
  if (c == 'n') return b.readNull();
  Value v;
  if (!b.readValueUnchecked(v)) return false;
  field = std::move(v);
  return true;
}

// ---- Field maps ------------------------------------------------------------------------------

// One member of a record as read: its key (matched exactly or, failing that, under Unicode simple
// case folding), the path mismatch errors show, and the rule that reads it into the record.
template <class R>
struct Field {
  std::string_view key;
  std::string_view path;
  bool (*read)(Builder& b, R& record, std::string_view path);
};

// The record type and field type of a member pointer.
template <class M>
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
  using Record = R;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

// The rules above bound to a member, as the tables name them.
template <auto M>
bool text(Builder& b, RecordOf<M>& r, std::string_view path) { return readText(b, r.*M, path); }
template <auto M>
bool integer(Builder& b, RecordOf<M>& r, std::string_view path) { return readInteger(b, r.*M, path); }
template <auto M>
bool object(Builder& b, RecordOf<M>& r, std::string_view path) { return readObject(b, r.*M, path); }
template <auto M>
bool anyValue(Builder& b, RecordOf<M>& r, std::string_view path) { return readAny(b, r.*M, path); }
template <auto M>
bool method(Builder& b, RecordOf<M>& r, std::string_view path) { return readMethod(b, r.*M, path); }
template <auto M>
bool unchecked(Builder& b, RecordOf<M>& r, std::string_view path) { return readUnchecked(b, r.*M, path); }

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

// The field that `key` reaches, or null.
template <class R>
const Field<R>* matchField(std::string_view key, std::span<const Field<R>> fields) {
  for (const Field<R>& f : fields) {
    if (key == f.key) return &f;
  }
  for (const Field<R>& f : fields) {
    if (equalFold(key, f.key)) return &f;
  }
  return nullptr;
}

// The members of the object at hand (at its '{') into `r`; members no field takes are checked
// and skipped.
template <class R>
bool readMembers(Builder& b, R& r, std::type_identity_t<std::span<const Field<R>>> fields) {
  return b.forEachMember([&](std::string_view key) {
    const Field<R>* f = matchField(key, fields);
    return f != nullptr ? f->read(b, r, f->path) : b.skipValue();
  });
}

// A record as a whole message: an object fills it, null leaves it empty, anything else is a
// mismatch.
template <class R>
bool readRecord(Builder& b, R& r, std::string_view name, std::type_identity_t<std::span<const Field<R>>> fields) {
  char c = 0;
  if (!b.peek(c)) return false;
  if (c == 'n') return b.readNull();
  if (c != '{') return b.mismatchAndSkip(name, "an object");
  return readMembers(b, r, fields);
}

// A record inside another: an object fills it (a repeated key fills the same record), null
// makes it absent.
template <auto M, const auto& Fields>
bool nested(Builder& b, RecordOf<M>& r, std::string_view path) {
  auto& field = r.*M;
  char c = 0;
  if (!peekOptional(b, field, c)) return false;
  if (c == 'n') return b.readNull();
  if (c != '{') return b.mismatchAndSkip(path, "an object");
  if (!field) field.emplace();
  return readMembers(b, *field, std::span(Fields));
}

constexpr Field<MCPError> kErrorFields[] = {
    {"code", "MCPResponse.error.code", integer<&MCPError::code>},
    {"message", "MCPResponse.error.message", text<&MCPError::message>},
};

// A message's members. The paths name the response's members as the log has always shown them.
constexpr Field<MCPMessage> kMessageFields[] = {
    {"jsonrpc", "MCPResponse.jsonrpc", text<&MCPMessage::jsonrpc>},
    {"id", "MCPResponse.id", anyValue<&MCPMessage::id>},
    {"method", "MCPResponse.method", method<&MCPMessage::method>},
    {"params", "MCPResponse.params", unchecked<&MCPMessage::params>},
    {"result", "MCPResponse.result", object<&MCPMessage::result>},
    {"error", "MCPResponse.error", nested<&MCPMessage::error, kErrorFields>},
};

constexpr Field<CallToolBody> kCallToolFields[] = {
    {"name", "CallToolBody.name", text<&CallToolBody::name>},
    {"arguments", "CallToolBody.arguments", object<&CallToolBody::arguments>},
};

}  // namespace

BuildResult decodeMessage(std::string_view text, bool atEnd, MCPMessage& out, Mismatch& mismatch) {
  return runBuilder(text, atEnd, mismatch, [&out](Builder& b) {
    return readRecord(b, out, "MCPResponse", std::span(kMessageFields));
  });
}

}  // namespace detail

namespace {

// ---- Writing ---------------------------------------------------------------------------------

// One member of a record as written, in table order: its key and the rule that writes its value
// (or sets `written` false to leave the member out).
template <class R>
struct OutField {
  std::string_view key;
  Status (*write)(std::string& out, const R& record, bool& written);
};

// A text, always written.
template <auto M>
Status writeText(std::string& out, const detail::RecordOf<M>& r, bool& written) {
  appendJSONString(out, r.*M);
  written = true;
  return {};
}

// A value, left out when absent.
template <auto M>
Status writeUnlessAbsent(std::string& out, const detail::RecordOf<M>& r, bool& written) {
  const std::optional<Value>& v = r.*M;
  written = v.has_value();
  return written ? encodeTo(out, *v) : Status{};
}

// A value, left out when absent, null or an empty object.
template <auto M>
Status writeUnlessEmpty(std::string& out, const detail::RecordOf<M>& r, bool& written) {
  const std::optional<Value>& v = r.*M;
  written = v && !v->isNull() && !(v->isObject() && v->asObject().empty());
  return written ? encodeTo(out, *v) : Status{};
}

constexpr OutField<MCPRequest> kRequestFields[] = {
    {"jsonrpc", writeText<&MCPRequest::jsonrpc>},
    {"id", writeUnlessAbsent<&MCPRequest::id>},
    {"method", writeText<&MCPRequest::method>},
    {"params", writeUnlessEmpty<&MCPRequest::params>},
};

template <class R>
Status writeRecord(std::string& out, const R& r, std::type_identity_t<std::span<const OutField<R>>> fields) {
  char open = '{';
  for (const OutField<R>& f : fields) {
    const std::size_t mark = out.size();
    out += open;
    out += '"';
    out += f.key;  // the keys are plain ASCII names: quoted as they are
    out += "\":";
    bool written = false;
    if (auto err = f.write(out, r, written)) return err;
    if (written) {
      open = ',';
    } else {
      out.resize(mark);
    }
  }
  if (open == '{') out += '{';
  out += '}';
  return {};
}

}  // namespace

Expected<std::string> encode(const MCPRequest& r) {
  std::string out;
  // Sized once for the usual case: the params dominate a large request.
  std::size_t size = 64 + r.jsonrpc.size() + r.method.size();
  if (r.params && (r.params->isObject() || r.params->isArray())) size += encodedSizeHint(*r.params);
  out.reserve(size);
  if (auto err = writeRecord(out, r, std::span(kRequestFields))) return std::move(*err);
  return out;
}

Expected<std::string> encodeLine(const MCPRequest& r) {
  auto text = encode(r);
  if (text) text->push_back('\n');
  return text;
}

Expected<CallToolBody> decodeCallToolBody(std::string_view body) {
  CallToolBody out;
  detail::Mismatch mismatch;
  const auto r = detail::runBuilder(body, true, mismatch, [&out](detail::Builder& b) {
    return detail::readRecord(b, out, "CallToolBody", std::span(detail::kCallToolFields));
  });
  if (r.fault) return detail::faultError(*r.fault);
  if (mismatch.found) return Error(std::move(mismatch.text));
  return out;
}

}  // namespace mcpbridge::json
