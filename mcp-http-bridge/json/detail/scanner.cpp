// The resumable syntax scanner: checks one JSON value and finds its end, byte by byte, with
// all of its state (bracket stack, position inside a text, number or literal) kept between
// calls, so a value that arrives in many pieces is scanned once in total.
#include <array>

#include "mcp-http-bridge/json/detail/internal.hpp"

namespace mcpbridge::json::detail {

namespace {

constexpr bool isDigit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isHex(unsigned char c) noexcept {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// A byte that prints as itself falls to the default case, so a double quote is shown unescaped
// between the single quotes, while a control byte without a short form appears in hex: 0x1F gives
// '\x1f'.
std::string quoteByte(unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\'': s += "\\'"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c >= 0x20 && c < 0x7F) {
        s += static_cast<char>(c);
      } else {
        // A byte outside printable ASCII is not a character on its own; show its value.
        s += "\\x";
        s += hex[c >> 4];
        s += hex[c & 0xF];
      }
  }
  s += '\'';
  return s;
}

// Leaves pos_ and depthBase_ as they are, so the next scan goes on from where the last one ended
// unless setPos() moves it, and it keeps counting from the same starting depth. Completion and
// errors do not return state_ to Begin, so this must run before another value is scanned.
void Scanner::reset() noexcept {
  state_ = State::Begin;
  stack_.clear();
  literal_ = nullptr;
  litPos_ = 0;
  uDigits_ = 0;
}

// Puts pos_ on the offending byte, not past it. For the text [1,] the message reads: invalid
// character ']' looking for beginning of value.
Scanner::Step Scanner::fail(std::size_t at, unsigned char c, std::string_view context) {
  pos_ = at;
  message_ = "invalid character ";
  message_ += quoteByte(c);
  message_ += ' ';
  message_ += context;
  return Step::Error;
}

// For a top-level value state_ stays as it was, because the caller then returns Complete and no
// further byte is read for this value.
bool Scanner::valueEnded() noexcept {
  if (stack_.empty()) return true;
  state_ = State::AfterValue;
  return false;
}

// Callers step p past the closing byte first, so the recorded end is exclusive. For a nested value
// pos_ is left alone and feed() carries on with its local p.
bool Scanner::endedAt(std::size_t p) noexcept {
  if (!valueEnded()) return false;
  pos_ = p;
  return true;
}

// Works on a local copy of pos_, and each way out stores the position again, which is what lets
// the next call resume. The bounds check at the top of the loop runs before each state reads its
// byte.
Scanner::Step Scanner::feed(const char* buf, std::size_t end, bool atEnd) {
  const auto* b = reinterpret_cast<const unsigned char*>(buf);
  std::size_t p = pos_;
  for (;;) {
    if (p >= end) {
      pos_ = p;
      // With atEnd, 12 is complete at offset 2; without it the answer is NeedMore, since another
      // digit could follow. States such as Minus, Dot and Exp are left out because a number cannot
      // end there, so 1. stays NeedMore even at the end of input.
      if (atEnd && stack_.empty()) {
        // The end of input is the "byte after" a top-level number or literal.
        switch (state_) {
          case State::Zero:
          case State::Int:
          case State::Frac:
          case State::ExpDigits:
          case State::TopEnd: return Step::Complete;
          default: break;
        }
      }
      return Step::NeedMore;
    }
    const unsigned char c = b[p];
    switch (state_) {
      case State::Begin:
        if (isSpace(c)) {
          ++p;
          continue;
        }
        // Set before the byte is judged, so valueStart() also holds when this first byte turns out
        // to be an error.
        start_ = p;
        state_ = State::Value;
        [[fallthrough]];
      case State::Value:
      case State::ValueOrClose:
        switch (c) {
          case ' ':
          case '\t':
          case '\r':
          case '\n': ++p; continue;
          case '{':
          case '[':
            // The size is taken before the push: from a base of 0, 10000 nested brackets pass and
            // the next one fails.
            if (depthBase_ + stack_.size() >= maxDepth) return fail(p, c, "exceeded max depth");
            stack_.push_back(c == '{');
            state_ = c == '{' ? State::KeyOrClose : State::ValueOrClose;
            ++p;
            continue;
          case '"':
            stringIsKey_ = false;
            state_ = State::String;
            ++p;
            continue;
          case '-': state_ = State::Minus; ++p; continue;
          case '0': state_ = State::Zero; ++p; continue;
          // The breaks for t, f and n leave the inner switch for the shared literal setup below
          // it, where litPos_ starts at 1 because the first letter has already matched.
          case 't': literal_ = "true"; break;
          case 'f': literal_ = "false"; break;
          case 'n': literal_ = "null"; break;
          case ']':
            // A comma in an array leads to Value, not ValueOrClose, so [] and [ ] are accepted but
            // the ] in [1,] is an error.
            if (state_ == State::ValueOrClose) {
              stack_.pop_back();
              ++p;
              if (endedAt(p)) return Step::Complete;
              continue;
            }
            return fail(p, c, "looking for beginning of value");
          default:
            if (c >= '1' && c <= '9') {
              state_ = State::Int;
              ++p;
              continue;
            }
            return fail(p, c, "looking for beginning of value");
        }
        state_ = State::Literal;
        litPos_ = 1;
        ++p;
        continue;
      case State::KeyOrClose:
      case State::Key:
        if (isSpace(c)) {
          ++p;
          continue;
        }
        if (c == '"') {
          stringIsKey_ = true;
          state_ = State::String;
          ++p;
          continue;
        }
        // After a comma the state is Key, so a closing brace there is refused as a trailing comma.
        if (c == '}' && state_ == State::KeyOrClose) {
          stack_.pop_back();
          ++p;
          if (endedAt(p)) return Step::Complete;
          continue;
        }
        return fail(p, c, "looking for beginning of object key string");
      case State::Colon:
        if (isSpace(c)) {
          ++p;
          continue;
        }
        if (c == ':') {
          state_ = State::Value;
          ++p;
          continue;
        }
        return fail(p, c, "after object key");
      case State::AfterValue:
        if (isSpace(c)) {
          ++p;
          continue;
        }
        // stack_ cannot be empty here: AfterValue is entered only while a container is open.
        if (stack_.back()) {
          if (c == ',') {
            state_ = State::Key;
            ++p;
            continue;
          }
          if (c != '}') return fail(p, c, "after object key:value pair");
        } else {
          if (c == ',') {
            state_ = State::Value;
            ++p;
            continue;
          }
          if (c != ']') return fail(p, c, "after array element");
        }
        stack_.pop_back();
        ++p;
        if (endedAt(p)) return Step::Complete;
        continue;
      case State::String:
        // Moves p past c, so the code below must look at b[p] again. Bytes from 0x80 up pass
        // without a UTF-8 check.
        p = static_cast<std::size_t>(skipRun<RunKind::Scanner>(b + p, b + end) - b);
        // The piece ended inside the text; state_ stays String and the loop top returns NeedMore.
        if (p >= end) continue;
        if (b[p] == '"') {
          ++p;
          // A key is not a value, so it goes to Colon without passing through valueEnded().
          if (stringIsKey_) {
            state_ = State::Colon;
          } else if (endedAt(p)) {
            return Step::Complete;
          }
          continue;
        }
        if (b[p] == '\\') {
          state_ = State::StringEscape;
          ++p;
          continue;
        }
        // The run stops at a quote, a backslash or a control byte, so what is left here is a raw
        // control byte.
        return fail(p, b[p], "in string literal");
      case State::StringEscape:
        switch (c) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': state_ = State::String; ++p; continue;
          case 'u':
            state_ = State::StringU;
            uDigits_ = 0;
            ++p;
            continue;
          default: return fail(p, c, "in string escape code");
        }
      case State::StringU:
        if (!isHex(c)) return fail(p, c, "in \\u hexadecimal character escape");
        ++p;
        // The count lives in a member, so an escape may be split between pieces at any digit.
        // Surrogates are not paired here.
        if (++uDigits_ == 4) state_ = State::String;
        continue;
      case State::Minus:
        if (c == '0') {
          state_ = State::Zero;
        } else if (c >= '1' && c <= '9') {
          state_ = State::Int;
        } else {
          return fail(p, c, "in numeric literal");
        }
        ++p;
        continue;
      case State::Int:
        while (p < end && isDigit(b[p])) ++p;
        if (p >= end) continue;
        // The digits are done and b[p] is the byte after them; from here a number starting with 0
        // and any other follow the same rules.
        [[fallthrough]];
      case State::Zero: {
        const unsigned char d = b[p];
        if (d == '.') {
          state_ = State::Dot;
          ++p;
          continue;
        }
        if (d == 'e' || d == 'E') {
          state_ = State::Exp;
          ++p;
          continue;
        }
        // A second digit after a leading zero ends the number too: in [01] the 1 is then refused
        // as a byte after an array element.
        break;  // the number ended before this byte
      }
      case State::Dot:
        if (!isDigit(c)) return fail(p, c, "after decimal point in numeric literal");
        state_ = State::Frac;
        ++p;
        continue;
      case State::Frac:
        while (p < end && isDigit(b[p])) ++p;
        if (p >= end) continue;
        if (b[p] == 'e' || b[p] == 'E') {
          state_ = State::Exp;
          ++p;
          continue;
        }
        break;
      case State::Exp:
        if (c == '+' || c == '-') {
          state_ = State::ExpSign;
          ++p;
          continue;
        }
        // The sign is optional, so without one this byte must itself be the first exponent digit.
        [[fallthrough]];
      case State::ExpSign:
        if (!isDigit(c)) return fail(p, c, "in exponent of numeric literal");
        state_ = State::ExpDigits;
        ++p;
        continue;
      case State::ExpDigits:
        while (p < end && isDigit(b[p])) ++p;
        if (p >= end) continue;
        break;
      case State::Literal:
        // For trux, litPos_ is 3 at the x, and the message ends with: in literal true (expecting
        // 'e').
        if (c != static_cast<unsigned char>(literal_[litPos_])) {
          std::string context = "in literal ";
          context += literal_;
          context += " (expecting ";
          context += quoteByte(static_cast<unsigned char>(literal_[litPos_]));
          context += ')';
          return fail(p, c, context);
        }
        ++p;
        if (literal_[++litPos_] == '\0') {
          // A top-level literal is not reported at its last letter; TopEnd waits for one more byte
          // or the end of input and does not consume that byte.
          if (stack_.empty()) {
            state_ = State::TopEnd;
          } else {
            state_ = State::AfterValue;
          }
        }
        continue;
      case State::TopEnd: pos_ = p; return Step::Complete;
    }
    // A number ended before b[p], which is left for what follows it.
    if (stack_.empty()) {
      pos_ = p;
      return Step::Complete;
    }
    // p is not advanced, so the same byte is read again as AfterValue: in [12] the ] that ended
    // the number then closes the array.
    state_ = State::AfterValue;
  }
}

}  // namespace mcpbridge::json::detail
