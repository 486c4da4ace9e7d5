// JSON values, the exact writer and the strict reader (the JSON-RPC records exchanged with the
// MCP server are in records.hpp). Every byte the MCP server and the HTTP clients see comes from
// here, so the member order, escaping, number forms and error texts are part of the contract.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp-http-bridge/base/error.hpp"

namespace mcpbridge::json {

namespace detail {
struct ValueAccess;
}

// A JSON value: null, boolean, number (64-bit floating point), text (UTF-8 bytes), array or
// object. Objects keep their members sorted by key bytes (unsigned), keys unique.
// Copying, comparing and destroying never recurse per nesting level, so values nested
// 10000 deep are safe on any thread's stack.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;  // sorted by key bytes, keys unique

  Value() noexcept;  // null
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  Value(double d) noexcept;
  Value(int i) noexcept;
  Value(std::int64_t i) noexcept;
  Value(const char* s);
  Value(std::string_view s);
  Value(std::string s) noexcept;
  Value(Array a) noexcept;
  // Sorts the members by key bytes; of repeated keys the last one wins.
  Value(Object o);
  static Value object() { return Value(Object{}); }
  static Value array() { return Value(Array{}); }

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept;
  bool isNull() const noexcept { return kind() == Kind::Null; }
  bool isBool() const noexcept { return kind() == Kind::Bool; }
  bool isNumber() const noexcept { return kind() == Kind::Number; }
  bool isString() const noexcept { return kind() == Kind::String; }
  bool isArray() const noexcept { return kind() == Kind::Array; }
  bool isObject() const noexcept { return kind() == Kind::Object; }

  // Preconditions: the value has the kind asked for. The non-const asArray() and asObject()
  // count as changing the value, so they are not for threads that share it.
  bool asBool() const;
  double asNumber() const;
  const std::string& asString() const;
  const Array& asArray() const;
  Array& asArray();
  const Object& asObject() const;
  Object& asObject();

  // Object members. Precondition: isObject().
  const Value* find(std::string_view key) const;
  // Inserts or replaces the member, keeping the sort order.
  Value& set(std::string key, Value v);

  // Structural equality: numbers numerically, texts byte for byte, objects member by member.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueAccess;
  bool isContainer() const noexcept { return kind_ == Kind::Array || kind_ == Kind::Object; }
  void destroy() noexcept;          // leaves the value null
  void destroyContainer() noexcept;
  void moveFrom(Value& other) noexcept;  // precondition: *this holds no resources
  void copyFrom(const Value& other);     // precondition: *this holds no resources

  // A tagged union: scalars inline, texts and containers as the standard types the accessors
  // return, so reading and writing touch no extra indirection.
  union {
    bool b_;
    double n_;
    std::string s_;
    Array a_;
    Object o_;
  };
  Kind kind_;
  // A text that the reader decoded is valid UTF-8 (it replaced every invalid byte), so the writer
  // need not check it again. Texts can't be changed through a Value, so the mark stays true.
  bool textChecked_ = false;
  // An array or object the reader built knows about how long it encodes (0: not known), so the
  // writer need not walk it to size its output. Changing the container forgets it.
  std::uint32_t sizeHint_ = 0;
};

// ---- Value: the small members inline, so building and reading trees costs no calls ----------

inline Value::Value() noexcept : n_(0), kind_(Kind::Null) {}
inline Value::Value(std::nullptr_t) noexcept : n_(0), kind_(Kind::Null) {}
inline Value::Value(bool b) noexcept : b_(b), kind_(Kind::Bool) {}
inline Value::Value(double d) noexcept : n_(d), kind_(Kind::Number) {}
inline Value::Value(int i) noexcept : n_(i), kind_(Kind::Number) {}
inline Value::Value(std::int64_t i) noexcept : n_(static_cast<double>(i)), kind_(Kind::Number) {}
inline Value::Value(const char* s) : s_(s), kind_(Kind::String) {}
inline Value::Value(std::string_view s) : s_(s), kind_(Kind::String) {}
inline Value::Value(std::string s) noexcept : s_(std::move(s)), kind_(Kind::String) {}
inline Value::Value(Array a) noexcept : a_(std::move(a)), kind_(Kind::Array) {}
inline Value::Value(Value&& other) noexcept : kind_(Kind::Null) { moveFrom(other); }
inline Value::~Value() {
  if (kind_ >= Kind::String) destroy();
}
inline Value::Kind Value::kind() const noexcept { return kind_; }
// Asking for the wrong kind would read another member of the union: debug builds stop there.
inline bool Value::asBool() const {
  assert(kind_ == Kind::Bool);
  return b_;
}
inline double Value::asNumber() const {
  assert(kind_ == Kind::Number);
  return n_;
}
inline const std::string& Value::asString() const {
  assert(kind_ == Kind::String);
  return s_;
}
inline const Value::Array& Value::asArray() const {
  assert(kind_ == Kind::Array);
  return a_;
}
inline Value::Array& Value::asArray() {
  assert(kind_ == Kind::Array);
  sizeHint_ = 0;
  return a_;
}
inline const Value::Object& Value::asObject() const {
  assert(kind_ == Kind::Object);
  return o_;
}
inline Value::Object& Value::asObject() {
  assert(kind_ == Kind::Object);
  sizeHint_ = 0;
  return o_;
}

inline void Value::moveFrom(Value& other) noexcept {
  switch (other.kind_) {
    case Kind::Null: break;
    case Kind::Bool: b_ = other.b_; break;
    case Kind::Number: n_ = other.n_; break;
    case Kind::String:
      new (&s_) std::string(std::move(other.s_));
      other.s_.~basic_string();
      textChecked_ = other.textChecked_;
      break;
    case Kind::Array: new (&a_) Array(std::move(other.a_)); other.a_.~Array(); break;
    case Kind::Object: new (&o_) Object(std::move(other.o_)); other.o_.~Object(); break;
  }
  kind_ = other.kind_;
  sizeHint_ = other.sizeHint_;
  other.kind_ = Kind::Null;
}

// The JSON-RPC records and their bindings are in records.hpp; the stream reader fills one.
struct MCPResponse;

// ---- Writing ---------------------------------------------------------------------------------

// Compact encoding. Fails only on a number that is not finite.
Expected<std::string> encode(const Value& v);
// About how many bytes v encodes to: known at once for a value the reader built, counted otherwise.
std::size_t encodedSizeHint(const Value& v);
// An absent value encodes as `null`.
Expected<std::string> encode(const std::optional<Value>& v);
// Appends the encoding of v to out; on failure out holds a partial text.
Status encodeTo(std::string& out, const Value& v);

// Appends a text as a quoted JSON string with the service's escaping (\u003c, \u2028,
// \ufffd per invalid byte, ...).
void appendJSONString(std::string& out, std::string_view text);
// Appends the shortest round-trip form of a finite number (1e+21, 1e-7, -0, ...).
void appendNumber(std::string& out, double d);

// ---- Reading ---------------------------------------------------------------------------------

// Parses exactly one complete JSON value (no trailing bytes but whitespace).
Expected<Value> parse(std::string_view text);

// Reads one JSON value at a time from a byte stream that arrives in chunks. It does no I/O of
// its own: the owner appends what it reads and tells it when the stream ended or failed.
// Used by one task at a time.
class StreamReader {
 public:
  enum class Outcome {
    Decoded,        // a complete value filled the record
    Mismatch,       // a complete value, consumed, that did not fit the record
    SyntaxError,    // malformed input; reading resumes after the next line feed, or at the
                    // start of the error's line when the value began on an earlier one
    UnexpectedEOF,  // the stream ended inside a value (reported once)
    ReadFailure,    // the underlying read failed (reported once)
    EndOfStream,    // nothing more will come, now and at every later call
    NeedMore,       // the buffered bytes do not complete a value yet: append more input
  };
  struct Result {
    Outcome outcome;
    std::string error;  // the error text for Mismatch, SyntaxError, UnexpectedEOF, ReadFailure
  };

  StreamReader();
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Appends received bytes.
  void append(std::string_view bytes);
  // Space for up to n bytes to read into directly; then commit(k) with the count read.
  char* prepare(std::size_t n);
  void commit(std::size_t k);
  // The stream ended cleanly (end of file).
  void endOfInput();
  // The underlying read failed with this error text.
  void failInput(std::string error);

  // Reads the next value into `out`, which must be fresh (default-constructed).
  Result next(MCPResponse& out);

  // The bytes held for buffering input.
  std::size_t bufferCapacity() const;

 private:
  struct State;
  State* state_;
};

// ---- Log text (log_text.cpp) ------------------------------------------------------------------

// How the log shows a value, such as an id: a text without quotes, a number in short form
// (1e+06), true/false, "<nil>" for an absent value, arrays as [a b], objects as map[key:value ...].
std::string logText(const std::optional<Value>& v);
std::string logText(const Value& v);
// How the log shows a result: as logText, except that an absent or null result is "map[]".
std::string resultLogText(const std::optional<Value>& v);
// Appends resultLogText(v) to out, sized once up front: a large result goes into a log record
// without an intermediate copy or regrowth.
void appendResultLogText(std::string& out, const std::optional<Value>& v);

// The compact encoding (a number that is not finite as NaN, +Inf or -Inf), for test failure
// messages and debugging.
std::ostream& operator<<(std::ostream& os, const Value& v);

}  // namespace mcpbridge::json
