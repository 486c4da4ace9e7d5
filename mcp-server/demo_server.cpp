// The demo server's protocol: JSON-RPC 2.0 requests in, answers out, and the MCP methods that
// list and call the tools and resources of content.cpp.
//
// Error policy, as MCP servers answer:
//   -32700 Parse error        a line that is not JSON (id null)
//   -32600 Invalid Request    not a JSON-RPC 2.0 request object, or a batch (id null unless the
//                             request's id could be read)
//   -32601 Method not found   an unknown method
//   -32602 Invalid params     params of the wrong shape, an unknown tool or resource
#include "mcp-server/demo_server.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "mcp-server/content.hpp"
#include "mcp-server/media.hpp"

namespace demo {
namespace {

namespace json = mcpbridge::json;
using Object = Value::Object;
using Array = Value::Array;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Despite its name it does not exit: a failed encoding turns into a fixed -32603 message with a
// null id. Besides whole messages it also encodes bare ids, which serve as the keys that match a
// cancellation to its delayed answer.
std::string encodeOrDie(const Value& v) {
  auto text = json::encode(v);
  // Only values of our own making are encoded; every number in them is finite.
  if (!text) return R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"Internal error"}})";
  return std::move(text).value();
}

std::string resultMessage(const Value& id, Value result) {
  return encodeOrDie(Value(Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}));
}

// Passing an empty Value as the id gives a null id, for requests whose id could not be read. The
// data member is added only when given, so other errors carry no such key.
std::string errorMessage(const Value& id, int code, std::string message,
                         std::optional<Value> data = std::nullopt) {
  Value error(Object{{"code", code}, {"message", std::move(message)}});
  if (data) error.set("data", std::move(*data));
  return encodeOrDie(Value(Object{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}}));
}

Outcome reply(std::string text) {
  Outcome o;
  o.reply = std::move(text);
  return o;
}

// Problems with the call itself (no name, arguments of the wrong type, unknown tool) become -32602
// errors here. Problems with the argument values are left to the tool, which reports them inside a
// normal result.
Outcome callTool(const Value& id, const Value* params) {
  const Value* name = params != nullptr ? params->find("name") : nullptr;
  if (name == nullptr || !name->isString()) {
    return reply(errorMessage(id, kInvalidParams, "Invalid params: \"name\" must be a string"));
  }
  const std::string_view tool = name->asString();
  const Value* argsIn = params->find("arguments");
  if (argsIn != nullptr && !argsIn->isNull() && !argsIn->isObject()) {
    return reply(errorMessage(id, kInvalidParams, "Invalid params: \"arguments\" must be an object"));
  }
  // Absent and null arguments both become an empty object, so tool bodies can look up members
  // without checking the type first.
  const Value args = argsIn != nullptr && argsIn->isObject() ? *argsIn : Value::object();
  for (const auto& t : tools()) {
    if (tool != t.name) continue;
    ToolAnswer answer = t.call(args);
    if (!answer.after) return reply(resultMessage(id, std::move(answer.result)));
    Outcome o;
    // The full answer is encoded now, so the thread that waits only has to write text. The key is
    // the id's JSON text, which keeps number and string ids apart: 7 gives 7, while "7" keeps its
    // quotes.
    o.delayed = Outcome::Delayed{*answer.after, encodeOrDie(id), resultMessage(id, std::move(answer.result))};
    return o;
  }
  return reply(errorMessage(id, kInvalidParams, "Unknown tool: " + std::string(tool)));
}

// Looks for an exact match of the uri string; no normalization takes place, so a different
// spelling of the same address is not found.
Outcome readResource(const Value& id, const Value* params) {
  const Value* uri = params != nullptr ? params->find("uri") : nullptr;
  if (uri == nullptr || !uri->isString()) {
    return reply(errorMessage(id, kInvalidParams, "Invalid params: \"uri\" must be a string"));
  }
  for (const auto& r : resources()) {
    if (uri->asString() == r.uri) {
      Value content(Object{{"uri", r.uri}, {"mimeType", r.mimeType}});
      // Raw bytes cannot go into a JSON string as they are, so binary contents travel as base64
      // under "blob". The key and the encoding hang on the same flag and must change together,
      // since the key tells the client whether to decode.
      content.set(r.binary ? "blob" : "text", r.binary ? media::base64(r.contents()) : r.contents());
      return reply(resultMessage(id, Value(Object{{"contents", Value(Array{std::move(content)})}})));
    }
  }
  return reply(errorMessage(id, kInvalidParams, "Resource not found: " + std::string(uri->asString()),
                            Value(Object{{"uri", uri->asString()}})));
}

Value toolList() {
  Array list;
  for (const auto& t : tools()) {
    Value tool(Object{{"name", t.name}, {"description", t.description}, {"inputSchema", t.inputSchema()}});
    // A tool without an output schema omits the key instead of listing it as null.
    if (t.outputSchema != nullptr) tool.set("outputSchema", t.outputSchema());
    list.push_back(std::move(tool));
  }
  return Value(Object{{"tools", Value(std::move(list))}});
}

Value resourceList() {
  Array list;
  for (const auto& r : resources()) {
    list.push_back(
        Value(Object{{"uri", r.uri}, {"name", r.name}, {"description", r.description}, {"mimeType", r.mimeType}}));
  }
  return Value(Object{{"resources", Value(std::move(list))}});
}

// The answer does not depend on the client's params: it states the one protocol version spoken
// here and leaves the client to decide whether to go on. The empty capability objects announce
// tools and resources without any optional features.
Value initializeResult() {
  return Value(Object{{"protocolVersion", kProtocolVersion},
                      {"capabilities", Value(Object{{"tools", Value::object()}, {"resources", Value::object()}})},
                      {"serverInfo", Value(Object{{"name", kServerName}, {"version", kServerVersion}})}});
}

// Null is not a valid id. A message with "id": null is therefore an Invalid Request, whereas one
// with no id at all is a notification.
bool validId(const Value& id) { return id.isString() || id.isNumber(); }

}  // namespace

Outcome handleLine(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return reply(errorMessage(Value(), kParseError, "Parse error"));
  const Value& msg = *parsed;
  if (!msg.isObject()) {
    return reply(errorMessage(Value(), kInvalidRequest,
                              msg.isArray() ? "Invalid Request: batches are not supported" : "Invalid Request"));
  }
  const Value* idp = msg.find("id");
  const Value* method = msg.find("method");
  // A response to a request of ours: we send none, so there is nothing to match it with.
  if (method == nullptr && idp != nullptr && (msg.find("result") != nullptr || msg.find("error") != nullptr)) {
    return {};
  }
  // Worked out before the checks below so that even a rejected request gets its own id back:
  // {"id":5,"method":"ping"} lacks the version and is refused with id 5, while an id of true is
  // refused with id null.
  const Value id = idp != nullptr && validId(*idp) ? *idp : Value();
  const Value* version = msg.find("jsonrpc");
  // The null tests must come first, as the later operands dereference the pointers. This runs
  // before the notification branch, so a malformed message without an id is still answered, with
  // id null.
  if (version == nullptr || !version->isString() || version->asString() != "2.0" || method == nullptr ||
      !method->isString() || (idp != nullptr && !validId(*idp))) {
    return reply(errorMessage(id, kInvalidRequest, "Invalid Request"));
  }
  const std::string_view name = method->asString();
  const Value* params = msg.find("params");
  if (params != nullptr && params->isNull()) params = nullptr;

  if (idp == nullptr) {  // a notification: never answered
    if (name == "notifications/cancelled" && params != nullptr && params->isObject()) {
      if (const Value* rid = params->find("requestId"); rid != nullptr && validId(*rid)) {
        Outcome o;
        // Must use the same encoding as the key stored by callTool, or the cancellation would
        // match nothing.
        o.cancel = encodeOrDie(*rid);
        return o;
      }
    }
    return {};
  }
  // Placed after the notification branch, which has to stay silent even on bad params. It also
  // precedes the method lookup, so an unknown method with array params gets -32602, not -32601.
  if (params != nullptr && !params->isObject()) {
    return reply(errorMessage(id, kInvalidParams, "Invalid params: \"params\" must be an object"));
  }

  // No session state is kept, so the methods below work whether or not initialize was called
  // first.
  if (name == "initialize") return reply(resultMessage(id, initializeResult()));
  if (name == "ping") return reply(resultMessage(id, Value::object()));
  if (name == "tools/list") return reply(resultMessage(id, toolList()));
  if (name == "tools/call") return callTool(id, params);
  if (name == "resources/list") return reply(resultMessage(id, resourceList()));
  if (name == "resources/read") return readResource(id, params);
  // There are no templates, but an empty list lets clients that ask for them carry on without an
  // error.
  if (name == "resources/templates/list") {
    return reply(resultMessage(id, Value(Object{{"resourceTemplates", Value::array()}})));
  }
  return reply(errorMessage(id, kMethodNotFound, "Method not found"));
}

}  // namespace demo
