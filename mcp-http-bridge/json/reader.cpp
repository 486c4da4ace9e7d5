// The reader of whole texts: a value, or the body of a tool call.
#include "mcp-http-bridge/json/detail/internal.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::json {

namespace {

Error faultError(const detail::BuildFault& fault) {
  return Error(fault.kind == detail::BuildFault::Kind::Incomplete ? std::string(detail::kUnexpectedEOF) : fault.message);
}

}  // namespace

Expected<Value> parse(std::string_view text) {
  detail::Mismatch mismatch;
  Value v;
  const auto r = detail::buildValue(text, true, v, mismatch, "value");
  if (r.fault) return faultError(*r.fault);
  for (std::size_t i = r.end; i < text.size(); ++i) {
    const char c = text[i];
    if (!detail::isSpace(c)) {
      return Error("invalid character " + detail::quoteByte(static_cast<unsigned char>(c)) +
                   " after top-level value");
    }
  }
  if (mismatch.found) return Error(std::move(mismatch.text));
  return v;
}

Expected<CallToolBody> decodeCallToolBody(std::string_view body) {
  CallToolBody out;
  detail::Mismatch mismatch;
  const auto r = detail::decodeCallTool(body, true, out, mismatch);
  if (r.fault) return faultError(*r.fault);
  if (mismatch.found) return Error(std::move(mismatch.text));
  return out;
}

}  // namespace mcpbridge::json
