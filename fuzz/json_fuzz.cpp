// Fuzzes the JSON reader and writer: no crash, no hang, and these must hold for any input:
// - a parsed value encodes to a text that parses to an equal value and encodes to the same text;
// - the stream reader gives the same outcomes whether the input arrives whole or in pieces,
//   and each read either consumes input or ends;
// - a decoded tool-call body's arguments survive encode and parse;
// - a decoded value changed, moved under a built value or copied reads the same as a copy made
//   before the change, with the change applied.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mcp-http-bridge/json/records.hpp"

namespace json = mcpbridge::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void roundTrip(const json::Value& v) {
  auto text = json::encode(v);
  check(text.ok());
  auto again = json::parse(*text);
  check(again.ok());
  check(*again == v);
  auto text2 = json::encode(*again);
  check(text2.ok() && *text2 == *text);
  (void)json::logText(v);
}

// Moves a decoded value under a built one and changes it there; a copy taken first and changed
// the same way must equal it.
void changeUnderBuiltValue(json::Value v) {
  if (!v.isObject() && !v.isArray()) return;
  json::Value expected = v;
  json::Value holder = json::Value::object();
  json::Value& inner = holder.set("v", std::move(v));
  if (inner.isObject()) {
    inner.set("\x01", true);
    expected.set("\x01", true);
  } else {
    inner.push(nullptr);
    expected.push(nullptr);
  }
  check(*holder.find("v") == expected);
  // Not parsed back: the holder is one level deeper than the deepest text the reader takes.
  auto text = json::encode(holder);
  auto want = json::encode(expected);
  check(text.ok() && want.ok() && *text == "{\"v\":" + *want + "}");
}

std::string describe(const json::StreamReader::Result& r, const json::MCPMessage& resp) {
  std::string s = std::to_string(static_cast<int>(r.outcome)) + ":" + r.error;
  if (r.outcome == json::StreamReader::Outcome::Decoded || r.outcome == json::StreamReader::Outcome::Mismatch) {
    json::MCPRequest echo{resp.jsonrpc, resp.id, "", resp.result};
    auto text = json::encode(echo);
    check(text.ok());
    s += *text;
    if (resp.error) s += std::to_string(resp.error->code) + resp.error->message;
    if (resp.method) s += "method:" + *resp.method;
    if (resp.params) {
      auto params = json::encode(*resp.params);
      check(params.ok());
      s += "params:" + *params;
    }
  }
  return s;
}

// The messages dropped unread that the reader has told of since, as lines.
void takeDropped(json::StreamReader& reader, std::vector<std::string>& out) {
  while (std::optional<json::StreamReader::Dropped> d = reader.takeDropped()) {
    check(d->tooLarge || (d->id && !d->error.empty()));
    check(!d->id || d->id->isString());
    out.push_back(std::string(d->tooLarge ? "too large:" : "dropped:") + (d->id ? json::logText(*d->id) : "-") + ":" +
                  d->error);
  }
}

// Reads everything; `chunks` gives the piece sizes (cycled), empty for the whole input at once;
// `bound` the longest message (0: none).
std::vector<std::string> readAll(std::string_view in, const std::vector<std::size_t>& chunks, bool fail,
                                 std::size_t bound) {
  json::StreamReader reader;
  reader.setMaxMessage(bound);
  std::vector<std::string> out;
  std::size_t at = 0;
  std::size_t chunk = 0;
  std::size_t reads = 0;
  bool signalled = false;  // the end or the failure has been told
  for (;;) {
    if (at < in.size()) {
      std::size_t n = chunks.empty() ? in.size() : chunks[chunk++ % chunks.size()];
      if (n > in.size() - at) n = in.size() - at;
      std::memcpy(reader.prepare(n), in.data() + at, n);
      reader.commit(n);
      at += n;
    } else if (fail) {
      reader.failInput("read failed");
      signalled = true;
    } else {
      reader.endOfInput();
      signalled = true;
    }
    for (;;) {
      // Each outcome consumes input, so there are never more of them than bytes plus the end.
      check(++reads <= 2 * in.size() + 8);
      json::MCPMessage resp;
      auto r = reader.next(resp);
      takeDropped(reader, out);  // dropped before this outcome's value
      if (r.outcome == json::StreamReader::Outcome::NeedMore) {
        check(!signalled);
        break;
      }
      out.push_back(describe(r, resp));
      if (bound != 0 && (r.outcome == json::StreamReader::Outcome::Decoded ||
                         r.outcome == json::StreamReader::Outcome::Mismatch)) {
        check(resp.size <= bound);
      }
      if (r.outcome == json::StreamReader::Outcome::EndOfStream) {
        json::MCPMessage again;
        check(reader.next(again).outcome == json::StreamReader::Outcome::EndOfStream);
        return out;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto v = json::parse(in)) {
    roundTrip(*v);
    changeUnderBuiltValue(std::move(*v));
  }

  if (auto body = json::decodeCallToolBody(in)) {
    if (body->arguments) roundTrip(*body->arguments);
    json::Value name(body->name);
    roundTrip(name);
  }

  // Piece sizes come from the input's own first bytes, so the fuzzer explores the splits.
  std::vector<std::size_t> chunks;
  for (std::size_t i = 0; i < size && i < 4; ++i) chunks.push_back(data[i] % 7 + 1);
  const bool fail = size > 0 && (data[size - 1] & 1) != 0;
  check(readAll(in, {}, fail, 0) == readAll(in, chunks, fail, 0));
  // Under a bound the input's second byte chooses.
  const std::size_t bound = size > 1 ? std::size_t{data[1]} % 97 + 1 : 16;
  check(readAll(in, {}, fail, bound) == readAll(in, chunks, fail, bound));
  return 0;
}
