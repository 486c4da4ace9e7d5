// Tests of the JSON writer, reader, records, stream reader and log renderings: exact bytes,
// exact error texts, and trees nested to the depth limit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <pthread.h>
#if defined(__unix__)
#include <sys/mman.h>
#endif
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mcp-http-bridge/base/large_block.hpp"
#include "mcp-http-bridge/json/records.hpp"

namespace mcpbridge::json {
namespace {

using Outcome = StreamReader::Outcome;

// An encoding error becomes part of the text, so that a comparison fails with the reason in view
// instead of reading a result that holds no value.
std::string enc(const Value& v) {
  auto text = encode(v);
  return text ? *text : "<error: " + text.error().message() + ">";
}

Value parsed(std::string_view text) {
  // A failed expectation does not leave the function, and the fatal ASSERT forms cannot be used in
  // one that returns a value. The caller therefore goes on with a null value.
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v ? "" : v.error().message());
  return v ? std::move(v).value() : Value();
}

// The text of parse's error, or "<ok>".
std::string parseError(std::string_view text) {
  auto v = parse(text);
  return v ? "<ok>" : v.error().message();
}

std::string number(double d) {
  // `appendNumber` adds to what the string holds, so each number starts from an empty one.
  std::string out;
  appendNumber(out, d);
  return out;
}

// ---- Writing ---------------------------------------------------------------------------------

TEST(JsonEncode, RequestLines) {
  auto params = parsed(R"({"protocolVersion":"2024-11-05","capabilities":{},)"
                       R"("clientInfo":{"name":"velloran-coordinator-http-bridge","version":"1.0.0"}})");
  struct Case {
    const char* name;
    MCPRequest req;
    std::string_view want;
  };
  // An id that is an empty text is still written, while a missing one leaves the key out, which is
  // what makes the line a notification. An empty params object is left out just like a missing
  // one. Members of params come out sorted by key, whatever their order in the source text.
  const Case cases[] = {
      {"list", {"2.0", Value("abc"), "tools/list", std::nullopt}, R"({"jsonrpc":"2.0","id":"abc","method":"tools/list"})"},
      {"empty id", {"2.0", Value(""), "tools/list", std::nullopt}, R"({"jsonrpc":"2.0","id":"","method":"tools/list"})"},
      {"empty params", {"2.0", Value("x"), "m", Value::object()}, R"({"jsonrpc":"2.0","id":"x","method":"m"})"},
      {"notification", {"2.0", std::nullopt, "notifications/initialized", std::nullopt},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"initialize", {"2.0", Value("init"), "initialize", params},
       R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"capabilities":{},)"
       R"("clientInfo":{"name":"velloran-coordinator-http-bridge","version":"1.0.0"},"protocolVersion":"2024-11-05"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(*encode(c.req), c.want);
    // The line form is the same bytes with one line feed at the end.
    EXPECT_EQ(*encodeLine(c.req), std::string(c.want) + "\n");
  }
}

TEST(JsonEncode, ToolCallBodyReachesChildReencoded) {
  struct Case {
    const char* name;
    std::string_view body;
    std::string_view want;
  };
  // The large number shows the way through a double: 12345678901234567890 has more digits than a
  // double keeps, so the writer gives the shortest digits that read back alike and fills up with
  // zeros.
  const Case cases[] = {
      {"sorted, escaped, shortest numbers",
       R"({"name":"echo","arguments":{"text":"a<b & c","count":2,"big":12345678901234567890}})",
       R"({"jsonrpc":"2.0","id":"r-7","method":"tools/call","params":{"arguments":{"big":12345678901234567000,"count":2,"text":"a\u003cb \u0026 c"},"name":"echo"}})"},
      {"no arguments", R"({"name":"echo"})",
       R"({"jsonrpc":"2.0","id":"r-7","method":"tools/call","params":{"arguments":null,"name":"echo"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = decodeCallToolBody(c.body);
    ASSERT_TRUE(body.ok()) << body.error().message();
    Value params = Value::object();
    params.set("name", body->name);
    // Missing arguments are set as an explicit null, so the key still appears in the params that
    // are sent.
    params.set("arguments", body->arguments ? *body->arguments : Value());
    EXPECT_EQ(*encode(MCPRequest{"2.0", Value("r-7"), "tools/call", params}), c.want);
  }
}

TEST(JsonEncode, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Plain digits are used from 0.000001 up to below 1e21, and the exponent form outside that
  // range. The neighbours 0.000001 and 1e-7, and 1e20 and 1e21, pin both borders. Exponents carry
  // no leading zero. 9007199254740993 is 2^53 + 1, which no double holds; it becomes 2^53 before
  // the writer sees it.
  const Case cases[] = {
      {1.0, "1"},
      {1e2, "100"},
      {0, "0"},
      {-0.0, "-0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-8, "1.5e-8"},
      {1e-9, "1e-9"},
      {1e-10, "1e-10"},
      {-2.5e-300, "-2.5e-300"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e13, "1.23456789e+21"},
      {12345678901234567890.0, "12345678901234567000"},
      {9007199254740993.0, "9007199254740992"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(number(c.in), c.want);
    // Every written form reads back as the same value.
    EXPECT_EQ(std::signbit(parsed(c.want).asNumber()), std::signbit(c.in));
    // This comparison alone would let -0 come back as 0, since the two compare equal; the sign
    // bits are compared for that reason.
    EXPECT_EQ(parsed(c.want).asNumber(), c.in);
  }
}

TEST(JsonEncode, NonFiniteNumbersFail) {
  // The three values cover each non-finite form and three places: the value itself, an array
  // element, and the id of a request written by `encodeLine`.
  EXPECT_EQ(encode(Value(std::nan(""))).error().message(), "json: cannot encode non-finite number NaN");
  EXPECT_EQ(encode(Value(Value::Array{1, -HUGE_VAL})).error().message(), "json: cannot encode non-finite number -Inf");
  MCPRequest req{"2.0", Value(HUGE_VAL), "m", std::nullopt};
  EXPECT_EQ(encodeLine(req).error().message(), "json: cannot encode non-finite number +Inf");
}

TEST(JsonEncode, Escaping) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // Inputs with a NUL byte carry an explicit length, as a view built from the bare literal would
  // stop there. Invalid UTF-8 gives one U+FFFD for each bad byte and not one for the sequence: the
  // three bytes of an encoded surrogate become three replacements, and the valid character after a
  // stray 0xFF is kept.
  const Case cases[] = {
      {"html", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string_view("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"solidus and DEL as they are", "/\x7f", "\"/\x7f\""},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"other non-ASCII", "é中😀", "\"é中😀\""},
      {"stray continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"cut sequence, one per byte", "\xE4\xB8", R"("\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid then valid", "\xFF\xC3\xA9", "\"\\ufffdé\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Texts are copied and checked 16 bytes at a time, and a text the reader decoded is written
// without checking its UTF-8 again: every special byte must be found wherever it falls.
TEST(JsonText, SpecialBytesAtEveryOffset) {
  struct Case {
    const char* name;
    std::string_view written;  // inside the quotes
    std::string_view decoded;  // what the reader makes of it; the writer gives `written` back
  };
  const Case cases[] = {
      {"html", R"(\u003c\u003e\u0026)", "<>&"},
      {"quote, backslash, controls", R"(\"\\\n\u0000\u001f)", std::string_view("\"\\\n\0\x1f", 5)},
      {"line separators", R"(\u2028\u2029)", "\u2028\u2029"},
      {"other characters after 0xE2 as they are", "…€\u2027\u202a", "…€\u2027\u202a"},
      {"two- and four-byte characters", "é😀", "é😀"},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 33 move the special bytes through two full blocks of 16 and across both
    // borders.
    for (std::size_t pad = 0; pad < 34; ++pad) {
      SCOPED_TRACE(std::string(c.name) + ", offset " + std::to_string(pad));
      const std::string before(pad, 'x');
      // The fillers add up to 40 bytes at every offset, so there are ordinary bytes on the far
      // side of the special ones too.
      const std::string after(40 - pad, 'y');
      const std::string written = "\"" + before + std::string(c.written) + after + "\"";
      const std::string decoded = before + std::string(c.decoded) + after;
      const Value read = parsed(written);
      EXPECT_EQ(read.asString(), decoded);
      // The first value comes from the reader and the second is built from a plain string. They
      // reach the writer by different ways and must give the same bytes.
      EXPECT_EQ(enc(read), written);
      EXPECT_EQ(enc(Value(decoded)), written);
      // After an escape the rest of a text is decoded by a second pass; invalid bytes grow there.
      EXPECT_EQ(parsed("\"\\t" + before + "\xFF\xFF" + std::string(c.written) + after + "\"").asString(),
                "\t" + before + "\uFFFD\uFFFD" + std::string(c.decoded) + after);
    }
  }
}

// A text with escapes is decoded into room that grows while it is read: long texts, and invalid
// bytes that decode three times longer, must come out whole.
TEST(JsonText, LongTextsWithEscapesAndInvalidBytes) {
  // Repeats `s` n times; a two-byte character such as é repeated 1000 times makes 2000 bytes.
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string written;  // inside the quotes
    std::string decoded;
  };
  // The cases differ in where the growth falls. 600 bytes of 0xFF behind an escape decode to 1800,
  // so room guessed from the source length would be too small, while 400 pairs of `a` and 0xFF
  // must be copied over correctly when an escape follows them.
  const Case cases[] = {
      {"escape, then long", "\\t" + times("é", 1000) + "\\\"", "\t" + times("é", 1000) + "\""},
      {"escape, then invalid bytes", "\\n" + times("\xFF", 600) + "end", "\n" + times("\uFFFD", 600) + "end"},
      {"invalid bytes, then escape", times("a\xFF", 400) + "\\/", times("a\uFFFD", 400) + "/"},
      // The room is measured to the closing quote: escaped quotes and runs of backslashes before
      // a quote must not end the text early, nor one quote too late.
      {"escaped quotes past the first guess", "\\n" + times("ab\\\"", 300) + "z", "\n" + times("ab\"", 300) + "z"},
      {"backslash pairs before quotes", times("x\\\\\\\"", 200), times("x\\\"", 200)},
      {"a backslash pair ends the text", "\\t" + times("y", 700) + "\\\\", "\t" + times("y", 700) + "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed("\"" + c.written + "\"").asString(), c.decoded);
    // Cut before its closing quote, the same text is incomplete, however its escapes fall.
    const auto cut = parse("\"" + c.written);
    // Without this stop the next line would ask for an error that is not there.
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "unexpected EOF");
  }
}

TEST(JsonEncode, ObjectsSortByUnsignedKeyBytesAtEveryDepth) {
  // Order and repeats are settled by the time of writing: of two members with the same key, the
  // later value is the one that appears.
  EXPECT_EQ(enc(parsed(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
  EXPECT_EQ(enc(parsed(R"({"a":1,"a":2})")), R"({"a":2})");
  // é begins with byte 0xC3, which is above `z` (0x7A) only when bytes compare as unsigned; as
  // signed values it would come before the empty key's neighbours. Upper case sorts before lower
  // case for the same reason, byte by byte, and a key comes before longer keys that begin with it.
  EXPECT_EQ(enc(parsed(R"({"é":1,"z":2,"a":3,"A":4,"ab":5,"":6})")), R"({"":6,"A":4,"a":3,"ab":5,"z":2,"é":1})");
  EXPECT_EQ(enc(parsed(R"([{"y":{"d":1,"c":[{"f":0,"e":0}]},"x":{}}])")), R"([{"x":{},"y":{"c":[{"e":0,"f":0}],"d":1}}])");
  // The last of many repeated keys wins, also past the small-object sort.
  std::string big = "{";
  // 40 members share seven keys. The last `i` with remainder 0 is 35 and with remainder 4 is 39,
  // but remainders 5 and 6 end at 33 and 34, which is why the expected values do not simply rise.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i % 7) + "\":" + std::to_string(i) + ",";
  // Replaces the trailing comma, so the text closes as a valid object.
  big.back() = '}';
  EXPECT_EQ(enc(parsed(big)), R"({"k0":35,"k1":36,"k2":37,"k3":38,"k4":39,"k5":33,"k6":34})");
  // The same rule for an object built in code, which has not passed through the reader.
  Value built(Value::Object{{"b", 1}, {"a", 2}, {"b", 3}});
  EXPECT_EQ(enc(built), R"({"a":2,"b":3})");
}

// ---- Value -----------------------------------------------------------------------------------

// Members are sorted by their keys' first 8 bytes first: keys alike there still sort and repeat
// by all their bytes.
TEST(JsonEncode, KeysAlikeInTheirFirstBytes) {
  // All the keys share `abcdefgh`, and the repeated one has another key between its two places, so
  // equal keys must be brought together before the last can win.
  EXPECT_EQ(enc(parsed(R"({"abcdefgh2":1,"abcdefgh1":2,"abcdefgh":3,"abcdefgh1":4})")),
            R"({"abcdefgh":3,"abcdefgh1":4,"abcdefgh2":1})");
  // Keys that differ only by a NUL at the end are different keys, with the shorter one first. A
  // comparison that treats a missing byte as zero would merge them.
  EXPECT_EQ(enc(parsed(R"({"a\u0000":1,"a":2,"\u0000":3,"":4})")), R"({"":4,"\u0000":3,"a":2,"a\u0000":1})");
}

TEST(JsonValue, SetFindAndEquality) {
  Value o = Value::object();
  o.set("b", 1);
  o.set("a", "x");
  // Setting a key that is there replaces its value, even by one of another type, and adds no
  // second member.
  o.set("b", true);
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(*o.find("b"), Value(true));
  EXPECT_EQ(o.find("c"), nullptr);
  EXPECT_EQ(enc(o), R"({"a":"x","b":true})");
  EXPECT_EQ(parsed("[1,{\"a\":null}]"), Value(Value::Array{1.0, Value(Value::Object{{"a", nullptr}})}));
  // Equality follows the numbers and not their written forms, so 0 and -0 are equal although they
  // encode differently.
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_FALSE(Value(7) == Value("7"));
  EXPECT_FALSE(parsed("{}") == parsed("[]"));
  EXPECT_FALSE(parsed(R"({"a":1})") == parsed(R"({"b":1})"));
  // Assigning a part of a tree to the tree itself.
  Value t = parsed(R"({"a":[1,{"b":2}]})");
  t = Value(t.asObject()[0].value.asArray()[1]);
  EXPECT_EQ(enc(t), R"({"b":2})");
  // The source lies inside the tree that the assignment replaces. It has to be taken over before
  // the old tree is released, or the read would touch freed memory; the line above makes a
  // separate copy first and so does not test this.
  t = t.asObject()[0].value;
  EXPECT_EQ(enc(t), "2");
}

// A decoded value lies in its document's arena; built values own their parts one by one. Changing,
// copying and moving between the two must leave every part readable for as long as its holder
// lives (the sanitizer builds check that no part outlives its block).
TEST(JsonValue, DecodedAndBuiltValuesMix) {
  const std::string longText = "a text longer than eight bytes";
  // The texts stand on both sides of eight bytes: `a` has exactly eight, `c` has nine, and `d` has
  // eight only after decoding, where four two-byte characters replace 24 bytes of escapes.
  Value doc = parsed(R"({"b":[1,")" + longText + R"("],"a":"12345678","c":"123456789","d":"\u00e9\u00e9\u00e9\u00e9"})");
  const Value copy = doc;  // copied before doc changes
  // Puts a built array into a decoded document, so one object now holds parts owned in both ways.
  // `copy` must show none of this.
  doc.set("aa", Value(Value::Array{Value(longText)}));
  doc.set("b", "replaced");
  EXPECT_EQ(enc(doc), R"({"a":"12345678","aa":[")" + longText + R"("],"b":"replaced","c":"123456789","d":"éééé"})");
  EXPECT_EQ(enc(copy), R"({"a":"12345678","b":[1,")" + longText + R"("],"c":"123456789","d":"éééé"})");
  EXPECT_EQ(copy.find("d")->asString().size(), 8u);
  // A key of the object itself, while its members move to a larger block.
  Value own(Value::Object{{"k", 1}, {"a key longer than eight", 2}});
  own.set(own.asObject()[1].key, 3);
  EXPECT_EQ(enc(own), R"({"a key longer than eight":2,"k":3})");

  // A part copied out of a document outlives it; a document moved into a built value lives on.
  Value part = parsed(R"({"x":{"y":[")" + longText + R"("]}})").find("x")->asObject()[0].value;
  // The document that `part` was taken from is a temporary, gone by the end of the statement
  // above, so whatever `part` needs must have stayed with it.
  Value holder = Value::object();
  holder.set("doc", parsed(R"({"k":")" + longText + R"("})"));
  // `set` gives back the stored value, so the push goes into the array inside `holder`. `part` is
  // itself an array with one text, hence the double brackets in the expected output.
  holder.set("more", Value::array()).push(std::move(part));
  Value arr = parsed(R"([")" + longText + R"("])");
  // The reverse mix: a built object added to an array that came from the reader.
  arr.push(Value(Value::Object{{"z", longText}}));
  holder.set("arr", std::move(arr));
  EXPECT_EQ(enc(holder), R"({"arr":[")" + longText + R"(",{"z":")" + longText + R"("}],"doc":{"k":")" + longText +
                             R"("},"more":[[")" + longText + R"("]]})");
  // Moving leaves the source null, as the next line checks, and the tree must read the same from
  // its new holder.
  Value moved = std::move(holder);
  EXPECT_TRUE(holder.isNull());
  EXPECT_EQ(enc(Value(moved)), enc(moved));

  // A whole text as the document, short and long, plain and escaped.
  for (const std::string& t : {std::string("\"\""), std::string("\"12345678\""), "\"" + longText + "\"",
                               std::string("\"\\u0041\\n\""), "\"\\t" + longText + "\""}) {
    // The text read as a whole document and a value built from its bytes must encode alike.
    EXPECT_EQ(enc(parsed(t)), enc(Value(parsed(t).asString())));
  }

  // Texts past a chunk: many small ones, and long escaped ones that grow their room.
  std::string many = "[";
  // Twenty thousand short texts; the last one is read back to show that the earlier growth left
  // nothing behind or overwritten.
  for (int i = 0; i < 20000; ++i) many += "\"text number " + std::to_string(i) + "\",";
  many.back() = ']';
  const Value manyTexts = parsed(many);
  ASSERT_EQ(manyTexts.asArray().size(), 20000u);
  EXPECT_EQ(manyTexts.asArray()[19999].asString(), "text number 19999");
  const std::string big(3 << 20, 'x');
  // The first text has an escape at the start and another after 3 MiB, so all of it goes through
  // the growing room. The second has no escape, and its one invalid byte comes at the very end,
  // after a long run that needed no change.
  const Value escaped = parsed("[\"\\n" + big + "\\u00e9\",\"" + big + "\xFF\"]");
  EXPECT_EQ(escaped.asArray()[0].asString(), "\n" + big + "é");
  EXPECT_EQ(escaped.asArray()[1].asString(), big + "\uFFFD");
  std::string replaced = "\n";
  // One replacement is three bytes, so 1 MiB of invalid input has to come out as 3 MiB.
  for (int i = 0; i < (1 << 20); ++i) replaced += "\uFFFD";
  EXPECT_EQ(parsed("\"\\n" + std::string(1 << 20, '\xFF') + "\"").asString(), replaced);
}

// ---- Reading ---------------------------------------------------------------------------------

std::string firstStreamError(std::string_view in, std::size_t chunk);

// parse reports `want` for `in`; so does the stream reader, whether `in` arrives whole (read in
// one pass) or a byte at a time (scanned as it arrives), unless the fault lies after the value.
void expectError(std::string_view want, std::string_view in) {
  SCOPED_TRACE(in);
  EXPECT_EQ(parseError(in), want);
  // Two kinds of input are left out for the stream. Bytes after a complete value begin the next
  // value there and are no fault, and an empty stream simply ends instead of reporting an
  // unexpected EOF.
  if (want.find("after top-level value") == std::string_view::npos && !in.empty()) {
    EXPECT_EQ(firstStreamError(in, in.size()), want);
    EXPECT_EQ(firstStreamError(in, 1), want);
  }
}

TEST(JsonDecode, SyntaxErrorTexts) {
  // The wording depends on what the reader expected at that point, not on the byte alone: `}` gets
  // a different text after a comma, after a key and after an array element. The input of each case
  // is cut down to the first fault.
  expectError("invalid character '}' looking for beginning of value", "[1,}");
  expectError("invalid character ']' looking for beginning of value", "{\"a\":]");
  expectError("invalid character 'x' looking for beginning of value", "x");
  expectError("invalid character '+' looking for beginning of value", "+1");
  // The byte is shown escaped where needed: a quote with a backslash, a line feed as \n, other
  // bytes such as 0xEF or NUL in hexadecimal.
  expectError("invalid character '\\'' looking for beginning of value", "'a'");
  expectError("invalid character '\\xef' looking for beginning of value", "\xEF\xBB\xBF{}");
  expectError("invalid character ']' looking for beginning of object key string", "{\"a\":1,]");
  expectError("invalid character '}' looking for beginning of object key string", "{\"a\":1,}");
  expectError("invalid character '1' looking for beginning of object key string", "{1:2}");
  expectError("invalid character '}' after object key", "{\"a\"}");
  expectError("invalid character ']' after object key:value pair", "{\"a\":1]");
  expectError("invalid character '}' after array element", "[1}");
  expectError("invalid character '\\n' in string literal", "\"a\nb\"");
  expectError("invalid character '\\x00' in string literal", std::string_view("\"\x00\"", 3));
  expectError("invalid character 'x' in string escape code", R"("\x")");
  expectError("invalid character 'g' in \\u hexadecimal character escape", R"("\u12g4")");
  expectError("invalid character 'a' in numeric literal", "-a");
  expectError("invalid character 'x' after decimal point in numeric literal", "1.x");
  expectError("invalid character ']' in exponent of numeric literal", "[1e]");
  expectError("invalid character 'x' in exponent of numeric literal", "1e+x");
  expectError("invalid character 'x' in literal true (expecting 'r')", "tx");
  expectError("invalid character 'x' in literal true (expecting 'u')", "trx");
  expectError("invalid character 'x' in literal true (expecting 'e')", "trux");
  expectError("invalid character 'x' in literal false (expecting 'a')", "fx");
  expectError("invalid character 'x' in literal false (expecting 'l')", "fax");
  expectError("invalid character 'x' in literal false (expecting 's')", "falx");
  expectError("invalid character 'x' in literal false (expecting 'e')", "falsx");
  expectError("invalid character 'x' in literal null (expecting 'u')", "nx");
  expectError("invalid character 'x' in literal null (expecting 'l')", "nux");
  expectError("invalid character 'x' in literal null (expecting 'l')", "nulx");
  // A leading zero is a whole number by itself, so the fault is the digit after it and not the
  // form of the number.
  expectError("invalid character '1' after top-level value", "01");
  expectError("invalid character ',' after top-level value", "[],");
  expectError("invalid character '/' looking for beginning of value", "[1,/*c*/2]");
  expectError("invalid character 'N' looking for beginning of value", "NaN");
  expectError("invalid character 'I' in numeric literal", "-Infinity");
  // Input that merely stops gets one text wherever it stops. A number counts as cut after a sign,
  // a point or an exponent sign, since a digit must follow there.
  expectError("unexpected EOF", "");
  expectError("unexpected EOF", "[1,");
  expectError("unexpected EOF", "\"abc");
  expectError("unexpected EOF", "tru");
  expectError("unexpected EOF", "-");
  expectError("unexpected EOF", "1.");
  expectError("unexpected EOF", "1e+");
}

TEST(JsonDecode, Texts) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view want;
  };
  // A high surrogate joins only with a low one directly after it. In high, high, low, the first
  // becomes U+FFFD and the other two make the emoji. When the escape after a lone high is no
  // surrogate, it keeps its own meaning. The length 6 in the second case counts two bytes, three
  // bytes and the NUL.
  const Case cases[] = {
      {"escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\\u BMP", R"("\u00e9\u4E2D\u0000")", std::string_view("é中\0", 6)},
      {"surrogate pair", R"("\ud83d\ude00")", "😀"},
      {"lone high", R"("\ud83dx")", "\uFFFDx"},
      {"lone low", R"("\ude00")", "\uFFFD"},
      {"high then high then low", R"("\ud83d\ud83d\ude00")", "\uFFFD😀"},
      {"high then escape that is no surrogate", R"("\ud83d\n")", "\uFFFD\n"},
      {"invalid UTF-8, one per byte", "\"a\xE4\xB8z\xFF\"", "a\uFFFD\uFFFDz\uFFFD"},
      {"valid UTF-8 kept", "\"é😀\"", "é😀"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(c.in).asString(), c.want);
  }
}

TEST(JsonDecode, Numbers) {
  // 2^53 + 1 lies halfway between two doubles and goes to the even one, 2^53.
  EXPECT_EQ(parsed("9007199254740993").asNumber(), 9007199254740992.0);
  EXPECT_EQ(parsed("-0").asNumber(), 0.0);
  EXPECT_TRUE(std::signbit(parsed("-0").asNumber()));
  EXPECT_EQ(parsed("1E2").asNumber(), 100.0);
  // Too small a number becomes zero and keeps its sign, while one too large is an error, as the
  // checks below show.
  EXPECT_EQ(parsed("1e-400").asNumber(), 0.0);
  EXPECT_TRUE(std::signbit(parsed("-1e-400").asNumber()));
  EXPECT_EQ(parsed("0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001").asNumber(), 0.0);
  // The error quotes the number as it was written and names its place: `value` for the document
  // itself, then member names and array indexes, as in `value.a[1]`.
  EXPECT_EQ(parseError("1e400"), "json: found number 1e400 where value takes a number within the 64-bit floating-point range");
  EXPECT_EQ(parseError(R"({"a":[1,-1e400]})"),
            "json: found number -1e400 where value.a[1] takes a number within the 64-bit floating-point range");
}

TEST(JsonDecode, NumbersReadAsTheNearestDouble) {
  // Short literals take a multiply-or-divide path, long ones the general conversion; both must
  // give the correctly rounded double, which strtod gives here.
  std::mt19937_64 rng(7);
  // Hand-picked literals for the borders of a short path: powers of ten near 1e22, 15 and 16
  // digits, the smallest and largest doubles, and a long literal whose exponent is small.
  std::vector<std::string> literals = {"0.1", "0.3", "123.456", "1.5e-3", "-0.0", "9.999999999999999e22", "1e22",
                                       "1e23", "123456789012345", "1234567890123456", "0.000001", "4.35",
                                       "2.2250738585072014e-308", "4.9e-324", "1.7976931348623157e308", "0.1e-21",
                                       "100000000000000000000000e-2", "7e-23", "8.5e22"};
  for (int i = 0; i < 2000; ++i) {
    // `%` binds tighter than `>>`, so a number below 100000000 is shifted right by 0 to 26 bits.
    // That varies the count of digits, which a plain random number would nearly always have at its
    // highest.
    std::string lit = (rng() % 4 == 0 ? "-" : "") + std::to_string(rng() % 100000000 >> (rng() % 27));
    if (rng() % 2) lit += "." + std::to_string(rng() % 1000000000000ULL >> (rng() % 40));
    // Exponents run from -30 to 29, to both sides of what one exact power of ten can cover.
    if (rng() % 2) lit += "e" + std::to_string(static_cast<int>(rng() % 60) - 30);
    literals.push_back(lit);
  }
  for (const auto& lit : literals) {
    SCOPED_TRACE(lit);
    const double want = std::strtod(lit.c_str(), nullptr);
    const double got = parsed(lit).asNumber();
    // Exact equality is meant here: a result one unit off in the last place is a failure.
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::signbit(got), std::signbit(want));
  }
}

TEST(JsonDecode, NestsTenThousandDeep) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  Value v = parsed(deep);
  // Copying, comparing, encoding, logging and destroying each have to walk the 10000 levels, not
  // just the reader.
  Value copy = v;
  EXPECT_EQ(copy, v);
  EXPECT_EQ(enc(copy), deep);
  EXPECT_EQ(logText(copy), deep);
  // One more bracket makes level 10001, and the error names the bracket that opens it.
  EXPECT_EQ(parseError("[" + deep + "]"), "invalid character '[' exceeded max depth");

  std::string objects;
  // The same depth with objects, whose members hold a key as well as the nested value.
  for (int i = 0; i < 10000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10000, '}');
  Value o = parsed(objects);
  EXPECT_EQ(enc(Value(o)), objects);
  EXPECT_EQ(parseError("[" + objects + "]"), "invalid character '{' exceeded max depth");
}

#if defined(__unix__)
// Runs fn on a thread whose stack is far too small for any per-level recursion at depth 10000.
void onSmallStack(void (*fn)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB shared by 10000 levels is about 26 bytes a level, less than a call frame needs, so
  // recursion would overflow the stack instead of passing by luck.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // Thread start takes a `void*`, so the function pointer travels as one and is cast back inside.
  // This is also why `fn` is a plain pointer: callers can pass only a lambda without captures.
  ASSERT_EQ(pthread_create(&thread, &attr, [](void* f) -> void* { reinterpret_cast<void (*)()>(f)(); return nullptr; },
                           reinterpret_cast<void*>(fn)),
            0);
  // Waits for the thread, so its expectations are counted before the test returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Objects and arrays in turn, `levels` deep, around the number 1.
std::string deepText(int levels) {
  std::string text;
  // Even levels open an object and odd ones an array, and the second loop closes them in reverse.
  // `deepText(3)` gives `{"k":[{"k":1}]}`.
  for (int i = 0; i < levels; ++i) text += i % 2 ? "[" : "{\"k\":";
  text += "1";
  for (int i = levels - 1; i >= 0; --i) text += i % 2 ? "]" : "}";
  return text;
}

TEST(JsonDecode, DeepValuesNeedNoStackPerLevel) {
  onSmallStack([] {
    const std::string text = deepText(10000);
    Value v = parsed(text);
    Value copy = v;
    EXPECT_TRUE(copy == v);
    EXPECT_TRUE(enc(copy) == text);
    // 5000 objects add 7 characters each, 5000 arrays add 2 and the number adds 1: 45001.
    EXPECT_EQ(logText(copy).size(), std::size_t{5000 * 7 + 5000 * 2 + 1});  // "map[k:" "]" and "[" "]"
    // Releases the deep copy here, on the small stack, so that taking a tree apart is tested as
    // well.
    copy = Value();

    // Inside a record the record's object is the first level.
    const std::string inner = deepText(9999);
    StreamReader r;
    // The depths are picked to end at exactly 10000. The id has 9999 levels inside the record's
    // object; the result adds its own object, which leaves 9998 for the member within.
    r.append("{\"id\":" + inner + ",\"result\":{\"a\":" + deepText(9998) + "}}");
    r.endOfInput();
    MCPMessage resp;
    EXPECT_EQ(r.next(resp).outcome, Outcome::Decoded);
    // Copies the whole record, so the checks below read deep values that are no longer the
    // reader's output itself.
    MCPMessage held = resp;
    EXPECT_TRUE(*encode(held.id) == inner);
    EXPECT_TRUE(*encode(held.result) == "{\"a\":" + deepText(9998) + "}");
    // The body counts levels the same way: its own object, the arguments object, then 9998.
    auto body = decodeCallToolBody("{\"arguments\":{\"a\":" + deepText(9998) + "}}");
    EXPECT_TRUE(body.ok());
  });
}
#endif

// ---- Records ---------------------------------------------------------------------------------

struct Read {
  Outcome outcome;
  std::string error;
  MCPMessage resp;
};

// Reads the first value of `text` (a complete stream) as a response.
Read readOne(std::string_view text) {
  StreamReader r;
  r.append(text);
  // The end is announced before the first read, so a bare number or literal is complete and does
  // not wait for another byte.
  r.endOfInput();
  Read out{};
  auto res = r.next(out.resp);
  out.outcome = res.outcome;
  out.error = res.error;
  return out;
}

TEST(JsonResponse, WorkedExamples) {
  auto ok = readOne(R"({"jsonrpc":"2.0","id":"r-7","result":{"content":[{"type":"text","text":"ok"}],"isError":false}})");
  ASSERT_EQ(ok.outcome, Outcome::Decoded) << ok.error;
  EXPECT_EQ(ok.resp.jsonrpc, "2.0");
  EXPECT_EQ(ok.resp.id, Value("r-7"));
  // The result is kept as a value and not as its source bytes: members come out sorted, whatever
  // their order on the line.
  EXPECT_EQ(*encode(ok.resp.result), R"({"content":[{"text":"ok","type":"text"}],"isError":false})");
  EXPECT_FALSE(ok.resp.error.has_value());
  EXPECT_EQ(resultLogText(ok.resp.result), "map[content:[map[text:ok type:text]] isError:false]");

  auto err = readOne(R"({"jsonrpc":"2.0","id":"r-7","error":{"code":-32602,"message":"Invalid params","data":[1]}})");
  ASSERT_EQ(err.outcome, Outcome::Decoded) << err.error;
  ASSERT_TRUE(err.resp.error.has_value());
  EXPECT_EQ(err.resp.error->code, -32602);
  EXPECT_EQ(err.resp.error->message, "Invalid params");
  EXPECT_FALSE(err.resp.result.has_value());
}

TEST(JsonResponse, MembersAndNulls) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view id;      // logText of the id
    std::string_view result;  // encode of the result
    std::string_view error;   // "code:message" or "none"
    std::string_view method = "<none>";
  };
  // Repeated keys follow the type of the member. A later id replaces the earlier one, while
  // results and errors merge member by member, unless a null in between clears what was there. In
  // the case with the long s, that letter stands in a key and matches `s`; the Kelvin sign stands
  // in the id's text and comes back unchanged.
  const Case cases[] = {
      {"keys in any letter case", R"({"JSONRPC":"2.0","Id":"x","Result":{}})", "x", "{}", "none"},
      {"iD and ERROR", R"({"iD":7,"ERROR":{"CODE":1,"Message":"m"}})", "7", "null", "1:m"},
      {"long s and Kelvin sign fold", "{\"re\xC5\xBFult\":{\"a\":1},\"id\":\"\xE2\x84\xAA\"}", "\xE2\x84\xAA", R"({"a":1})", "none"},
      {"escaped key", R"({"\u0069d":"e"})", "e", "null", "none"},
      {"null and missing id", R"({"id":null,"result":null,"error":null})", "<nil>", "null", "none"},
      {"bool id", R"({"id":true})", "true", "null", "none"},
      {"empty error object", R"({"error":{}})", "<nil>", "null", "0:"},
      {"null code and message keep the field", R"({"error":{"code":null,"message":null}})", "<nil>", "null", "0:"},
      {"top-level null", "null", "<nil>", "null", "none"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/x","params":{"a":1}})", "<nil>", "null", "none",
       "notifications/x"},
      {"request with a result", R"({"id":"r","Method":"ping","result":{}})", "r", "{}", "none", "ping"},
      {"null method is none", R"({"id":"r","method":"ping","method":null,"result":{}})", "r", "{}", "none"},
      {"method that is no text is still a method", R"({"id":"r","method":{"a":[1e400]},"result":{}})", "r", "{}",
       "none", ""},
      {"later id wins", R"({"id":1,"id":"two"})", "two", "null", "none"},
      {"later null id clears", R"({"id":1,"id":null})", "<nil>", "null", "none"},
      {"repeated result merges", R"({"result":{"a":1,"b":1},"result":{"b":2,"c":{"x":1}}})", "<nil>", R"({"a":1,"b":2,"c":{"x":1}})", "none"},
      {"null result clears, later one starts afresh", R"({"result":{"a":1},"result":null,"result":{"b":2}})", "<nil>", R"({"b":2})", "none"},
      {"repeated error merges", R"({"error":{"code":5},"error":{"message":"m"}})", "<nil>", "null", "5:m"},
      {"exact key before folded key", R"({"Id":"folded","id":"exact"})", "exact", "null", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readOne(c.in);
    ASSERT_EQ(r.outcome, Outcome::Decoded) << r.error;
    EXPECT_EQ(logText(r.resp.id), c.id);
    // A missing result encodes as null, so the table uses "null" for both a missing and a null
    // one.
    EXPECT_EQ(*encode(r.resp.result), c.result);
    EXPECT_EQ(r.resp.error ? std::to_string(r.resp.error->code) + ":" + r.resp.error->message : "none", c.error);
    EXPECT_EQ(r.resp.method.value_or("<none>"), c.method);
  }
}

TEST(JsonResponse, Mismatches) {
  struct Case {
    const char* name;
    std::string_view in;
    std::string_view error;
  };
  // The path in the error starts at MCPResponse, also for a message that has a method. An error
  // code is judged by its written form: 1e3 is refused although it is a whole number, and
  // 9223372036854775808 is one above the largest 64-bit integer. Numbers out of range in params
  // report nothing, so in the last case the result is the first mismatch.
  const Case cases[] = {
      {"result array", R"({"result":[1]})", "json: found array where MCPResponse.result takes an object"},
      {"result text", R"({"result":"x"})", "json: found string where MCPResponse.result takes an object"},
      {"result number", R"({"result":1})", "json: found number where MCPResponse.result takes an object"},
      {"result bool", R"({"result":false})", "json: found bool where MCPResponse.result takes an object"},
      {"top-level array", R"([{"id":1}])", "json: found array where MCPResponse takes an object"},
      {"top-level text", R"("x")", "json: found string where MCPResponse takes an object"},
      {"top-level number", "7 ", "json: found number where MCPResponse takes an object"},
      {"code with fraction", R"({"error":{"code":1.5}})", "json: found number 1.5 where MCPResponse.error.code takes a 64-bit integer"},
      {"code with exponent", R"({"error":{"code":1e3}})", "json: found number 1e3 where MCPResponse.error.code takes a 64-bit integer"},
      {"code too big", R"({"error":{"code":9223372036854775808}})",
       "json: found number 9223372036854775808 where MCPResponse.error.code takes a 64-bit integer"},
      {"code text", R"({"error":{"code":"1"}})", "json: found string where MCPResponse.error.code takes a 64-bit integer"},
      {"error text", R"({"error":"x"})", "json: found string where MCPResponse.error takes an object"},
      {"jsonrpc number", R"({"jsonrpc":2})", "json: found number where MCPResponse.jsonrpc takes a string"},
      {"message object", R"({"error":{"message":{}}})", "json: found object where MCPResponse.error.message takes a string"},
      {"id beyond range", R"({"id":1e400})", "json: found number 1e400 where MCPResponse.id takes a number within the 64-bit floating-point range"},
      {"deep beyond range", R"({"result":{"a":[0,{"b":-1e999}]}})",
       "json: found number -1e999 where MCPResponse.result.a[1].b takes a number within the 64-bit floating-point range"},
      {"a request's result is read as a response's", R"({"method":"m","id":1,"result":[1]})",
       "json: found array where MCPResponse.result takes an object"},
      {"params beyond range, then a bad result", R"({"params":[1e400],"result":7})",
       "json: found number where MCPResponse.result takes an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readOne(c.in);
    EXPECT_EQ(r.outcome, Outcome::Mismatch);
    EXPECT_EQ(r.error, c.error);
  }
}

// Every message reads into one record; its method and id tell its kind, and its params are taken
// as they are, without a mismatch.
TEST(JsonMessage, KindsAndParams) {
  using Kind = MCPMessage::Kind;
  struct Case {
    const char* name;
    std::string_view in;
    Kind kind;
    std::string_view params;  // encode of the params, or "<none>"
  };
  // The method decides first: without one the message is a response. With one, an id makes it a
  // request, and a missing or null id a notification. Params are kept whatever the kind or the
  // type, except that null counts as none.
  const Case cases[] = {
      {"request", R"({"jsonrpc":"2.0","id":"abc","method":"sampling/createMessage","params":{"b":1,"a":[2]}})",
       Kind::Request, R"({"a":[2],"b":1})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
       Kind::Notification, R"({"progress":1})"},
      {"a null id makes a notification", R"({"id":null,"method":"m"})", Kind::Notification, "<none>"},
      {"response", R"({"jsonrpc":"2.0","id":"abc","result":{}})", Kind::Response, "<none>"},
      {"a response's params are kept too", R"({"id":"r","result":{},"params":5})", Kind::Response, "5"},
      {"params array", R"({"id":1,"method":"m","params":[1,"x",{}]})", Kind::Request, R"([1,"x",{}])"},
      {"null params are none", R"({"id":1,"method":"m","params":{"a":1},"params":null})", Kind::Request, "<none>"},
      {"numbers beyond range become null quietly", R"({"method":"m","params":{"n":1e400,"k":[-1e999,2]}})",
       Kind::Notification, R"({"k":[null,2],"n":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = readOne(c.in);
    ASSERT_EQ(r.outcome, Outcome::Decoded) << r.error;
    EXPECT_EQ(r.resp.kind(), c.kind);
    EXPECT_EQ(r.resp.params ? *encode(*r.resp.params) : "<none>", c.params);
  }
  // The response part moves out whole.
  auto r = readOne(R"({"jsonrpc":"2.0","id":"x","result":{"a":1},"error":{"code":3,"message":"m"}})");
  // Called on an rvalue, since the parts move out of the record; `r.resp` is not read after this.
  MCPResponse resp = std::move(r.resp).takeResponse();
  EXPECT_EQ(resp.jsonrpc, "2.0");
  EXPECT_EQ(resp.id, Value("x"));
  EXPECT_EQ(*encode(resp.result), R"({"a":1})");
  ASSERT_TRUE(resp.error);
  EXPECT_EQ(resp.error->code, 3);
  EXPECT_EQ(resp.error->message, "m");
}

TEST(JsonResponse, MismatchKeepsFillingAndReportsTheFirst) {
  // Three members are wrong here, and the error names the one that comes first in the text. The
  // members that fit are still filled in, wherever they stand, so the caller can match the id even
  // for a bad message.
  auto r = readOne(R"({"result":[1],"id":"a","error":{"code":2.5,"message":"m"},"jsonrpc":true})");
  EXPECT_EQ(r.outcome, Outcome::Mismatch);
  EXPECT_EQ(r.error, "json: found array where MCPResponse.result takes an object");
  EXPECT_EQ(r.resp.id, Value("a"));
  EXPECT_FALSE(r.resp.result.has_value());
  ASSERT_TRUE(r.resp.error.has_value());
  // A refused code leaves the default 0 without throwing away the error object or its message.
  EXPECT_EQ(r.resp.error->code, 0);
  EXPECT_EQ(r.resp.error->message, "m");

  // The place of a number beyond range becomes null; the rest of the value stays.
  auto big = readOne(R"({"id":"b","result":{"x":1e400,"y":[2,1e400]}})");
  EXPECT_EQ(big.outcome, Outcome::Mismatch);
  EXPECT_EQ(big.resp.id, Value("b"));
  EXPECT_EQ(*encode(big.resp.result), R"({"x":null,"y":[2,null]})");
  auto bigId = readOne(R"({"id":1e400})");
  // When the id itself is out of range, the null put in its place means no id at all.
  EXPECT_FALSE(bigId.resp.id.has_value());
}

TEST(JsonCallToolBody, Decoding) {
  struct Case {
    const char* name;
    std::string_view body;
    std::string_view want;  // "name|arguments" or "error: ..."
  };
  // Reading stops after the first value, so bytes behind it cannot cause an error. Missing and
  // null arguments both give no arguments, but an empty object stays one. Unlike the params of a
  // message, arguments with a number out of range are an error.
  const Case cases[] = {
      {"name and arguments", R"({"name":"x","arguments":{"b":1,"a":[]}})", R"(x|{"a":[],"b":1})"},
      {"trailing bytes ignored", R"({"name":"x"} garbage {)", "x|null"},
      {"null body", "null", "|null"},
      {"no members", "{}", "|null"},
      {"null members", R"({"name":null,"arguments":null})", "|null"},
      {"upper-case key", R"({"NAME":"x"})", "x|null"},
      {"empty arguments stay an object", R"({"arguments":{}})", "|{}"},
      {"other members skipped", R"({"other":[1,{"a":2}],"name":"n"})", "n|null"},
      {"empty body", "", "error: unexpected EOF"},
      {"whitespace body", " \r\n\t", "error: unexpected EOF"},
      {"truncated", R"({"name":"x")", "error: unexpected EOF"},
      {"array", "[]", "error: json: found array where CallToolBody takes an object"},
      {"number name", R"({"name":5})", "error: json: found number where CallToolBody.name takes a string"},
      {"text arguments", R"({"arguments":"x"})", "error: json: found string where CallToolBody.arguments takes an object"},
      {"array arguments", R"({"arguments":[]})", "error: json: found array where CallToolBody.arguments takes an object"},
      {"number beyond range in arguments", R"({"arguments":{"n":1e400}})",
       "error: json: found number 1e400 where CallToolBody.arguments.n takes a number within the 64-bit floating-point range"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "error: invalid character '\\xef' looking for beginning of value"},
      {"syntax error", R"({"name":"x",})", "error: invalid character '}' looking for beginning of object key string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = decodeCallToolBody(c.body);
    // `encode` writes missing arguments as null, which is why "x|null" stands for a body without
    // any.
    const std::string got = b ? b->name + "|" + *encode(b->arguments) : "error: " + b.error().message();
    EXPECT_EQ(got, c.want);
  }
}

// ---- The stream reader -----------------------------------------------------------------------

// Every outcome up to end of stream, as "outcome:detail" lines.
std::vector<std::string> drain(StreamReader& r, int limit = 100) {
  std::vector<std::string> out;
  // The limit keeps a reader that repeats itself from looping for ever; a limit of 1 takes just
  // the next outcome.
  for (int i = 0; i < limit; ++i) {
    MCPMessage resp;
    auto res = r.next(resp);
    switch (res.outcome) {
      case Outcome::Decoded: out.push_back("decoded:" + logText(resp.id)); break;
      case Outcome::Mismatch: out.push_back("mismatch:" + res.error); break;
      case Outcome::SyntaxError: out.push_back("syntax:" + res.error); break;
      case Outcome::UnexpectedEOF: out.push_back("eof:" + res.error); break;
      case Outcome::ReadFailure: out.push_back("failure:" + res.error); break;
      // "more" and "end" both stop the loop, because asking again without new input brings nothing
      // new. The last line therefore tells whether the reader waits or has finished.
      case Outcome::NeedMore: out.push_back("more"); return out;
      case Outcome::EndOfStream: out.push_back("end"); return out;
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

// The error of the first outcome when `in` arrives in pieces of `chunk` bytes and then ends.
std::string firstStreamError(std::string_view in, std::size_t chunk) {
  StreamReader r;
  // Stops at the first outcome that is not a request for more, so a fault is reported on the piece
  // that holds it, before the rest has arrived.
  for (std::size_t at = 0; at < in.size(); at += chunk) {
    r.append(in.substr(at, chunk));
    MCPMessage resp;
    auto res = r.next(resp);
    if (res.outcome != Outcome::NeedMore) return res.error;
  }
  // If nothing was reported so far, the end of the input settles it, and a value cut short turns
  // into its EOF error here.
  r.endOfInput();
  MCPMessage resp;
  return r.next(resp).error;
}

TEST(JsonStream, ValuesInAnyLayout) {
  StreamReader r;
  // Line feeds between values or inside them carry no meaning while the input is valid; they
  // matter only for finding a place to resume after a fault.
  r.append("{\"id\":1}{\"id\":2} {\"id\":3}\n\n\r\n{\n\"id\"\n:\n4\n}\n[]\"s\" 5 true");
  r.endOfInput();
  EXPECT_EQ(drain(r), (Lines{"decoded:1", "decoded:2", "decoded:3", "decoded:4",
                             "mismatch:json: found array where MCPResponse takes an object",
                             "mismatch:json: found string where MCPResponse takes an object",
                             "mismatch:json: found number where MCPResponse takes an object",
                             "mismatch:json: found bool where MCPResponse takes an object", "end"}));
  // The end is lasting: asking again gives it again.
  EXPECT_EQ(drain(r), Lines{"end"});
}

TEST(JsonStream, CompleteAtClosingBracketButScalarsWaitForTheNextByte) {
  StreamReader r;
  r.append("{\"id\":\"a\"}");
  EXPECT_EQ(drain(r), (Lines{"decoded:a", "more"}));
  r.append("\n12");
  // `12` may be the start of a longer number, as the `3` below proves, so nothing can be reported
  // yet.
  EXPECT_EQ(drain(r), Lines{"more"});
  r.append("3");
  EXPECT_EQ(drain(r), Lines{"more"});
  // The space ends 123, which is reported now, and `nul` begins the next value.
  r.append(" nul");
  EXPECT_EQ(drain(r), (Lines{"mismatch:json: found number where MCPResponse takes an object", "more"}));
  r.append("l");
  // Even with its last letter in place, `null` waits for the byte after it. The brace that arrives
  // next ends it and at once begins another message.
  EXPECT_EQ(drain(r), Lines{"more"});
  r.append("{\"id\":true}");
  EXPECT_EQ(drain(r), (Lines{"decoded:<nil>", "decoded:true", "more"}));
  r.append("7");
  // The end of the input completes a pending number just as a following byte would.
  r.endOfInput();
  EXPECT_EQ(drain(r), (Lines{"mismatch:json: found number where MCPResponse takes an object", "end"}));
}

TEST(JsonStream, ResumesAfterTheLineOfASyntaxError) {
  StreamReader r;
  // A fault on the value's first line drops that line. For a value begun on an earlier line, the
  // line with the fault is read again from its start: `x` is refused as the value of `id`, then
  // the same line is tried afresh, fails at its colon and is dropped, and id 4 goes with it.
  r.append("Starting server on stdio...\n{\"id\":1}\n{\"id\":2,}\n{\"id\":3}\n{\"id\"\n: x {\"id\":4}\n{\"id\":5}\n");
  EXPECT_EQ(drain(r), (Lines{"syntax:invalid character 'S' looking for beginning of value", "decoded:1",
                             "syntax:invalid character '}' looking for beginning of object key string", "decoded:3",
                             "syntax:invalid character 'x' looking for beginning of value",
                             "syntax:invalid character ':' looking for beginning of value", "decoded:5", "more"}));
  // An unfinished line does not take the message on the next line with it: the error is found at
  // that message's first byte, and reading resumes at the start of its line.
  r.append("{\"jsonrpc\":\"2.0\"\n{\"id\":9}\n{\"id\":\n\n[\n1,\n}\n{\"id\":10}\n");
  EXPECT_EQ(drain(r), (Lines{"syntax:invalid character '{' after object key:value pair", "decoded:9",
                             "syntax:invalid character '}' looking for beginning of value",
                             "syntax:invalid character '}' looking for beginning of value", "decoded:10", "more"}));
  // A raw line feed inside a text is the fault and also ends its line; what follows is a new line.
  r.append("{\"a\":\"x\ny\"}\n{\"id\":6}");
  EXPECT_EQ(drain(r), (Lines{"syntax:invalid character '\\n' in string literal",
                             "syntax:invalid character 'y' looking for beginning of value", "decoded:6", "more"}));
  // A fault whose line has not ended yet drops what arrives up to its line feed.
  r.append("oops");
  EXPECT_EQ(drain(r), (Lines{"syntax:invalid character 'o' looking for beginning of value", "more"}));
  r.append(" still the same line {\"id\":7}");
  // The rest of the bad line gives no second error, and the message inside it is lost on purpose;
  // reading starts again only behind the line feed.
  EXPECT_EQ(drain(r), Lines{"more"});
  r.append("\n{\"id\":8}");
  EXPECT_EQ(drain(r), (Lines{"decoded:8", "more"}));
}

TEST(JsonStream, EndsOfInput) {
  struct Case {
    const char* name;
    std::string_view in;
    bool fail;
    Lines want;
  };
  // A clean end completes a pending number, but a read failure does not, since more digits may
  // have been on the way. A failure is reported even between values, while an end inside a line
  // already being dropped adds no error of its own.
  const Case cases[] = {
      {"clean end", "{\"id\":1}\n  \n", false, {"decoded:1", "end"}},
      {"empty", "", false, {"end"}},
      {"inside a value", "{\"id\":1}\n{\"id\":", false, {"decoded:1", "eof:unexpected EOF", "end"}},
      {"inside a literal", "tru", false, {"eof:unexpected EOF", "end"}},
      {"inside a skipped line", "bad line", false, {"syntax:invalid character 'b' looking for beginning of value", "end"}},
      {"read failure inside a value", "{\"id\":1} {", true, {"decoded:1", "failure:read: broken pipe", "end"}},
      {"read failure between values", "{\"id\":1}", true, {"decoded:1", "failure:read: broken pipe", "end"}},
      {"read failure pending number", "12", true, {"failure:read: broken pipe", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamReader r;
    r.append(c.in);
    if (c.fail) {
      r.failInput("read: broken pipe");
    } else {
      r.endOfInput();
    }
    EXPECT_EQ(drain(r), c.want);
    // The failure is told once; after it the reader gives only the end.
    EXPECT_EQ(drain(r), Lines{"end"});
  }
}

TEST(JsonStream, ByteByByteGivesTheSameOutcomes) {
  const std::string text =
      "{\"jsonrpc\":\"2.0\",\"id\":\"r\\u00e9\",\"result\":{\"n\":[1.5e3,-0,true,null]}}\n"
      "garbage\n[1]\n{\"id\":12}{\"error\":{\"code\":-1}} 42 {\"id\":2}";
  StreamReader whole;
  whole.append(text);
  whole.endOfInput();
  const Lines want = drain(whole);
  StreamReader pieces;
  Lines got;
  for (char c : text) {
    // `prepare` gives room for at least the bytes asked for, the caller writes them, and `commit`
    // tells how many are valid. The reader must not be asked for a message between the two.
    char* p = pieces.prepare(1);
    *p = c;
    pieces.commit(1);
    Lines step = drain(pieces);
    // The input has not ended yet, so the last line of every step is "more". It depends on how the
    // input was cut and has no place in the comparison.
    step.pop_back();  // "more"
    got.insert(got.end(), step.begin(), step.end());
  }
  pieces.endOfInput();
  Lines rest = drain(pieces);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);
  // Comparing the two runs would also pass if both were wrong in the same way, so the expected
  // outcomes are spelled out too.
  EXPECT_EQ(want, (Lines{"decoded:ré", "syntax:invalid character 'g' looking for beginning of value",
                         "mismatch:json: found array where MCPResponse takes an object", "decoded:12", "decoded:<nil>",
                         "mismatch:json: found number where MCPResponse takes an object", "decoded:2", "end"}));
}

#if defined(__unix__)
// Address space as the service reserves it, counted.
int spacesReserved = 0;
// Plain globals, because the hooks below are bare functions and can carry no state.
int spacesReleased = 0;
void* reserveCounted(std::size_t size) noexcept {
  // The mapping takes address space without setting swap aside for it, and memory is used as pages
  // are first written. A large reservation therefore costs little until the buffer grows into it.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // `mmap` reports failure with a value that is not null, so it is turned into the null pointer
  // here.
  if (p == MAP_FAILED) return nullptr;
  ++spacesReserved;
  return p;
}
void releaseCounted(void* p, std::size_t size) noexcept {
  ++spacesReleased;
  ::munmap(p, size);
}
#endif

TEST(JsonStream, LargeValueInChunks) {
  // A 16 MiB text in 4 KiB chunks, with the next message in the same chunk as its end: read
  // once, as one value. The buffer grows with realloc, or moves once into reserved address space
  // where the platform gives it.
  std::string text = "{\"id\":\"big\",\"result\":{\"text\":\"";
  text.append(std::size_t{16} << 20, 'a');
  text += "\"}}\n{\"id\":\"after\"}\n";
  for (const bool reserved : {false, true}) {
    SCOPED_TRACE(reserved ? "in reserved space" : "grown with realloc");
#if defined(__unix__)
    // The hooks apply to the whole process and not to one reader, so they are installed before the
    // reader exists and taken out again at the end of the round.
    if (reserved) setGrowingSpace({reserveCounted, releaseCounted});
    // The counts start at zero in each round, or the second would be checked against what the
    // first left.
    spacesReserved = spacesReleased = 0;
#else
    if (reserved) continue;
#endif
    StreamReader r;
    Lines got;
    for (std::size_t at = 0; at < text.size(); at += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, text.size() - at);
      // Copies straight into the reader's own room, as a read from a pipe would, without a
      // separate buffer in between.
      std::memcpy(r.prepare(n), text.data() + at, n);
      r.commit(n);
      MCPMessage resp;
      // Loops until the reader wants more, since the piece that ends the large value also holds
      // the whole of the next message.
      for (auto res = r.next(resp); res.outcome != Outcome::NeedMore; res = r.next(resp)) {
        ASSERT_EQ(res.outcome, Outcome::Decoded);
        got.push_back(logText(resp.id) + ":" + std::to_string(resp.result ? resp.result->find("text") ? resp.result->find("text")->asString().size() : 0 : 0));
        // The room the large value needed is given back at once, keeping the bytes after it.
        if (got.size() == 1) {
          // The value needed more than 16 MiB; 64 KiB or less may remain as soon as it has been
          // read, and not only when the reader goes away.
          EXPECT_LE(r.bufferCapacity(), std::size_t{64} << 10);
        }
        resp = MCPMessage{};
      }
    }
    // The size is 16 times 1048576 bytes. The second message has no result and counts as 0.
    EXPECT_EQ(got, (Lines{"big:16777216", "after:0"}));
#if defined(__unix__)
    setGrowingSpace({});
    EXPECT_EQ(spacesReserved, reserved ? 1 : 0);
    // The reader is still alive at this point, so a matching count shows that the reserved space
    // went back when the large value was done, not in the destructor.
    EXPECT_EQ(spacesReleased, spacesReserved);
#endif
  }
}

TEST(JsonStream, ManyMessagesAcrossChunkBoundaries) {
  // Thousands of messages in pieces that never line up with them: the buffer is compacted and
  // grown many times while a value is half in.
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    // The filler runs from 0 to 96 bytes and starts over, so message lengths keep shifting against
    // the pieces.
    text += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"result\":{\"pad\":\"" + std::string(static_cast<std::size_t>(i % 97), 'x') + "\"}}";
    // A line feed, a space or nothing in turn, as messages need no separator.
    text += i % 3 == 0 ? "\n" : i % 3 == 1 ? " " : "";
  }
  // 7 bytes is less than one message, 4093 holds a good number of them and cuts the last, and
  // 70000 takes in hundreds at a time.
  for (std::size_t chunk : {std::size_t{7}, std::size_t{4093}, std::size_t{70000}}) {
    SCOPED_TRACE(chunk);
    StreamReader r;
    int nextId = 0;
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      const std::size_t n = std::min(chunk, text.size() - at);
      std::memcpy(r.prepare(n), text.data() + at, n);
      r.commit(n);
      for (;;) {
        MCPMessage resp;
        auto res = r.next(resp);
        if (res.outcome == Outcome::NeedMore) break;
        ASSERT_EQ(res.outcome, Outcome::Decoded) << res.error;
        // Ids count up from 0, so a lost, repeated or misplaced message fails here at once; the
        // length check that follows catches bytes moved wrongly while the buffer was compacted.
        ASSERT_EQ(resp.id, Value(nextId));
        ASSERT_EQ(resp.result->find("pad")->asString().size(), static_cast<std::size_t>(nextId % 97));
        ++nextId;
      }
    }
    EXPECT_EQ(nextId, 3000);
  }
}

TEST(JsonStream, DepthLimitHoldsInsideRecords) {
  // The record's own object is the first level, so its members may nest 9999 more.
  auto nest = [](std::string_view key, int levels) {
    // `nest("id", 2)` gives `{"id":[[]]}`, which is three levels deep with the object.
    return "{\"" + std::string(key) + "\":" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A result at the limit is sound JSON of the wrong type, so it is a mismatch, while one level
  // more is a syntax error. The limit holds for skipped members too. Error data lies one object
  // deeper, so it reaches the limit with 9998 levels of its own.
  const Case cases[] = {
      {"result at the limit", nest("result", 9999), "mismatch:json: found array where MCPResponse.result takes an object"},
      {"result over it", nest("result", 10000), "syntax:invalid character '[' exceeded max depth"},
      {"id at the limit", nest("id", 9999), "decoded:" + std::string(9999, '[') + std::string(9999, ']')},
      {"id over it", nest("id", 10000), "syntax:invalid character '[' exceeded max depth"},
      {"skipped member at the limit", nest("other", 9999), "decoded:<nil>"},
      {"skipped member over it", nest("other", 10000), "syntax:invalid character '[' exceeded max depth"},
      {"error data at the limit", "{\"error\":" + nest("data", 9998) + "}", "decoded:<nil>"},
      {"error data over it", "{\"error\":" + nest("data", 9999) + "}", "syntax:invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {c.in.size(), std::size_t{1000}}) {
      StreamReader r;
      Lines got;
      for (std::size_t at = 0; at < c.in.size(); at += chunk) {
        r.append(std::string_view(c.in).substr(at, chunk));
        Lines step = drain(r, 1);
        // After a depth error the remaining pieces belong to the dropped line and give "more";
        // keeping the last other outcome preserves the error.
        if (step[0] != "more") got = step;
      }
      r.endOfInput();
      if (got.empty()) got = drain(r, 1);
      EXPECT_EQ(got, Lines{c.want});
    }
  }
}

// ---- Log renderings --------------------------------------------------------------------------

TEST(JsonLogText, ValuesAndResults) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // Numbers follow other borders than in JSON output: the exponent form starts at 1000000 and
  // below 0.0001, and exponents have at least two digits. Texts stand without quotes, so an empty
  // one shows as nothing after its key, while null shows as `<nil>`.
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("")", ""},
      {"7", "7"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.5", "0.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"0.000015", "1.5e-05"},
      {"-0", "-0"},
      {"-2.5", "-2.5"},
      {"1e21", "1e+21"},
      {"1e100", "1e+100"},
      {"true", "true"},
      {"null", "<nil>"},
      {R"([1,"a",null,[],{}])", "[1 a <nil> [] map[]]"},
      {R"({"b":{"y":[1,2],"x":null},"a":""})", "map[a: b:map[x:<nil> y:[1 2]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(logText(parsed(c.json)), c.want);
    EXPECT_EQ(logText(std::optional<Value>(parsed(c.json))), c.want);
  }
  EXPECT_EQ(logText(std::optional<Value>()), "<nil>");
  // A missing result is logged as an empty map, unlike a missing value, which gives `<nil>` above.
  EXPECT_EQ(resultLogText(std::nullopt), "map[]");
  EXPECT_EQ(resultLogText(parsed("{}")), "map[]");
  // The line feed in the text goes out as a real line feed; this rendering escapes nothing.
  EXPECT_EQ(resultLogText(parsed(R"({"a":"line1\nline2"})")), "map[a:line1\nline2]");
  // Appended after what the log record already holds, which stays as it was.
  std::string record = "stamp ";
  appendResultLogText(record, parsed(R"({"b":[1,{}],"a":null})"));
  // A second append follows directly on the first, without a separator, so the caller has to add
  // one where it wants it.
  appendResultLogText(record, std::nullopt);
  EXPECT_EQ(record, "stamp map[a:<nil> b:[1 map[]]]map[]");
}

TEST(JsonFormat, StreamsAsCompactJson) {
  std::ostringstream os;
  // Streaming has no way to hand back an error, so NaN is written by name here, where `encode`
  // refuses it.
  os << parsed(R"({"b":[1,"x"],"a":null})") << ' ' << Value(std::nan(""));
  EXPECT_EQ(os.str(), R"({"a":null,"b":[1,"x"]} NaN)");
}

}  // namespace
}  // namespace mcpbridge::json
