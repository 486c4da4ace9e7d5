// The id scan: finds the top-level "id" of a message that could not be read, without building
// or checking anything, so that the call it answers can be told at once.
#include <algorithm>

#include "mcp-http-bridge/json/detail/internal.hpp"

namespace mcpbridge::json::detail {

namespace {

// Longer keys are neither "id" nor "method", escaped or not.
constexpr std::size_t kMaxKeyBytes = 64;

// The text between the quotes of `raw`, its escapes decoded; nullopt when it does not read.
std::optional<Value> decodeText(std::string_view raw) {
  std::string quoted;
  quoted.reserve(raw.size() + 2);
  quoted += '"';
  quoted += raw;
  quoted += '"';
  Value v;
  Mismatch mismatch;
  const BuildResult r = buildValue(quoted, true, v, mismatch, "id");
  if (r.fault || r.end != quoted.size() || !v.isString()) return std::nullopt;
  return v;
}

bool sameASCIIFold(std::string_view a, std::string_view lowerName) noexcept {
  if (a.size() != lowerName.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerName[i]) return false;
  }
  return true;
}

}  // namespace

void IdScan::endText() {
  inText_ = false;
  if (!capturing_) return;
  capturing_ = false;
  if (capturingKey_) {
    capturingKey_ = false;
    key_ = Key::Other;
    if (!overLong_) {
      std::optional<Value> k;
      if (text_.find('\\') == std::string::npos) {
        k = Value(std::string_view(text_));
      } else {
        k = decodeText(text_);
      }
      // Keys match their field names in any letter case; for these two names that is ASCII case.
      if (k && sameASCIIFold(k->asString(), "id")) key_ = Key::Id;
      if (k && sameASCIIFold(k->asString(), "method")) key_ = Key::Method;
    }
    where_ = Where::Colon;
  } else {
    // A top-level id's text: the last one counts.
    if (overLong_) {
      id_.reset();
    } else {
      id_ = std::move(text_);
    }
  }
  text_.clear();
  overLong_ = false;
}

bool IdScan::feed(const char* buf, std::size_t end) {
  const auto* b = reinterpret_cast<const unsigned char*>(buf);
  std::size_t p = pos_;
  while (p < end) {
    if (inText_ && escape_) {
      // The byte after a backslash, whatever it is, save a line feed.
      const char c = buf[p];
      if (c == '\n') {
        pos_ = p + 1;
        return true;
      }
      escape_ = false;
      if (capturing_ && !overLong_) text_ += c;
      ++p;
      continue;
    }
    if (inText_) {
      // Up to the next quote, backslash or control byte (a line feed among them).
      const std::size_t q = static_cast<std::size_t>(skipRun<RunKind::Scanner>(b + p, b + end) - b);
      if (capturing_ && q > p) {
        const std::size_t limit = capturingKey_ ? kMaxKeyBytes : kMaxIdBytes;
        if (text_.size() + (q - p) > limit) {
          overLong_ = true;
        } else {
          text_.append(buf + p, q - p);
        }
      }
      p = q;
      if (p >= end) break;
      const unsigned char c = b[p];
      if (c == '\n') {
        pos_ = p + 1;
        return true;
      }
      if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        ++p;
        endText();
        continue;
      }
      if (capturing_ && !overLong_) text_ += static_cast<char>(c);
      ++p;
      continue;
    }
    const unsigned char c = b[p++];
    if (c == '\n') {
      pos_ = p;
      return true;
    }
    if (isSpace(c)) continue;
    if (depth_ == 1 && where_ == Where::ValueNext) {
      // A top-level member's value begins here.
      where_ = Where::Between;
      if (key_ == Key::Id) {
        if (c == '"') {
          inText_ = true;
          capturing_ = true;
          continue;
        }
        id_.reset();  // an id that is not a text (null included)
      }
      if (key_ == Key::Method && c != 'n') hasMethod_ = true;
    }
    switch (c) {
      case '"':
        inText_ = true;
        if (depth_ == 1 && where_ == Where::KeyNext) {
          capturing_ = true;
          capturingKey_ = true;
        } else if (depth_ == 1) {
          where_ = Where::Between;
        }
        break;
      case '{':
      case '[':
        ++depth_;
        if (depth_ == 1) where_ = c == '{' ? Where::KeyNext : Where::Between;
        break;
      case '}':
      case ']':
        if (depth_ > 0) --depth_;
        if (depth_ == 0) {
          pos_ = p;
          return true;
        }
        break;
      case ',':
        if (depth_ == 1) where_ = Where::KeyNext;
        break;
      case ':':
        if (depth_ == 1) where_ = where_ == Where::Colon ? Where::ValueNext : Where::Between;
        break;
      default:
        if (depth_ == 1) where_ = Where::Between;
        break;
    }
  }
  pos_ = p;
  return false;
}

std::optional<Value> IdScan::id() const {
  if (hasMethod_ || !id_) return std::nullopt;
  return decodeText(*id_);  // its escapes decoded, its UTF-8 mended as every text read is
}

}  // namespace mcpbridge::json::detail
