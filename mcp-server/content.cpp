// The demo server's tools and resources: their schemas, their bodies and their contents.
// A tool whose arguments are wrong answers a result with isError true and a text saying why:
// that is a tool execution error, which the model reading it can correct.
#include "mcp-server/content.hpp"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp-server/demo_server.hpp"
#include "mcp-server/media.hpp"

namespace demo {

// Keeps one table of tools and one of resources, handed out as spans by the two functions at the
// end. A tool entry joins functions that build its schemas on demand with a body that takes the
// call's arguments as a JSON value and returns a ToolAnswer. The bodies check arguments through
// shared helpers, which return an empty optional and fill `problem`; the body then answers with
// that text as an error result. The bodies never consult the schemas, so limits, defaults and
// listed values stand in both places and must change together. Resource texts are likewise built
// when asked for.
std::string jsonText(const Value& v) {
  auto text = mcpbridge::json::encode(v);
  // Only values of our own making are encoded; every number in them is finite.
  return text ? std::move(text).value() : "null";
}

namespace {

namespace json = mcpbridge::json;
using Object = Value::Object;
using Array = Value::Array;

// A JSON Schema property: {"type": type, "description": description, "examples": [example]}.
Value property(const char* type, const char* description, Value example) {
  return Value(Object{{"type", type}, {"description", description}, {"examples", Value(Array{std::move(example)})}});
}

// Wraps a tool's properties into the schema of its arguments object. Both keys are written even
// when empty, as for the time tool, and each name in `required` should also be a key of
// `properties`.
Value objectSchema(Object properties, Array required) {
  return Value(Object{{"type", "object"},
                      {"properties", Value(std::move(properties))},
                      {"required", Value(std::move(required))}});
}

// A schema written out as JSON text; the texts are ours and parse.
Value schemaText(std::string_view text) {
  auto v = json::parse(text);
  // A slip in one of the texts below raises no error here: the tool is listed with this fallback
  // instead of its schema.
  return v ? std::move(v).value() : Value::object();
}

// The tools below `time` show a browser console every kind of form field and of content.
constexpr std::string_view kCreateTaskSchema = R"json({"type":"object","required":["title"],"properties":{
  "title":{"type":"string","description":"What is to be done","examples":["Write the release notes"]},
  "priority":{"type":"string","enum":["low","normal","high"],"default":"normal","description":"How soon it matters"},
  "notify":{"type":"boolean","default":false,"description":"Tell the assignee at once"},
  "estimateHours":{"type":"number","minimum":0,"description":"Expected effort in hours"},
  "attempts":{"type":"integer","minimum":1,"maximum":10,"default":3,"description":"How many times to retry"},
  "tags":{"type":"array","items":{"type":"string"},"description":"Labels to file it under"},
  "assignee":{"type":"object","description":"Who does it","required":["name"],"properties":{
    "name":{"type":"string","description":"Their name"},
    "team":{"type":"string","enum":["ops","dev","support"],"description":"Their team"}}},
  "checklist":{"type":"array","description":"Steps to tick off","items":{"type":"object","required":["step"],"properties":{
    "step":{"type":"string","description":"What to do"},
    "done":{"type":"boolean","default":false,"description":"Already done"}}}}}})json";

// chart() repeats the 32-value limit, the default bars and the colour names, and does the actual
// checking.
constexpr std::string_view kChartSchema = R"json({"type":"object","properties":{
  "values":{"type":"array","items":{"type":"number","minimum":0},"minItems":1,"maxItems":32,"default":[3,1,4,1,5],
            "description":"The bar heights"},
  "color":{"type":"string","enum":["teal","orange","purple"],"default":"teal","description":"The bars' colour"}}})json";

// The ranges and defaults are the ones tone() passes to intArg.
constexpr std::string_view kToneSchema = R"json({"type":"object","properties":{
  "hz":{"type":"integer","minimum":100,"maximum":2000,"default":440,"description":"Pitch in hertz"},
  "ms":{"type":"integer","minimum":50,"maximum":1000,"default":200,"description":"Length in milliseconds"}}})json";

constexpr std::string_view kShareResourceSchema = R"json({"type":"object","properties":{
  "uri":{"type":"string","default":"demo://readme","description":"The resource to link to"}}})json";

// No default is declared: taskStats() falls back to "all" when the team is left out, yet refuses
// "all" as a given value because it is not in the list.
constexpr std::string_view kTaskStatsSchema = R"json({"type":"object","properties":{
  "team":{"type":"string","enum":["ops","dev","support"],"description":"Only this team's tasks (all teams when left out)"}}})json";

// A choice between two shapes (oneOf), as real servers have: a form cannot show it, so a console
// falls back to editing the arguments as JSON.
constexpr std::string_view kFindTasksSchema = R"json({"type":"object","required":["filter"],"properties":{
  "filter":{"description":"Which tasks: those of a team, or those with a tag","examples":[{"team":"ops"}],"oneOf":[
    {"type":"object","required":["team"],"additionalProperties":false,"properties":{"team":{"type":"string","enum":["ops","dev","support"]}}},
    {"type":"object","required":["tag"],"additionalProperties":false,"properties":{"tag":{"type":"string"}}}]},
  "limit":{"type":"integer","minimum":1,"maximum":50,"default":10,"description":"At most this many"}}})json";

// Describes the structuredContent of task_stats; taskStats() must fill all four keys, the counts
// as whole numbers.
constexpr std::string_view kTaskStatsOutput = R"json({"type":"object","required":["team","open","done","overdue"],"properties":{
  "team":{"type":"string"},"open":{"type":"integer"},"done":{"type":"integer"},"overdue":{"type":"integer"}}})json";


Value textContent(std::string text) {
  return Value(Array{Value(Object{{"type", "text"}, {"text", std::move(text)}})});
}

// The failure path of every tool body ends here with isError true, so a wrong argument is an
// ordinary return value and not an exception.
Value toolResult(std::string text, bool isError = false) {
  return Value(Object{{"content", textContent(std::move(text))}, {"isError", isError}});
}

std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now).time_since_epoch().count();
  // Rounds down for times before 1970 too. With ms = -1 this gives (-1 - 999) / 1000 = -1, and the
  // fraction below gives ((-1 % 1000) + 1000) % 1000 = 999, so the text ends in 59.999. Plain
  // division would give second 0.
  const auto secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  struct tm tm {};
#ifdef _WIN32
  // The Windows function takes the result first and the time second, the reverse of gmtime_r.
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char buf[80];  // room for any int the format could see
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

std::string numberText(double d) {
  std::string out;
  json::appendNumber(out, d);
  return out;
}

// The number argument `key`, or a text saying what is wrong with it.
std::optional<double> numberArg(const Value& args, const char* key, std::string& problem) {
  const Value* v = args.find(key);
  // An explicit null counts as missing here. textArg and intArg differ: they accept only a missing
  // key as absent and refuse null as a wrong type.
  if (v == nullptr || v->isNull()) {
    problem = std::string("missing argument \"") + key + "\"";
    return std::nullopt;
  }
  if (!v->isNumber()) {
    problem = std::string("argument \"") + key + "\" must be a number";
    return std::nullopt;
  }
  return v->asNumber();
}

// Compares exactly, case included. An empty list matches nothing, which is why textArg looks at
// the list's size before calling this.
bool isOneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (const auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// The text argument `key`, its default when absent, or nothing with `problem` set when it is not
// a text or not one of `allowed` (when given).
std::optional<std::string> textArg(const Value& args, const char* key, std::string fallback, std::string& problem,
                                   std::initializer_list<std::string_view> allowed = {}) {
  const Value* v = args.find(key);
  // The fallback is returned without a check against `allowed`, so it may lie outside the list;
  // taskStats relies on that to tell "no team given" from a named team.
  if (v == nullptr) return fallback;
  if (!v->isString() || (allowed.size() > 0 && !isOneOf(v->asString(), allowed))) {
    problem = std::string("argument \"") + key + "\" must be " +
              (allowed.size() > 0 ? "one of the listed values" : "a string");
    return std::nullopt;
  }
  return std::string(v->asString());
}

// The whole-number argument `key` from lo to hi, its default when absent.
std::optional<int> intArg(const Value& args, const char* key, int fallback, int lo, int hi, std::string& problem) {
  const Value* v = args.find(key);
  if (v == nullptr) return fallback;
  // The floor comparison accepts 3.0 and refuses 3.5; NaN fails it as well, being unequal to
  // itself, and infinities fail the range. Since all this comes before the cast below, the value
  // fits an int.
  if (!v->isNumber() || v->asNumber() != std::floor(v->asNumber()) || v->asNumber() < lo || v->asNumber() > hi) {
    problem = std::string("argument \"") + key + "\" must be a whole number from " + std::to_string(lo) + " to " +
              std::to_string(hi);
    return std::nullopt;
  }
  return static_cast<int>(v->asNumber());
}

Value textItem(std::string text) { return Value(Object{{"type", "text"}, {"text", std::move(text)}}); }

// For answers with several items or with media. It is always a success; failures go through
// toolResult.
Value contentResult(Array content) {
  return Value(Object{{"content", Value(std::move(content))}, {"isError", false}});
}

// Declared early because shareResource embeds this text, while the definition stands with the
// other resource bodies.
std::string configText();

// Stores nothing: the answer is the arguments object itself, with defaults and a status added.
// Keys not checked here, such as tags or checklist, are carried over as given.
ToolAnswer createTask(const Value& args) {
  std::string problem;
  const Value* title = args.find("title");
  if (title == nullptr || !title->isString() || title->asString().empty()) {
    return toolResult("argument \"title\" must be a non-empty string", true);
  }
  const auto priority = textArg(args, "priority", "normal", problem, {"low", "normal", "high"});
  // Once priority has failed, attempts is not looked at, so `problem` keeps the first message. The
  // notify check holds to the same rule by testing that `problem` is still empty.
  const auto attempts = priority ? intArg(args, "attempts", 3, 1, 10, problem) : std::nullopt;
  const Value* notify = args.find("notify");
  if (problem.empty() && notify != nullptr && !notify->isBool()) problem = "argument \"notify\" must be a boolean";
  // Past this point both optionals hold a value, because each helper sets `problem` whenever it
  // returns nothing; the dereferences below depend on that.
  if (!problem.empty()) return toolResult(problem, true);
  Value task = args;
  task.set("priority", *priority);
  task.set("attempts", *attempts);
  task.set("notify", notify != nullptr && notify->asBool());
  task.set("status", "open");
  return toolResult(jsonText(task));
}

ToolAnswer chart(const Value& args) {
  // These bars are drawn only when "values" is absent; a list that is present replaces them
  // entirely, and an empty one is refused.
  std::vector<double> values{3, 1, 4, 1, 5};
  if (const Value* v = args.find("values"); v != nullptr) {
    bool ok = v->isArray() && !v->asArray().empty() && v->asArray().size() <= 32;
    values.clear();
    // `ok` is tested first, so asArray() is not reached for a value that is no array, and the loop
    // stops at the first bad element. Inside, isNumber() likewise guards asNumber().
    for (std::size_t i = 0; ok && i < v->asArray().size(); ++i) {
      const Value& n = v->asArray()[i];
      ok = n.isNumber() && n.asNumber() >= 0 && std::isfinite(n.asNumber());
      if (ok) values.push_back(n.asNumber());
    }
    if (!ok) return toolResult("argument \"values\" must hold 1 to 32 numbers, none negative", true);
  }
  std::string problem;
  const auto color = textArg(args, "color", "teal", problem, {"teal", "orange", "purple"});
  if (!color) return toolResult(problem, true);
  // The colour has already been checked against the list, so the last branch can only mean teal. A
  // colour added to the list needs a branch here, or it would be drawn teal.
  const media::RGB bar = *color == "orange" ? media::RGB{230, 120, 0}
                         : *color == "purple" ? media::RGB{110, 60, 160}
                                              : media::RGB{0, 128, 128};
  // Image bytes travel as base64, since a JSON string cannot carry raw binary. The text item gives
  // a client that shows no images something to display.
  return contentResult(
      {Value(Object{{"type", "image"}, {"mimeType", "image/png"}, {"data", media::base64(media::barChart(values, bar))}}),
       textItem("A " + *color + " bar chart of " + std::to_string(values.size()) + " values")});
}

ToolAnswer tone(const Value& args) {
  std::string problem;
  const auto hz = intArg(args, "hz", 440, 100, 2000, problem);
  // A refused hz leaves ms empty too, so the single test below covers both arguments and reports
  // the first problem.
  const auto ms = hz ? intArg(args, "ms", 200, 50, 1000, problem) : std::nullopt;
  if (!ms) return toolResult(problem, true);
  return contentResult(
      {Value(Object{{"type", "audio"}, {"mimeType", "audio/wav"}, {"data", media::base64(media::tone(*hz, *ms))}})});
}

ToolAnswer shareResource(const Value& args) {
  std::string problem;
  const auto uri = textArg(args, "uri", "demo://readme", problem);
  if (!uri) return toolResult(problem, true);
  // A uri that is not in the resource table is still answered with a link, named by the uri
  // itself; the loop below only adds details for a known one.
  Value link(Object{{"type", "resource_link"}, {"uri", *uri}, {"name", *uri}});
  for (const auto& r : resources()) {
    if (*uri == r.uri) {
      link.set("name", r.name);
      link.set("description", r.description);
      link.set("mimeType", r.mimeType);
    }
  }
  Value embedded(Object{{"uri", "demo://config"}, {"mimeType", "application/json"}, {"text", configText()}});
  return contentResult({textItem("A link to " + *uri + ", and the server's settings embedded."), std::move(link),
                        Value(Object{{"type", "resource"}, {"resource", std::move(embedded)}})});
}

ToolAnswer taskStats(const Value& args) {
  std::string problem;
  const auto team = textArg(args, "team", "all", problem, {"ops", "dev", "support"});
  if (!team) return toolResult(problem, true);
  // Fixed figures, where "all" must stay the sum of the teams: open 5 + 4 + 3 = 12, done 11 + 14 +
  // 5 = 30, overdue 1 + 1 + 0 = 2. The last branch of each line is support.
  const int open = *team == "all" ? 12 : *team == "ops" ? 5 : *team == "dev" ? 4 : 3;
  const int done = *team == "all" ? 30 : *team == "ops" ? 11 : *team == "dev" ? 14 : 5;
  const int overdue = *team == "all" ? 2 : *team == "ops" ? 1 : *team == "dev" ? 1 : 0;
  Value stats(Object{{"team", *team}, {"open", open}, {"done", done}, {"overdue", overdue}});
  // The text must be made before `stats` is moved into the result below, so that both forms carry
  // the same figures.
  Value result = toolResult(jsonText(stats));
  result.set("structuredContent", std::move(stats));
  return result;
}

ToolAnswer findTasks(const Value& args) {
  struct Task {
    const char* title;
    const char* team;
    const char* tag;
  };
  static constexpr Task kTasks[] = {
      {"Rotate certificates", "ops", "security"}, {"Patch the gateway", "ops", "urgent"},
      {"Fix the login bug", "dev", "urgent"},     {"Answer ticket 1042", "support", "customer"},
  };
  std::string problem;
  const Value* filter = args.find("filter");
  const Value* team = filter != nullptr && filter->isObject() ? filter->find("team") : nullptr;
  const Value* tag = filter != nullptr && filter->isObject() ? filter->find("tag") : nullptr;
  // Exactly one of the two must be present: equal null tests mean neither or both. A filter that
  // is missing or is no object leaves both null and is refused here too. An unknown team name
  // passes and simply finds nothing.
  if ((team == nullptr) == (tag == nullptr) || (team != nullptr && !team->isString()) ||
      (tag != nullptr && !tag->isString())) {
    return toolResult("argument \"filter\" must hold either a team or a tag", true);
  }
  const auto limit = intArg(args, "limit", 10, 1, 50, problem);
  if (!limit) return toolResult(problem, true);
  Array found;
  for (const auto& t : kTasks) {
    // With no team, the check above guarantees a tag, so it can be dereferenced.
    const bool match = team != nullptr ? team->asString() == t.team : tag->asString() == t.tag;
    // Matches beyond the limit are dropped in table order: team "ops" with limit 1 returns only
    // "Rotate certificates".
    if (match && static_cast<int>(found.size()) < *limit) {
      found.push_back(Value(Object{{"title", t.title}, {"team", t.team}, {"tag", t.tag}}));
    }
  }
  return toolResult(jsonText(Value(Object{{"tasks", Value(std::move(found))}})));
}

ToolAnswer echo(const Value& args) {
  const Value* text = args.find("text");
  // An empty string is accepted and echoed, unlike the title of createTask.
  if (text == nullptr || !text->isString()) return toolResult("argument \"text\" must be a string", true);
  return toolResult(std::string(text->asString()));
}

ToolAnswer add(const Value& args) {
  std::string problem;
  const auto a = numberArg(args, "a", problem);
  // b is read only when a was good, so the message names the first wrong argument.
  const auto b = a ? numberArg(args, "b", problem) : std::nullopt;
  if (!a || !b) return toolResult(problem, true);
  const double sum = *a + *b;
  // Two finite numbers can still overflow: 1e308 + 1e308 is infinity, which JSON cannot express as
  // a number.
  if (!std::isfinite(sum)) return toolResult("the sum is too large", true);
  return toolResult(numberText(sum));
}

ToolAnswer delay(const Value& args) {
  std::string problem;
  const auto ms = numberArg(args, "ms", problem);
  // Runs only when a number was found, so the message for a missing or mistyped argument is not
  // overwritten.
  if (ms && (*ms != std::floor(*ms) || *ms < 0 || *ms > kMaxDelayMs)) {
    problem = "argument \"ms\" must be a whole number from 0 to " + std::to_string(kMaxDelayMs);
  }
  if (!problem.empty()) return toolResult(problem, true);
  const auto wait = static_cast<long>(*ms);
  // Nothing sleeps here: the answer is ready at once and carries the wait beside it for the caller
  // to apply.
  return {toolResult("Waited " + std::to_string(wait) + " ms"), std::chrono::milliseconds(wait)};
}

ToolAnswer currentTime(const Value&) { return toolResult(utcNow()); }

// The tool and resource names are written out by hand, so a new table entry must be added here as
// well; toolsText reads its names from the table.
std::string readmeText() {
  return std::string(kServerName) + " " + kServerVersion +
         "\n\nA small demo MCP server speaking JSON-RPC 2.0 over its standard input and output "
         "(MCP protocol version " +
         kProtocolVersion +
         ").\nIt offers the tools echo, add, delay and time, and three text resources: "
         "demo://readme (this text), demo://tools (the tools in Markdown) and demo://config "
         "(its settings as JSON).\nFor a browser console it also offers the tools create_task, chart, tone, "
         "share_resource, task_stats and find_tasks, and the image resource demo://logo.png.\nIt exits when its "
         "standard input closes.\n";
}

// A schema's type in words: its `type` (a name or a list of names), the choices of a `oneOf` or
// `anyOf` (an object choice named by its properties), or "any" when it says none.
std::string typeText(const Value& schema) {
  // JSON Schema also allows a plain true or false as a schema, which has no type to name.
  if (!schema.isObject()) return "any";
  if (const Value* type = schema.find("type"); type != nullptr && type->isString()) {
    std::string text(type->asString());
    // Only an object type lists its properties. The filter of find_tasks, a oneOf of two objects,
    // therefore reads "object with team or object with tag".
    const Value* props = text == "object" ? schema.find("properties") : nullptr;
    if (props != nullptr && props->isObject() && !props->asObject().empty()) {
      const char* sep = " with ";
      for (const auto& [key, prop] : props->asObject()) {
        text.append(sep).append(key);
        sep = ", ";
      }
    }
    return text;
  }
  std::string text;
  const Value* type = schema.find("type");
  // When a schema has both keywords, oneOf wins and anyOf is not shown.
  const Value* choices = schema.find("oneOf") != nullptr ? schema.find("oneOf") : schema.find("anyOf");
  if (type != nullptr && type->isArray()) {
    // Each name is wrapped in a small schema of its own so that the same function can word it:
    // ["string", "null"] becomes "string or null".
    for (const auto& t : type->asArray()) text.append(text.empty() ? "" : " or ").append(typeText(Value(Object{{"type", t}})));
  } else if (choices != nullptr && choices->isArray()) {
    for (const auto& c : choices->asArray()) text.append(text.empty() ? "" : " or ").append(typeText(c));
  }
  return text.empty() ? "any" : text;
}

std::string toolsText() {
  std::string out = "# Tools\n";
  for (const auto& t : tools()) {
    out.append("\n## ").append(t.name).append("\n\n").append(t.description).append("\n\nArguments:");
    // Kept in a local because `props` points into it during the loop below.
    const Value schema = t.inputSchema();
    const Value* props = schema.find("properties");
    // The time tool takes this branch and reads "Arguments: none".
    if (props == nullptr || !props->isObject() || props->asObject().empty()) {
      out.append(" none\n");
      continue;
    }
    out.push_back('\n');
    for (const auto& [key, prop] : props->asObject()) {
      out.append("- `").append(key).append("` (").append(typeText(prop)).append(")");
      const Value* description = prop.isObject() ? prop.find("description") : nullptr;
      if (description != nullptr && description->isString()) out.append(": ").append(description->asString());
      out.push_back('\n');
    }
  }
  return out;
}

std::string configText() {
  return jsonText(Value(Object{{"name", kServerName},
                               {"version", kServerVersion},
                               {"protocolVersion", kProtocolVersion},
                               {"maxDelayMs", kMaxDelayMs},
                               {"transport", "stdio"}}));
}

// Each entry gives name, description, input schema, output schema (nullptr when the tool declares
// none) and body. The order here is the order in which toolsText lists the tools.
const Tool kTools[] = {
    {"echo", "Returns the given text unchanged.",
     [] { return objectSchema({{"text", property("string", "The text to echo back", "hello")}}, {"text"}); }, nullptr,
     echo},
    {"add", "Adds two numbers and returns the sum.",
     [] {
       return objectSchema({{"a", property("number", "The first addend", 2)},
                            {"b", property("number", "The second addend", 3)}},
                           {"a", "b"});
     },
     nullptr, add},
    {"delay",
     "Waits the given number of milliseconds (0 to 60000) before answering; other requests are "
     "answered meanwhile.",
     [] {
       // Built by hand because property() takes no limits. The maximum is the constant that
       // delay() checks, while the 60000 in the description is plain text and has to follow it.
       Value ms(Object{{"type", "integer"},
                       {"description", "How long to wait, in milliseconds"},
                       {"minimum", 0},
                       {"maximum", kMaxDelayMs},
                       {"examples", Value(Array{100})}});
       return objectSchema({{"ms", std::move(ms)}}, {"ms"});
     },
     nullptr, delay},
    {"time", "Returns the current UTC time in ISO 8601 form, e.g. 2024-05-01T12:34:56.789Z.",
     [] { return objectSchema({}, {}); }, nullptr, currentTime},
    {"create_task", "Checks a task and returns it as JSON, with the defaults filled in.",
     [] { return schemaText(kCreateTaskSchema); }, nullptr, createTask},
    {"chart", "Draws the values as a bar chart and returns it as a PNG image.", [] { return schemaText(kChartSchema); },
     nullptr, chart},
    {"tone", "Returns a sine tone as WAV audio.", [] { return schemaText(kToneSchema); }, nullptr, tone},
    {"share_resource", "Returns a link to the resource at uri and, embedded, the resource demo://config.",
     [] { return schemaText(kShareResourceSchema); }, nullptr, shareResource},
    {"task_stats", "Counts the open, done and overdue tasks; the figures come as text and as structured content.",
     [] { return schemaText(kTaskStatsSchema); }, [] { return schemaText(kTaskStatsOutput); }, taskStats},
    {"find_tasks", "Lists the tasks of a team or with a tag, as JSON.", [] { return schemaText(kFindTasksSchema); },
     nullptr, findTasks},
};

// The trailing true stands only on the logo, whose body yields PNG bytes; the other entries yield
// text and leave it out.
const Resource kResources[] = {
    {"demo://readme", "readme", "What this demo server is and does", "text/plain", readmeText},
    {"demo://tools", "tools", "The tools of this server, in Markdown", "text/markdown", toolsText},
    {"demo://config", "config", "The server's settings", "application/json", configText},
    {"demo://logo.png", "logo", "The server's logo, 32 x 32 pixels", "image/png", media::logo, true},
};

}  // namespace

// The bodies above reach the tables through these two functions, since the tables are defined
// after the bodies they refer to. The spans view static arrays and stay valid while the program
// runs.
std::span<const Tool> tools() { return kTools; }
std::span<const Resource> resources() { return kResources; }

}  // namespace demo
