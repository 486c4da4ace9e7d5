// Decode+encode throughput of our JSON against nlohmann::json and RapidJSON (DOM parse, then
// write), on the same generated inputs in one run: a tools/list-like result (~1 MB), a
// text-heavy resource (16 MB), a number-heavy array and a 10000-deep nesting.
// bench/json_bench_report.py turns --benchmark_out JSON into the table in RESULTS-json.md.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <string>
#include <vector>

#include "mcp-http-bridge/json/records.hpp"

namespace json = mcpbridge::json;

namespace {

// ---- Inputs (deterministic) ------------------------------------------------------------------

std::string jsonText(std::string_view s) {
  std::string out;
  json::appendJSONString(out, s);
  return out;
}

std::string num(double d) {
  std::string out;
  // The inputs take their number spelling from our own writer, so every contender parses numbers
  // in that one form.
  json::appendNumber(out, d);
  return out;
}

// Mixes plain ASCII with multi-byte UTF-8, quotes and a tab, so string code meets characters that
// must be escaped as well as runs it can copy.
const char* const words[] = {"the",   "tool",  "returns", "a",      "list",   "of",     "files",  "in",
                             "given", "path",  "with",    "their",  "sizes",  "and",    "modes",  "résumé",
                             "naïve", "données", "中文",   "<tag>",  "a&b",    "\"q\"",  "tab\there", "path/to"};

// Takes the generator by reference, so successive calls continue one sequence and give different
// text.
std::string sentence(std::mt19937_64& rng, int nWords) {
  std::string s;
  for (int i = 0; i < nWords; ++i) {
    if (i) s += ' ';
    s += words[rng() % std::size(words)];
  }
  return s;
}

std::string toolsList() {
  std::mt19937_64 rng(1);
  std::string t = R"({"jsonrpc":"2.0","id":"bench-1","result":{"tools":[)";
  // The size is tested before each tool is added, so the text ends a little past 1 MiB and a tool
  // is never cut short.
  for (int i = 0; t.size() < (1u << 20); ++i) {
    if (i) t += ',';
    t += R"({"name":)" + jsonText("tool_" + std::to_string(i)) + R"(,"description":)" + jsonText(sentence(rng, 30)) +
         R"(,"inputSchema":{"type":"object","properties":{)";
    // Gives 2 to 6 properties, so the "param0" named as required below is always declared.
    const int props = 2 + static_cast<int>(rng() % 5);
    for (int p = 0; p < props; ++p) {
      if (p) t += ',';
      // Odd-numbered parameters are strings and even ones numbers; the default further down tests
      // the same parity, so it matches its declared type.
      t += jsonText("param" + std::to_string(p)) + R"(:{"type":)" + (p % 2 ? R"("string")" : R"("number")") +
           R"(,"description":)" + jsonText(sentence(rng, 8)) + R"(,"default":)" +
           (p % 2 ? jsonText(sentence(rng, 1)) : num(static_cast<double>(rng() % 1000))) + "}";
    }
    t += R"(},"required":["param0"],"additionalProperties":false}})";
  }
  t += "]}}";
  return t;
}

std::string textResource() {
  std::mt19937_64 rng(2);
  std::string text;
  // Counts the text before escaping; each line feed and quote grows when written as JSON, so the
  // finished input is larger than 16 MiB.
  while (text.size() < (16u << 20)) {
    text += sentence(rng, 12);
    text += '\n';
  }
  return R"({"jsonrpc":"2.0","id":"bench-2","result":{"contents":[{"uri":"file:///var/log/big.txt","mimeType":"text/plain","text":)" +
         jsonText(text) + "}]}}";
}

std::string numberArray() {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0, 1);
  std::string t = "[";
  for (int i = 0; i < 300000; ++i) {
    if (i) t += ',';
    // Cycles through four kinds of number, 75000 each: integers below a million, fractions up to
    // 1000, tiny negatives and values up to 1e22.
    switch (i % 4) {
      case 0: t += num(static_cast<double>(rng() % 1000000)); break;
      case 1: t += num(unit(rng) * 1000); break;
      case 2: t += num(-unit(rng) * 1e-9); break;
      default: t += num(unit(rng) * 1e22); break;
    }
  }
  t += "]";
  return t;
}

std::string deepNesting() {
  std::string t;
  for (int i = 0; i < 10000; ++i) t += i % 2 ? "[" : R"({"k":)";
  t += "1";
  // Closes in reverse order so each bracket matches its opener: level 9999 is odd, an array, and
  // closes first. With two levels the text would be {"k":[1]}.
  for (int i = 9999; i >= 0; --i) t += i % 2 ? "]" : "}";
  return t;
}

struct Input {
  const char* name;
  std::string text;
};

const std::vector<Input>& inputs() {
  // Built once on the first call and never changed, because the registered benchmarks keep
  // references to these strings.
  static const std::vector<Input> all = {
      {"tools_list_1MB", toolsList()},
      {"text_resource_16MB", textResource()},
      {"numbers", numberArray()},
      {"deep_10000", deepNesting()},
  };
  return all;
}

// ---- The three contenders --------------------------------------------------------------------

void ours(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    auto out = json::encode(*v);
    benchmark::DoNotOptimize(out->data());
  }
  // Counts input bytes only, though the time covers both parsing and writing; every contender
  // counts the same way, so the rates compare.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The service's own path: the stream reader fills a response record, the result is written.
void oursStream(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    json::StreamReader reader;
    reader.append(text);
    reader.endOfInput();
    json::MCPMessage resp;
    auto r = reader.next(resp);
    // A Mismatch still lets the run go on to write the result; any other outcome ends the
    // benchmark with the reader's error.
    if (r.outcome != json::StreamReader::Outcome::Decoded && r.outcome != json::StreamReader::Outcome::Mismatch) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    // Only the result member is written back, not the envelope around it, while the byte count
    // below still covers the whole text.
    auto out = json::encode(resp.result);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmannJson(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Throws on malformed input, so there is no error result to test here.
    auto v = nlohmann::json::parse(text);
    auto out = v.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void rapidJson(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Constructed inside the loop, so allocating and freeing the document's memory is part of the
    // measured time.
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) {
      state.SkipWithError("rapidjson parse error");
      return;
    }
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    d.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Initialised before main runs, which is what puts the benchmarks in the list by the time the
// library starts them. It also means all inputs are generated at start-up, whichever benchmarks
// are selected. std::cref avoids a copy of each text per benchmark.
const bool registered = [] {
  for (const Input& in : inputs()) {
    const std::string& text = in.text;
    benchmark::RegisterBenchmark((std::string("ours/") + in.name).c_str(), ours, std::cref(text))->Unit(benchmark::kMillisecond);
    // The stream reader expects a message with a result; the number array and the deep nesting are
    // bare values, so they are left out. rfind with position 0 is a prefix test: "deep_10000"
    // gives 0 and is skipped.
    if (std::string_view(in.name).rfind("deep", 0) != 0 && std::string_view(in.name) != "numbers") {
      benchmark::RegisterBenchmark((std::string("ours_stream/") + in.name).c_str(), oursStream, std::cref(text))->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark((std::string("nlohmann/") + in.name).c_str(), nlohmannJson, std::cref(text))->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("rapidjson/") + in.name).c_str(), rapidJson, std::cref(text))->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
