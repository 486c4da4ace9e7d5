// Response header fields.
#include "mcp-http-bridge/http/header_fields.hpp"

#include <algorithm>

#include "mcp-http-bridge/base/text.hpp"

namespace mcpbridge::http {

// Keeps response fields as a flat list of name and value pairs, where a repeated name is simply a
// further entry. Public methods that take a name bring it to canonical form first, so plain string
// equality finds it. copyFrom and eraseCanonical skip that step and rely on the names already
// being canonical.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return out;
}

void HeaderFields::eraseCanonical(std::string_view canonical) {
  std::erase_if(fields_, [&](const Field& f) { return f.first == canonical; });
}

void HeaderFields::set(std::string_view name, std::string value) {
  std::string key = canonicalHeaderKey(name);
  // Replace in place when the name is there already, so a field keeps its position.
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.first == key; });
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(key), std::move(value));
    return;
  }
  it->second = std::move(value);
  // Later duplicates go, and the entry just updated is told apart by its address. That address
  // holds during the erase because no entry before it matches, so nothing shifts it.
  std::erase_if(fields_, [&, first = &*it](const Field& f) { return &f != first && f.first == key; });
}

void HeaderFields::add(std::string_view name, std::string value) {
  fields_.emplace_back(canonicalHeaderKey(name), std::move(value));
}

void HeaderFields::copyFrom(const HeaderFields& prepared) {
  // Prepared sets hold canonical names already; drop every name they carry, then append.
  for (const auto& [name, value] : prepared.fields_) eraseCanonical(name);
  fields_.insert(fields_.end(), prepared.fields_.begin(), prepared.fields_.end());
}

// The pointer refers into the list, so a later change to the fields can invalidate it.
const std::string* HeaderFields::get(std::string_view name) const {
  const std::string key = canonicalHeaderKey(name);
  for (const auto& f : fields_) {
    if (f.first == key) return &f.second;
  }
  return nullptr;
}

std::vector<std::string_view> HeaderFields::values(std::string_view name) const {
  const std::string key = canonicalHeaderKey(name);
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (f.first == key) out.emplace_back(f.second);
  }
  return out;
}

}  // namespace mcpbridge::http
