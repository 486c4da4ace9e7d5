// Every tool and resource of the bundled demo server, through the service: the rows come from the
// server's own tools/list and resources/list, so content added later is covered without a new
// row. A tool is called with the arguments its input schema gives: each property's default, else
// its first example; a required property with neither fails the table, since it could not be
// called here.
#include <algorithm>
#include <string>
#include <vector>

#include "e2e/http_client.hpp"
#include "e2e/service.hpp"
#include "mcp-http-bridge/base/error.hpp"
#include "mcp-http-bridge/json/json.hpp"

namespace mcpbridge::e2e {
namespace {

using json::Value;

// The member of an object, or nullptr when v is not an object or lacks it.
const Value* member(const Value& v, std::string_view key) { return v.isObject() ? v.find(key) : nullptr; }

std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The arguments a tool's input schema gives, or a text saying which required property has no
// default and no example.
Expected<Value> schemaArguments(const Value& schema) {
  Value args = Value::object();
  const Value* props = member(schema, "properties");
  if (props == nullptr || !props->isObject()) return args;
  std::vector<std::string> required;
  if (const Value* r = member(schema, "required"); r != nullptr && r->isArray()) {
    for (const auto& name : r->asArray()) {
      if (name.isString()) required.emplace_back(name.asString());
    }
  }
  for (const auto& [name, prop] : props->asObject()) {
    const Value* examples = member(prop, "examples");
    if (const Value* fallback = member(prop, "default")) {
      args.set(name, *fallback);
    } else if (examples != nullptr && examples->isArray() && !examples->asArray().empty()) {
      args.set(name, examples->asArray().front());
    } else if (std::find(required.begin(), required.end(), name.view()) != required.end()) {
      return Error("required property \"" + std::string(name) + "\" has no default and no example");
    }
  }
  return args;
}

Value parsed(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v ? std::move(v).value() : Value();
}

// The entries of the list `key` in the answer to GET path, each an object whose `nameKey` is a
// text; empty, with a failure added, when the answer is not such a non-empty list.
Value::Array listed(const Service& s, const std::string& path, std::string_view key, std::string_view nameKey) {
  const HttpResponse r = http(s.port(), "GET", path, {{"X-Request-ID", std::string(key)}});
  const Value answer = parsed(r);
  const Value* list = member(answer, key);
  const bool ok = r.status == 200 && list != nullptr && list->isArray() && !list->asArray().empty() &&
                  std::all_of(list->asArray().begin(), list->asArray().end(), [&](const Value& entry) {
                    const Value* name = member(entry, nameKey);
                    return name != nullptr && name->isString();
                  });
  if (!ok) {
    ADD_FAILURE() << "GET " << path << ": " << r.status << " " << r.body;
    return {};
  }
  return Value::Array(list->asArray().begin(), list->asArray().end());
}

TEST(DemoContent, EveryToolAndResourceAnswersThroughTheService) {
  Service s;
  ServiceOptions o;
  o.serverPath = demoServerBin();
  ASSERT_TRUE(s.start(o));
  ASSERT_TRUE(s.waitReady());

  for (const auto& tool : listed(s, "/api/mcp/tools", "tools", "name")) {
    const Value* name = member(tool, "name");
    SCOPED_TRACE("tool " + std::string(name->asString()));
    const Value* schema = member(tool, "inputSchema");
    auto args = schemaArguments(schema != nullptr ? *schema : Value::object());
    ASSERT_TRUE(args) << args.error().message();
    Value body = Value::object();
    body.set("name", *name);
    body.set("arguments", *args);
    const HttpResponse r = http(s.port(), "POST", "/api/mcp/tools/call", {{"X-Request-ID", std::string(name->asString())}},
                                json::encode(body).value());
    ASSERT_EQ(r.status, 200) << r.body;
    const Value result = parsed(r);
    const Value* content = member(result, "content");
    EXPECT_TRUE(content != nullptr && content->isArray() && !content->asArray().empty()) << r.body;
    const Value* isError = member(result, "isError");
    EXPECT_TRUE(isError == nullptr || (isError->isBool() && !isError->asBool())) << r.body;
    if (member(tool, "outputSchema") != nullptr) {
      EXPECT_NE(member(result, "structuredContent"), nullptr) << r.body;
    }
  }

  for (const auto& resource : listed(s, "/api/mcp/resources", "resources", "uri")) {
    const Value* uri = member(resource, "uri");
    SCOPED_TRACE("resource " + std::string(uri->asString()));
    const HttpResponse r = http(s.port(), "GET", "/api/mcp/resources/read?uri=" + percentEncoded(std::string(uri->asString())),
                                {{"X-Request-ID", std::string(uri->asString())}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Value read = parsed(r);
    const Value* contents = member(read, "contents");
    ASSERT_TRUE(contents != nullptr && contents->isArray() && contents->asArray().size() == 1) << r.body;
    const Value& item = contents->asArray().front();
    const Value* itemUri = member(item, "uri");
    EXPECT_TRUE(itemUri != nullptr && itemUri->isString() && itemUri->asString() == uri->asString()) << r.body;
    const Value* text = member(item, "text");
    const Value* blob = member(item, "blob");
    EXPECT_TRUE((text != nullptr && text->isString()) != (blob != nullptr && blob->isString())) << r.body;
  }

  // Every answer came from the one demo server that started with the service.
  EXPECT_FALSE(s.exited());
  EXPECT_EQ(s.stderrText().find("MCP server connection closed"), std::string::npos) << s.stderrText();
}

}  // namespace
}  // namespace mcpbridge::e2e
