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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp-http-bridge/base/error.hpp"

namespace mcpbridge::json {

namespace detail {
struct ValueAccess;
class Arena;
}  // namespace detail

struct Member;

// A JSON value: null, boolean, number (64-bit floating point), text (UTF-8 bytes), array or
// object. Objects keep their members sorted by key bytes (unsigned), keys unique.
//
// A value is 16 bytes. Texts of up to 8 bytes are held inline; longer texts and the elements of
// arrays and objects are one block each. A value the reader builds is a document: all its texts
// and containers lie in one arena that the top value owns, so building it costs a few
// allocations and destroying it frees them without visiting the tree. Values built in code own
// their blocks one by one. Either way a value is read through the same accessors, and copying
// gives an independent value.
//
// Copying, comparing and destroying never recurse per nesting level, so values nested 10000
// deep are safe on any thread's stack. A value is read by many threads at once safely; reading
// never changes it.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = json::Member;
  // The elements or members to build an array or object from.
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() noexcept;  // null
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  Value(double d) noexcept;
  Value(int i) noexcept;
  Value(std::int64_t i) noexcept;
  Value(const char* s);
  Value(std::string_view s);
  Value(const std::string& s);
  Value(Array a);
  // Sorts the members by key bytes; of repeated keys the last one wins.
  Value(Object o);
  static Value object() noexcept;
  static Value array() noexcept;

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool isBool() const noexcept { return kind_ == Kind::Bool; }
  bool isNumber() const noexcept { return kind_ == Kind::Number; }
  bool isString() const noexcept { return kind_ == Kind::String; }
  bool isArray() const noexcept { return kind_ == Kind::Array; }
  bool isObject() const noexcept { return kind_ == Kind::Object; }

  // Preconditions: the value has the kind asked for. A text's view lasts as long as the value
  // holding it stays where it is (a short text lives inside the value).
  bool asBool() const;
  double asNumber() const;
  std::string_view asString() const;
  std::span<const Value> asArray() const;
  std::span<const Member> asObject() const;

  // Object members. Precondition: isObject().
  const Value* find(std::string_view key) const;
  // Inserts or replaces the member, keeping the sort order.
  Value& set(std::string_view key, Value v);
  // Appends an element. Precondition: isArray().
  Value& push(Value v);

  // Structural equality: numbers numerically, texts byte for byte, objects member by member.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueAccess;
  enum Flags : std::uint8_t {
    kInline = 1,     // a text held in inline_
    kOwned = 2,      // the text's or container's block belongs to this value
    kDocument = 4,   // the container's block is in an arena this value owns
    kChecked = 8,    // a text the reader decoded: valid UTF-8, which the writer need not check
  };
  bool holdsResources() const noexcept { return (flags_ & (kOwned | kDocument)) != 0; }
  void release() noexcept;               // frees what the value holds; leaves it null
  void releaseContainer() noexcept;
  void copyFrom(const Value& other);     // precondition: *this is null
  void makeMutable(std::size_t room);    // an owned container block with room for `room` more
  void setText(std::string_view s);      // precondition: *this is null

  // Scalars and short texts inline; otherwise the text bytes, or the container's elements,
  // which follow the container's block header.
  union {
    std::uint64_t bits_;  // the word as a whole, for moving whatever it holds
    bool b_;
    double n_;
    char inline_[8];
    const char* text_;
    Value* elems_;
    Member* members_;
  };
  std::uint32_t size_ = 0;  // a text's bytes, or a container's elements or members
  Kind kind_;
  std::uint8_t flags_ = 0;
};

// A member of an object: its key (a text held with the object) and its value.
class Key {
 public:
  Key() noexcept = default;  // the empty text
  Key(const char* s) : text_(std::string_view(s)) {}
  Key(std::string_view s) : text_(s) {}
  Key(const std::string& s) : text_(std::string_view(s)) {}

  std::string_view view() const noexcept { return text_.asString(); }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return view().empty(); }
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const Key& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  friend class Value;
  friend struct detail::ValueAccess;
  Value text_;
};

struct Member {
  Key key;
  Value value;
};

// ---- Value: the small members inline, so building and reading trees costs no calls ----------

inline Value::Value() noexcept : bits_(0), kind_(Kind::Null) {}
inline Value::Value(std::nullptr_t) noexcept : bits_(0), kind_(Kind::Null) {}
inline Value::Value(bool b) noexcept : bits_(0), kind_(Kind::Bool) { b_ = b; }
inline Value::Value(double d) noexcept : n_(d), kind_(Kind::Number) {}
inline Value::Value(int i) noexcept : n_(i), kind_(Kind::Number) {}
inline Value::Value(std::int64_t i) noexcept : n_(static_cast<double>(i)), kind_(Kind::Number) {}
inline Value::Value(const char* s) : Value(std::string_view(s)) {}
inline Value::Value(std::string_view s) : bits_(0), kind_(Kind::Null) { setText(s); }
inline Value::Value(const std::string& s) : Value(std::string_view(s)) {}
inline Value Value::object() noexcept {
  Value v;
  v.kind_ = Kind::Object;
  return v;
}
inline Value Value::array() noexcept {
  Value v;
  v.kind_ = Kind::Array;
  return v;
}
// Moving takes the 16 bytes as they are: nothing in a value points back into it.
inline Value::Value(Value&& other) noexcept : bits_(other.bits_), size_(other.size_), kind_(other.kind_), flags_(other.flags_) {
  other.kind_ = Kind::Null;
  other.flags_ = 0;
  other.size_ = 0;
}
inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // `other` may be part of this tree: it is taken out before the tree goes.
    Value taken(std::move(other));
    if (holdsResources()) release();
    bits_ = taken.bits_;
    size_ = taken.size_;
    kind_ = taken.kind_;
    flags_ = taken.flags_;
    taken.kind_ = Kind::Null;
    taken.flags_ = 0;
  }
  return *this;
}
inline Value::~Value() {
  if (holdsResources()) release();
}
// Asking for the wrong kind would read another member of the union: debug builds stop there.
inline bool Value::asBool() const {
  assert(kind_ == Kind::Bool);
  return b_;
}
inline double Value::asNumber() const {
  assert(kind_ == Kind::Number);
  return n_;
}
inline std::string_view Value::asString() const {
  assert(kind_ == Kind::String);
  return {(flags_ & kInline) != 0 ? inline_ : text_, size_};
}
inline std::span<const Value> Value::asArray() const {
  assert(kind_ == Kind::Array);
  return {elems_, size_};
}
inline std::span<const Member> Value::asObject() const {
  assert(kind_ == Kind::Object);
  return {members_, size_};
}

// The JSON-RPC records and their bindings are in records.hpp; the stream reader fills one.
struct MCPMessage;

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
  // A message dropped unread that next() reports apart from its outcomes: one longer than the
  // bound (setMaxMessage), dropped as it arrives up to the next line feed, or one whose syntax
  // error was reported (SyntaxError) and whose id has been found since. The id is the message's
  // top-level "id" when it is a text found on the message's own line, the message began with '{'
  // and has no top-level "method" other than null (a request of the server's own answers no call):
  // what answered a call could not be read.
  struct Dropped {
    std::optional<Value> id;
    bool tooLarge = false;  // too long; otherwise a syntax error, whose text `error` holds
    std::string error;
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
  Result next(MCPMessage& out);
  // The oldest Dropped not taken yet, or nullopt. Taken after each next() and before its
  // outcome is handled, they come in the order of the input: each was dropped before that
  // outcome's value. So a syntax error's Dropped is told from the call after the one that
  // reported the error, or later, when the rest of its line arrives later; a message too long
  // is told once its id is found or its line is over.
  std::optional<Dropped> takeDropped();
  // Values longer than `bytes` are dropped as they arrive (see Dropped) and never held whole; 0
  // (as made): no bound.
  void setMaxMessage(std::size_t bytes);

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
