// The JSON module: syntax errors with positions, the writer's exact output,
// typed reading without kind conversion, and the record reader's rules.
#include "core/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::json {
namespace {

// Runs JSON text through parsing, typed decoding, record reading and writing, and compares the
// results with exact strings. Parsing gives either a document, whose root is inspected, dumped or
// decoded, or an error with a message and a position. Small helpers fold both outcomes into one
// result, so a table row needs just an input and the text wanted: parse_error for syntax,
// decode_text for one target type, read_rec for a whole record. Messages and columns are compared
// literally, so a change of wording or position in the module shows up here.
std::string parse_error(std::string_view text) {
  auto doc = parse(text);
  // The prefix keeps a dumped value apart from an error text, so rows that expect success and rows
  // that expect failure can share one `want` column.
  if (doc) return "ok: " + doc->root().dump();
  return doc.error().text();
}

// Columns count from 1. At the end of input the position is one past the last character: `{"a":1`
// has six characters and reports column 7. A trailing comma is reported at the bracket after it,
// so `[1,]` gives column 4 and not 3, while a bad number is reported where it starts.
TEST(JsonParse, SyntaxErrorsCarryMessageAndPosition) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}}", "trailing characters at line 1 column 3"},
      {"{\"a\":1}\n\n  [", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"null x", "trailing characters at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 7"},
      {"[1", "EOF while parsing a list at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected value at line 1 column 4"},
      {"{\n\"a\":tx}", "expected value at line 2 column 5"},
      {"01", "invalid number at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.want);
  }
}

// Regression: a stray closing bracket after the root ended the reading early,
// so `{...}]` and whatever followed it were taken as the root alone.
TEST(JsonParse, NothingButBlanksMayFollowTheRoot) {
  // The column is that of the first character after the root that is not a blank: `{"a":1}` takes
  // seven columns, so the stray bracket is at 8. The last row shows that space, CR, LF and tab may
  // follow the root and that the dump drops them.
  struct Case {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"{\"a\":1}]", "trailing characters at line 1 column 8"},
      {"{\"a\":1}]{\"b\":2}", "trailing characters at line 1 column 8"},
      {"{}  ]x", "trailing characters at line 1 column 5"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"\"a\"]", "trailing characters at line 1 column 4"},
      {"1]", "trailing characters at line 1 column 2"},
      {"{\"a\":{}}]", "trailing characters at line 1 column 9"},
      {"{}\n]", "trailing characters at line 2 column 1"},
      {" {\"a\":[1]} \r\n\t", "ok: {\"a\":[1]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.want);
  }
}

// Regression: a token that was not a JSON number was read as its valid prefix
// ("0x10" as 0, "1." as 1, a digit followed by NUL as that digit).
TEST(JsonParse, NumbersFollowTheGrammar) {
  using namespace std::string_view_literals;
  // Rows with an embedded NUL need the `sv` suffix, since a plain literal would end at the NUL and
  // test a shorter input. A lone `-` already starts a number and gives `invalid number`, but `+`
  // and `.` start no value at all and give `expected value`. `-0` reads as an integer and loses
  // its sign; `-0.0` is a floating-point number and keeps it.
  struct Case {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"0x10", "invalid number at line 1 column 1"},
      {"[0x10]", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 1"},
      {"{\"a\":2.}", "invalid number at line 1 column 6"},
      {"1.e5", "invalid number at line 1 column 1"},
      {"01", "invalid number at line 1 column 1"},
      {"-01", "invalid number at line 1 column 1"},
      {"[00]", "invalid number at line 1 column 2"},
      {".5", "expected value at line 1 column 1"},
      {"-.5", "invalid number at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"[+1]", "expected value at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"1e", "invalid number at line 1 column 1"},
      {"1e+", "invalid number at line 1 column 1"},
      {"123abc", "invalid number at line 1 column 1"},
      {"1.5.3", "invalid number at line 1 column 1"},
      {"1\0"sv, "invalid number at line 1 column 1"},
      {"[7\0]"sv, "invalid number at line 1 column 2"},
      {"{\"a\":1\0}"sv, "invalid number at line 1 column 6"},
      {"1e400", "invalid number at line 1 column 1"},
      {"{}\0"sv, "trailing characters at line 1 column 3"},
      {"0", "ok: 0"},
      {"-0", "ok: 0"},
      {"-0.0", "ok: -0.0"},
      {"1E5", "ok: 100000.0"},
      {"1e-2", "ok: 0.01"},
      {"-1.5e+3", "ok: -1500.0"},
      {"[10, 2.5 ,3e0]", "ok: [10,2.5,3.0]"},
      {"18446744073709551616", "ok: 1.8446744073709552e+19"},
      {"-18446744073709551616.5e-1 ", "ok: -1.8446744073709553e+18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.want);
  }
}

TEST(JsonParse, StringsAreUtf8WithControlCharactersEscaped) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    const char* want;
  } cases[] = {
      {"\"\xff\"", "invalid unicode code point at line 1 column 1"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 1"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 1"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 1"},
      {"\"a\0b\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 1"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 1"},
      {"\"\\u0000\\u00e9\xc3\xa9\"", "ok: \"\\u0000\xc3\xa9\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.want);
  }
}

TEST(JsonParse, ValuesAndKinds) {
  auto doc = parse(R"( {"s":"a\"\\\n\u00e9\ud83d\ude00","i":-9223372036854775808,
    "u":18446744073709551615,"big":18446744073709551616,"f":1.5e3,"n":null,"t":true,
    "a":[],"o":{}} )");
  ASSERT_TRUE(doc) << doc.error().text();
  const Value& r = doc->root();
  EXPECT_EQ(r.find("s")->as_string(), "a\"\\\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(r.find("i")->kind(), Kind::Int);
  EXPECT_EQ(r.find("i")->as_int(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.find("u")->kind(), Kind::UInt);
  EXPECT_EQ(r.find("u")->as_uint(), std::numeric_limits<uint64_t>::max());
  // Beyond the 64-bit range an integer reads as a floating-point number.
  EXPECT_EQ(r.find("big")->kind(), Kind::Float);
  // The kind follows the spelling and not the value: 1.5e3 is the whole number 1500 but stays
  // floating-point.
  EXPECT_EQ(r.find("f")->kind(), Kind::Float);
  EXPECT_EQ(r.find("f")->as_double(), 1500.0);
  EXPECT_TRUE(r.find("n")->is_null());
  EXPECT_TRUE(r.find("a")->is_array());
  EXPECT_TRUE(r.find("o")->is_object());
  // An absent key gives a null pointer, so the lookups above may be dereferenced only because
  // their keys are in the text.
  EXPECT_EQ(r.find("missing"), nullptr);
}

TEST(JsonParse, NestingDeeperThanTheLimitIsRefused) {
  // Exactly kMaxDepth open brackets are still accepted; the second string has one more and must
  // fail, which pins the limit from both sides.
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto doc = parse(deep);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "recursion limit exceeded");
}

TEST(JsonParse, OptionsMoveTheNestingLimitAndWordANumberOutOfRange) {
  // Builds balanced arrays inside one another: nested(2) is `[[]]`.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const ParseOptions deep{.max_depth = 300};
  EXPECT_TRUE(parse(nested(300), deep));
  EXPECT_EQ(parse(nested(301), deep).error().message, "recursion limit exceeded");
  // The parser's own bound holds whatever is asked.
  EXPECT_EQ(parse(nested(kMaxParseDepth + 1), ParseOptions{.max_depth = kMaxParseDepth + 50}).error().message,
            "recursion limit exceeded");

  // This wording is used for a number that is well formed but too large for a double, such as
  // 1e400. The position is still the start of the number, so in `[1e400]` it is column 2, and for
  // `-1e400` it is the minus sign.
  const ParseOptions worded{.out_of_range = "number out of range"};
  EXPECT_EQ(parse("[1e400]", worded).error().text(), "number out of range at line 1 column 2");
  EXPECT_EQ(parse("-1e400", worded).error().text(), "number out of range at line 1 column 1");
  // A malformed number keeps its own message.
  EXPECT_EQ(parse("1.e5", worded).error().text(), "invalid number at line 1 column 1");
}

TEST(JsonWrite, CompactWithExactEscapes) {
  std::string out;
  // The writer appends straight to `out` and places the commas and colons itself. The text is
  // complete once the outermost object is closed, with no further call before it is compared.
  Writer w(out);
  w.begin_object()
      .field("s", std::string_view("q\"b\\n\n\t\x01\x1f\x7f\xc3\xa9"))
      .field("i", int64_t{-5})
      .field("u", uint64_t{18446744073709551615ull})
      .field("b", true)
      .field("none", std::optional<int32_t>{})
      .key("bytes")
      .bytes(std::vector<uint8_t>{104, 105, 0, 255})
      .key("empty")
      .bytes(std::vector<uint8_t>{})
      .key("list")
      .begin_array()
      .value(1)
      .begin_object()
      .end_object()
      .end_array()
      .end_object();
  // Only the quote, the backslash and characters below 0x20 are escaped here; 0x7f and valid UTF-8
  // pass as raw bytes. An empty optional still writes its key, with null as the value, and bytes
  // become an array of numbers.
  EXPECT_EQ(out,
            "{\"s\":\"q\\\"b\\\\n\\n\\t\\u0001\\u001f\x7f\xc3\xa9\",\"i\":-5,"
            "\"u\":18446744073709551615,\"b\":true,\"none\":null,\"bytes\":[104,105,0,255],"
            "\"empty\":[],\"list\":[1,{}]}");
}

// Regression: bytes that are not UTF-8 went out as they were, and the reader
// then refused the document the writer had made.
TEST(JsonWrite, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  using namespace std::string_view_literals;
  // A broken sequence is replaced byte by byte: `\xe2\x82` gives two replacement characters, and
  // the three bytes of a surrogate give three. A byte that is valid by itself survives, so in
  // `\xc3(` the bracket is kept after one replacement.
  struct Case {
    std::string_view text;
    std::string_view want;  // the JSON string written
  } cases[] = {
      {"plain", "\"plain\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"\x80", "\"\xef\xbf\xbd\""},                                                  // stray continuation byte
      {"\xc3", "\"\xef\xbf\xbd\""},                                                  // cut short at the end
      {"\xc3(", "\"\xef\xbf\xbd(\""},                                                // cut short before ASCII
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // each byte of a cut sequence
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // overlong '/'
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // a surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
      {"\xfe\"\x01\0"sv, "\"\xef\xbf\xbd\\\"\\u0001\\u0000\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    Writer(out).value(c.text);
    EXPECT_EQ(out, c.want);
    // What was written must parse, and dumping it must give the same bytes, so the replacement
    // happens once and is stable from then on.
    auto back = parse(out);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->root().dump(), out);
    // Keys go through the same path.
    std::string obj;
    Writer(obj).begin_object().field(c.text, 1).end_object();
    EXPECT_TRUE(parse(obj)) << obj;
  }
}

// Each text has the fewest digits that read back as the same double, which is why 0.1 + 0.2 needs
// 17 of them and 0.8 just one. A whole number keeps its `.0`, so that it reads back as
// floating-point and not as an integer.
TEST(JsonWrite, DoublesAreShortestRoundTripAndNonFiniteIsNull) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{0.8, "0.8"},      {1.0, "1.0"},      {-0.5, "-0.5"}, {0.1 + 0.2, "0.30000000000000004"},
               {1e300, "1e+300"}, {5e-324, "5e-324"}};
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.d), c.text);
    auto back = parse(format_double(c.d));
    ASSERT_TRUE(back);
    // Exact equality is meant here: a tolerance would hide a lost last digit.
    EXPECT_EQ(back->root().as_double(), c.d);
  }
  // JSON has no spelling for infinity or NaN, so both become null and cannot be read back as the
  // number they were.
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(format_double(std::nan("")), "null");
}

TEST(JsonWrite, ParseThenDumpIsStable) {
  // Both `a` members must come out again, in their places: parsing neither merges duplicate keys
  // nor reorders members.
  const std::string text = R"({"a":[1,-2,3.5,"x",null,true,{"b":{}}],"a":"dup","c":"\u0000"})";
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->root().dump(), text);
}

TEST(JsonValue, ByteArraysKeepTheirValuesAndErrorsInEveryAccessPath) {
  // Large byte strings are held packed; every view of them must agree.
  std::vector<uint8_t> bytes(100000);
  // The cast keeps the low eight bits, so the values wrap: index 3 holds 21 and index 37 holds 259
  // - 256 = 3. Since 7 is odd, the run passes through all 256 byte values.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  std::string text;
  Writer(text).bytes(bytes);
  auto doc = parse(text);
  ASSERT_TRUE(doc);
  std::vector<uint8_t> back;
  ASSERT_TRUE(decode(doc->root(), back));
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(doc->root().dump(), text);
  // A copy is opened element by element through as_array, then compared with the root and dumped
  // again. Reading it as an array must change neither its equality nor its text.
  const Value copy = doc->root();
  EXPECT_EQ(copy.as_array().size(), bytes.size());
  EXPECT_EQ(copy.as_array()[3].as_int(), 21);
  EXPECT_EQ(copy, doc->root());
  EXPECT_EQ(copy.dump(), text);

  // Mixed arrays: bytes first, then another value.
  auto mixed = parse(R"([1,2,300,-1,"x",[4]])");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->root().dump(), "[1,2,300,-1,\"x\",[4]]");
  EXPECT_EQ(mixed->root().as_array().size(), 6u);
  std::vector<uint8_t> out;
  auto st = decode(mixed->root(), out);
  ASSERT_FALSE(st);
  // The error carries the position of the element and not of the array: 300 starts at column 6 of
  // the text.
  EXPECT_EQ(st.error().text(), "invalid value: integer `300`, expected u8 at line 1 column 6");
  auto strings = parse("[\"a\",7]");
  std::vector<std::string> list;
  EXPECT_EQ(decode(strings->root(), list).error().text(),
            "invalid type: integer `7`, expected a string at line 1 column 6");
}

TEST(JsonValue, ObjectHelpersSeeTheLastDuplicateAndSortLikeAMap) {
  auto doc = parse_object(R"({"z":1,"a":"first","a":"second","m":{"y":1,"b":2}})");
  ASSERT_TRUE(doc);
  // Takes the root out of the document as a value of its own, which the calls below can modify.
  Value v = std::move(*doc).take();
  EXPECT_EQ(v.get_string("a"), "second");
  EXPECT_EQ(v.get_string("z"), std::nullopt) << "not a string";
  // A new key goes to the end, while setting an existing key replaces its value where it stands;
  // hence `z` stays first in the dump below.
  v.set("new", Value("n"));
  v.set("z", Value(2));
  EXPECT_EQ(v.dump(), R"({"z":2,"a":"first","a":"second","m":{"y":1,"b":2},"new":"n"})");
  // Sorting also drops the earlier of two equal keys, so just the `second` value of `a` remains,
  // and it reaches into nested objects: `m` goes from y, b to b, y.
  v.sort_members();
  EXPECT_EQ(v.dump(), R"({"a":"second","m":{"b":2,"y":1},"new":"n","z":2})");
  // The result says whether the key was there, so a second erase of the same key gives false.
  EXPECT_TRUE(v.erase("new"));
  EXPECT_FALSE(v.erase("new"));

  auto not_object = parse_object("[1]");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().text(), "invalid type: sequence, expected a map at line 1 column 1");
}

// decode(): one row per (JSON text, target) with the error text or "ok".
template <class T>
std::string decode_text(std::string_view text) {
  auto doc = parse(text);
  // The prefix marks a row whose text failed to parse, so that it can't pass for a decoding error.
  if (!doc) return "parse: " + doc.error().text();
  T out{};
  auto st = decode(doc->root(), out);
  // Uses the message alone, without the line and column that text() would add.
  return st ? "ok" : st.error().message;
}

// Two wordings are told apart: `invalid value` means the right kind but out of range, `invalid
// type` means another kind. For i64, 2^63 is still an integer and gives the first, while 2^64 was
// already parsed as floating-point and gives the second. Even `1e1` is refused for i32, although
// it equals 10.
TEST(JsonDecode, NoConversionBetweenKinds) {
  EXPECT_EQ(decode_text<int32_t>("-2147483648"), "ok");
  EXPECT_EQ(decode_text<int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(decode_text<int32_t>("1.0"), "invalid type: floating point `1.0`, expected i32");
  EXPECT_EQ(decode_text<int32_t>("1e1"), "invalid type: floating point `10.0`, expected i32");
  EXPECT_EQ(decode_text<int32_t>("\"3\""), "invalid type: string \"3\", expected i32");
  EXPECT_EQ(decode_text<int32_t>("null"), "invalid type: null, expected i32");
  EXPECT_EQ(decode_text<int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(decode_text<int64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e+19`, expected i64");
  EXPECT_EQ(decode_text<uint32_t>("4294967295"), "ok");
  EXPECT_EQ(decode_text<uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(decode_text<uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(decode_text<uint64_t>("18446744073709551615"), "ok");
  EXPECT_EQ(decode_text<bool>("0"), "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(decode_text<std::string>("[]"), "invalid type: sequence, expected a string");
  EXPECT_EQ(decode_text<std::string>("{}"), "invalid type: map, expected a string");
  // An integer is accepted for a double; the reverse, `1.0` for an i32, is refused above.
  EXPECT_EQ(decode_text<double>("1"), "ok");
  EXPECT_EQ(decode_text<double>("\"0.5\""), "invalid type: string \"0.5\", expected f64");
  EXPECT_EQ(decode_text<std::vector<uint8_t>>("[0,255]"), "ok");
  EXPECT_EQ(decode_text<std::vector<uint8_t>>("[256]"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(decode_text<std::vector<uint8_t>>("\"abc\""), "invalid type: string \"abc\", expected a sequence");
  EXPECT_EQ(decode_text<std::vector<std::string>>("[\"a\",1]"), "invalid type: integer `1`, expected a string");
  // Null stands for an empty optional. For other input the inner type does the reading, so the
  // error names i32 and says nothing of the optional.
  EXPECT_EQ(decode_text<std::optional<int32_t>>("null"), "ok");
  EXPECT_EQ(decode_text<std::optional<int32_t>>("true"), "invalid type: boolean `true`, expected i32");
}

TEST(JsonDecode, UnitVariantForms) {
  static constexpr std::string_view kNames[] = {"Run", "Sleep", "Stop"};
  static constexpr std::string_view kTwo[] = {"run", "sleep"};
  // Gives the index of the matched name as text, or the error message, so both can be compared in
  // one line.
  auto read = [](std::string_view text, std::span<const std::string_view> names) -> std::string {
    auto doc = parse(text);
    if (!doc) return doc.error().text();
    auto i = decode_unit_variant(doc->root(), names);
    return i ? std::to_string(*i) : i.error().message;
  };
  EXPECT_EQ(read("\"Sleep\"", kNames), "1");
  // Besides the bare string, an object with a single key is accepted if its value is null. Another
  // value under the key is a type error, and an object with no key or with two is refused as a
  // whole.
  EXPECT_EQ(read("{\"Stop\":null}", kNames), "2");
  EXPECT_EQ(read("\"sleep\"", kNames), "unknown variant `sleep`, expected one of `Run`, `Sleep`, `Stop`");
  // With two names the message joins them with `or`; with three it lists them after `one of`.
  // Names are matched with regard to case.
  EXPECT_EQ(read("\"Run\"", kTwo), "unknown variant `Run`, expected `run` or `sleep`");
  EXPECT_EQ(read("{\"Run\":1}", kNames), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read("{}", kNames), "expected value");
  EXPECT_EQ(read("{\"Run\":null,\"Stop\":null}", kNames), "expected value");
  EXPECT_EQ(read("3", kNames), "expected value");
  EXPECT_EQ(read("null", kNames), "expected value");
}

// A small record: a required text, a required int, an optional int, a
// defaulted bool and a defaulted text.
struct Rec {
  std::string name;
  int32_t count = 0;
  std::optional<int64_t> at;
  // Starts as the opposite of the default that read_rec passes, so a true after reading proves
  // that the default was applied.
  bool flag = false;
  std::string mode;
};
// The order matters twice: the numbers passed to req, opt and dflt are indexes into this list, and
// a record written as an array gives its values in this order.
constexpr std::string_view kRecFields[] = {"name", "count", "at", "flag", "mode"};

json::Expected<Rec> read_rec(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::unexpected(doc.error());
  Rec r;
  Fields f(doc->root(), "struct Rec", kRecFields);
  // No call in the chain is checked by itself; problems are collected and the verdict comes from
  // finish.
  f.req(0, r.name).req(1, r.count).opt(2, r.at).dflt(3, r.flag, true).dflt(4, r.mode, "fanout");
  if (auto st = f.finish(); !st) return std::unexpected(st.error());
  return r;
}

// A missing field is reported at the closing brace, a duplicate at its second key, and a wrong
// type at the value. Unknown keys are skipped, even when repeated. A default covers absence only,
// so null for `flag` is an error while null for the optional `at` is fine. In array form the
// defaulted fields at the end may be left out, but `at` must have its place: `["n",1,null]` passes
// and `["n",1]` does not.
TEST(JsonFields, ReadingRules) {
  struct Case {
    const char* text;
    const char* want;  // error text, or "ok"
  } cases[] = {
      {R"({"count":1,"name":"n"})", "ok"},
      {R"({"name":"n","x":{"deep":[1,{"y":null}]},"count":1,"x":2})", "ok"},
      {"{}", "missing field `name` at line 1 column 2"},
      {R"({"name":"n"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"n","count":1,"name":"n"})", "duplicate field `name` at line 1 column 23"},
      {R"({"name":"n","count":1,"flag":true,"flag":true})", "duplicate field `flag` at line 1 column 35"},
      // The earliest problem in the text wins; missing fields come last.
      {R"({"count":"1","count":2})", "invalid type: string \"1\", expected i32 at line 1 column 10"},
      {R"({"count":1,"count":"x"})", "duplicate field `count` at line 1 column 12"},
      {R"({"count":true})", "invalid type: boolean `true`, expected i32 at line 1 column 10"},
      {R"({"name":"n","count":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"name":"n","count":1,"at":null})", "ok"},
      {R"("text")", "invalid type: string \"text\", expected struct Rec at line 1 column 1"},
      {R"(["n",1,null])", "ok"},
      {R"(["n",1])", "invalid length 2, expected struct Rec with 5 elements at line 1 column 7"},
      {R"(["n",1,2,false,"log","extra"])", "trailing characters at line 1 column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_rec(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.want);
  }
}

TEST(JsonFields, NestedRecordsReportTheirOwnPositions) {
  // The inner object closes at column 21 of the second line, and that is where its missing field
  // is reported: positions count from the start of the whole text, not of the nested value.
  auto doc = parse("{\"outer\":1,\n  \"inner\":{\"count\":2}}");
  ASSERT_TRUE(doc);
  const Value* inner = doc->root().find("inner");
  ASSERT_NE(inner, nullptr);
  Rec r;
  Fields f(*inner, "struct Rec", kRecFields);
  f.req(0, r.name).req(1, r.count);
  EXPECT_EQ(f.finish().error().text(), "missing field `name` at line 2 column 21");
  // The fields that could be read are filled even when finish reports an error, so a record must
  // not be used before that result is checked.
  EXPECT_EQ(r.count, 2);
}

TEST(JsonFields, DefaultsAndOptionalsAreFilled) {
  auto r = read_rec(R"({"name":"n","count":-1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, -1);
  EXPECT_EQ(r->at, std::nullopt);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->mode, "fanout");
  // In array form each value is taken by its place, and the values given for `flag` and `mode` win
  // over their defaults.
  auto a = read_rec(R"(["n",1,7,false,"log"])");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->at, 7);
  EXPECT_FALSE(a->flag);
  EXPECT_EQ(a->mode, "log");
}

}  // namespace
}  // namespace orvane::json
