// The builder: one pass over a complete text checks its syntax (with the same error texts as the
// scanner) and builds values from it. Records (records.cpp) read their members with its tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json::detail {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Builds from a text while checking its syntax. Every step returns false once the text is found
// malformed or cut short; the first such fault is kept (fault()) and the caller returns at once:
// no partial result is used after it. Ordinary bad input is not exceptional, so nothing throws.
// One Builder runs at a time on a thread (they share the thread's scratch stacks).
class Builder {
 public:
  Builder(std::string_view text, bool atEnd, Mismatch& mismatch);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  // The fault that made a step return false.
  BuildFault takeFault() noexcept { return std::move(fault_); }

  // Records a mismatch unless one was already found.
  void report(std::string_view found, std::string_view path, std::string_view want);

  // Puts the first byte of the next token in c.
  [[nodiscard]] bool peek(char& c) noexcept {
    while (p_ < end_ && isSpace(*p_)) ++p_;
    if (p_ == end_) return incomplete();
    c = *p_;
    return true;
  }
  // The literal null at hand.
  [[nodiscard]] bool readNull() { return literal("null"); }
  // Skips a value that is not read (an unknown member, a mismatched value), checking it.
  [[nodiscard]] bool skipValue();
  // Reports that the value at hand (just peeked) does not fit `path`, which takes `want`, and
  // skips it.
  [[nodiscard]] bool mismatchAndSkip(std::string_view path, std::string_view want);
  // Reads the text at hand (at its opening quote) into `out`, replacing its contents.
  [[nodiscard]] bool readString(std::string& out);
  // Reads the text at hand into the null value `out`, as a part of the document being built.
  [[nodiscard]] bool readText(Value& out);

  struct Number {
    std::string_view literal;
    double value = 0;
    bool inRange = true;
  };
  // Reads the number at hand, which begins with '-' or a digit.
  [[nodiscard]] bool readNumber(Number& n);

  // Builds the value at hand into `out`, a document of its own. A number beyond the double range
  // becomes null and is reported with `path` and the place where it stood.
  [[nodiscard]] bool readValue(Value& out, std::string_view path);
  // The same, except that a number beyond the double range becomes null without a mismatch.
  [[nodiscard]] bool readValueUnchecked(Value& out);

  // Calls onMember(key) for each member of the object at hand (at its '{'); onMember reads the
  // member's value and returns false on a fault.
  template <class F>
  [[nodiscard]] bool forEachMember(F&& onMember) {
    if (depth_ >= maxDepth) return fail(p_, "exceeded max depth");
    ++depth_;
    ++p_;
    std::string key;
    char c = 0;
    if (!peek(c)) return false;
    if (c != '}') {
      for (;;) {
        if (c != '"') return fail(p_, "looking for beginning of object key string");
        if (!readString(key) || !peek(c)) return false;
        if (c != ':') return fail(p_, "after object key");
        ++p_;
        if (!onMember(std::string_view(key)) || !peek(c)) return false;
        if (c == '}') break;
        if (c != ',') return fail(p_, "after object key:value pair");
        ++p_;
        if (!peek(c)) return false;
      }
    }
    ++p_;
    --depth_;
    return true;
  }

 private:
  // A member's place in an object being sorted, and its key's first 8 bytes as a number that
  // orders like them (zeros after a shorter key).
  struct Order {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  struct Frame {
    bool object;
    std::size_t valsStart;
    std::size_t keysStart;
    std::size_t size = 0;  // the encoded size of the members or elements so far, estimated
  };
  // The stacks a build works on. Each thread keeps one set for all its builds, so decoding a
  // message does not allocate them afresh.
  struct Scratch {
    std::vector<Frame> frames;
    std::vector<Value> vals;  // parts of the document being built
    std::vector<Value> keys;  // texts
    std::vector<Order> order;
    void clear() noexcept;
  };
  static Scratch& threadScratch();

  // Faults: each records the first fault and returns false.
  bool fail(const char* at, std::string_view context);
  bool incomplete() noexcept;
  bool syntaxFault(std::size_t at, std::string message);

  bool literal(const char* word);
  bool readKey();
  void noteSize(std::size_t base, std::size_t size) noexcept {
    if (frames_.size() > base) frames_.back().size += size + 1;
  }
  [[nodiscard]] bool closeContainer(const Frame& f);
  // A value holds up to 2^32 - 1 text bytes, elements or members.
  [[nodiscard]] bool tooLarge();
  std::string placePath(std::string_view path, std::size_t base) const;
  // Decodes a text with escapes or invalid bytes into room that `out` gives: the text starts at
  // `start`, and its bytes before p are plain.
  template <class Out>
  bool decodeText(Out& out, const unsigned char* start, const unsigned char* p, std::string_view& decoded);
  // The arena of the document being built, made at its first text or container.
  Arena& arena();
  // Hands the document's arena to `out`, the document's top value.
  void finishDocument(Value& out);
  bool hex4(const unsigned char* p, std::uint32_t& v);
  const unsigned char* readUnicodeEscape(char*& w, const unsigned char* p);

  const char* begin_;
  const char* p_;
  const char* end_;
  bool atEnd_;
  Mismatch& mismatch_;
  BuildFault fault_;
  std::size_t depth_ = 0;  // containers of records entered by forEachMember
  Scratch& scratch_;
  std::vector<Frame>& frames_;
  std::vector<Value>& vals_;
  std::vector<Value>& keys_;
  std::vector<Order>& order_;
  Arena* arena_ = nullptr;
  const char* lineEnd_ = nullptr;  // where the first line feed was found, or how far it was looked for
};

// Runs `build` (a callable taking Builder& and returning false on a fault) over a text.
template <class F>
BuildResult runBuilder(std::string_view text, bool atEnd, Mismatch& mismatch, F&& build) {
  Builder b(text, atEnd, mismatch);
  BuildResult result;
  if (build(b)) {
    result.end = b.offset();
  } else {
    result.fault = b.takeFault();
  }
  return result;
}

}  // namespace mcpbridge::json::detail
