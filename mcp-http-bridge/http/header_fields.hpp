// Response header fields as the handlers set them, in canonical form and in the order set.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mcpbridge::http {

// "X-Request-ID" → "X-Request-Id": the first letter and every letter after a hyphen in upper
// case, every other letter in lower case.
std::string canonicalHeaderKey(std::string_view name);

// Response header fields: names in canonical form, several values per name, sent in the order
// the names were first set.
class HeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces every value of the name with this one.
  void set(std::string_view name, std::string value);
  // Adds one more field line for the name.
  void add(std::string_view name, std::string value);
  // Copies a prepared set: each name in it replaces any earlier values of that name.
  void copyFrom(const HeaderFields& prepared);
  // The first value of the name, or nullptr.
  const std::string* get(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;

  const std::vector<Field>& fields() const noexcept { return fields_; }
  bool empty() const noexcept { return fields_.empty(); }

 private:
  void eraseCanonical(std::string_view canonical);
  std::vector<Field> fields_;
};

}  // namespace mcpbridge::http
