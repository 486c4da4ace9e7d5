// Label tables: each closed set of label values is one table of {value, "label"}, checked when
// it is compiled, so that a value added without its label (or out of order) does not build
// instead of counting silently under another label.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace mcpbridge::metrics {

template <class T>
struct LabelOf {
  T value;
  std::string_view label;
};

namespace detail {

// Whether V is one of its enum's named values. g++ and clang spell the argument in the
// function's name as "V = ns::E::Name" for a named value and as "V = (ns::E)7" for any other:
// that is how a table learns its enum's last value without a count kept by hand beside the enum.
template <auto V>
constexpr bool isNamedValue() noexcept {
  constexpr std::string_view f = __PRETTY_FUNCTION__;
  constexpr std::size_t at = f.find("V = ");
  static_assert(at != std::string_view::npos, "a compiler that does not name the template argument");
  return f[at + 4] != '(';
}

}  // namespace detail

// Whether the table holds every value of the enum once, in the enum's order: entry i is value
// i, and the value after the last entry is no value of the enum. A table lookup is then
// table[static_cast<std::size_t>(value)].
template <class E, std::size_t N>
  requires std::is_enum_v<E>
constexpr bool coversEnum(const std::array<LabelOf<E>, N>& table) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(table[i].value) != i) return false;
  }
  return !detail::isNamedValue<static_cast<E>(N)>();
}

// Whether each label spells its number in decimal and the numbers rise (none twice).
template <std::size_t N>
constexpr bool spellsRisingNumbers(const std::array<LabelOf<int>, N>& table) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0 && table[i].value <= table[i - 1].value) return false;
    const std::string_view text = table[i].label;
    if (text.empty() || text.size() > 9) return false;
    int n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n != table[i].value || (text.size() > 1 && text[0] == '0')) return false;
  }
  return true;
}

// The label of `value` in a table that coversEnum.
template <class E, std::size_t N>
constexpr std::string_view labelOf(const std::array<LabelOf<E>, N>& table, E value) noexcept {
  return table[static_cast<std::size_t>(value)].label;
}

}  // namespace mcpbridge::metrics
