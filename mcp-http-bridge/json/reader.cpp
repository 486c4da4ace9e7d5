// The reader of whole texts.
#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json {

Expected<Value> parse(std::string_view text) {
  detail::Mismatch mismatch;
  Value v;
  const auto r = detail::buildValue(text, true, v, mismatch, "value");
  if (r.fault) return detail::faultError(*r.fault);
  // Starts just past the value, so `{} ` passes while `{} x` fails, naming the x.
  for (std::size_t i = r.end; i < text.size(); ++i) {
    const char c = text[i];
    if (!detail::isSpace(c)) {
      return Error("invalid character " + detail::quoteByte(static_cast<unsigned char>(c)) +
                   " after top-level value");
    }
  }
  // Checked last: a syntax fault or a stray trailing byte is reported in preference to a mismatch
  // found earlier in the text.
  if (mismatch.found) return Error(std::move(mismatch.text));
  return v;
}

}  // namespace mcpbridge::json
