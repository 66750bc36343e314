// Trace context: which traceparent texts pass, how contexts are trimmed and
// made, and how a context is written into job metadata without disturbing it.
#include "core/records/trace_context.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// A valid 55-byte traceparent from which the tests derive their variants: version at 0-1, trace id
// at 3-34, parent id at 36-51 and flags at 53-54, with dashes at 2, 35 and 52. The tests first
// check validation, then the building of a context from raw texts, then its injection into job
// metadata. The offsets used in the cases rely on this layout, so changing the constant's shape
// would invalidate them.
constexpr const char* kExample = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Works on its own copy, so the base text can be reused; the index must lie inside the text.
std::string with(std::string text, size_t at, char c) {
  text[at] = c;
  return text;
}

TEST(TraceContextTest, TraceparentTextsAreCheckedByTheirFixedFields) {
  const std::string ex = kExample;
  // Swaps only the two version digits, so the remaining fields stay valid and a refusal can come
  // only from what a case adds.
  const std::string v01 = "01" + ex.substr(2);
  struct Case {
    std::string text;
    bool valid;
    const char* why;
  } cases[] = {
      {ex, true, "the W3C example"},
      {with(ex, 10, 'B'), false, "an uppercase digit"},
      {ex + "0", false, "one byte more on version 00"},
      {with(ex, 2, '_'), false, "an underscore for the first dash"},
      {with(ex, 35, '_'), false, "an underscore for the second dash"},
      {with(ex, 52, '_'), false, "an underscore for the third dash"},
      {v01, true, "version 01 of exactly 55 bytes"},
      {v01 + "-future", true, "version 01 with a dash and more"},
      {v01 + "xfuture", false, "version 01 with another byte at 55"},
      {v01 + "-fut\xc3\xa9", false, "a non-ASCII byte past 55"},
      {"ff" + ex.substr(2), false, "version ff"},
      {"00-" + std::string(32, '0') + ex.substr(35), false, "an all-zero trace id"},
      {ex.substr(0, 36) + std::string(16, '0') + ex.substr(52), false, "an all-zero parent id"},
      {ex.substr(0, 53) + "00", true, "flags 00"},
      {ex.substr(0, 53) + "ff", true, "flags ff"},
      {ex.substr(0, 54), false, "54 bytes"},
      {"", false, "empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace::is_valid_traceparent(c.text), c.valid) << c.why;
}

TEST(TraceContextTest, AContextIsMadeFromTrimmedTextsAndDropsABadTracestateOnly) {
  // The tracestate ends in U+3000, an ideographic space in UTF-8, so trimming has to cover more
  // than ASCII whitespace.
  auto ctx = TraceContext::make(std::string("  ") + kExample + "\n", std::string("\t k=v \xe3\x80\x80"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->traceparent, kExample);
  EXPECT_EQ(ctx->tracestate, "k=v");

  // Without a valid traceparent there is no context, however good the tracestate is.
  EXPECT_FALSE(TraceContext::make(std::nullopt, std::string("k=v")));
  EXPECT_FALSE(TraceContext::make(std::string("garbage"), std::string("k=v")));
  // The leading no-break space is trimmable, but the added 0 leaves 56 bytes, too many for version
  // 00.
  EXPECT_FALSE(TraceContext::make(std::string("\xc2\xa0") + kExample + "0", std::nullopt));

  // 512 bytes is the longest tracestate kept; one more and it is dropped.
  const std::string longest(512, 'a');
  EXPECT_EQ(TraceContext::make(std::string(kExample), longest)->tracestate, longest);
  // The second text is only spaces around U+2028, so it trims to nothing and counts as no
  // tracestate.
  for (const std::string& dropped : {std::string(513, 'a'), std::string(" \xe2\x80\xa8 ")}) {
    auto kept = TraceContext::make(std::string(kExample), dropped);
    ASSERT_TRUE(kept) << "a tracestate never refuses the context";
    EXPECT_EQ(kept->tracestate, std::nullopt);
  }
}

TEST(TraceContextTest, InjectWritesTheCarrierFirstAndKeepsTheRestByteForByte) {
  const TraceContext parent_only{kExample, std::nullopt};
  const TraceContext both{kExample, std::string("k=\"v\"\n")};
  const std::string tp = std::string("\"traceparent\":\"") + kExample + "\"";
  // The context is held by reference, so the two contexts above must outlive the array.
  struct Case {
    std::optional<std::string> metadata;
    const TraceContext& ctx;
    std::string expected;
  } cases[] = {
      {std::nullopt, parent_only, "{" + tp + "}"},
      {std::string(""), parent_only, "{" + tp + "}"},
      {std::string(" \n"), parent_only, "{" + tp + "}"},
      {std::string("{}"), parent_only, "{" + tp + "}"},
      {std::string("{}"), both, "{" + tp + ",\"tracestate\":\"k=\\\"v\\\"\\n\"}"},
      {std::string("{\"a\": 1}"), parent_only, "{" + tp + ",\"a\": 1}"},
      {std::string("  { \"b\" :[1, 2], \"b\":0 }  "), parent_only, "  {" + tp + ", \"b\" :[1, 2], \"b\":0 }  "},
      // Not one JSON object, or a context already there: unchanged.
      {std::string("[1]"), parent_only, "[1]"},
      {std::string("\"text\""), parent_only, "\"text\""},
      {std::string("{\"a\":"), parent_only, "{\"a\":"},
      {std::string("{} x"), parent_only, "{} x"},
      {std::string("{\"tracestate\":null}"), parent_only, "{\"tracestate\":null}"},
      {std::string("{\"traceparent\":\"old\"}"), both, "{\"traceparent\":\"old\"}"},
  };
  // Members go straight after the opening brace, with a comma only if others follow: {"a": 1}
  // gains the traceparent and then ,"a": 1. Outer spaces and even the duplicate "b" survive, which
  // parsing and rewriting the object could lose. An existing tracestate key blocks the injection
  // even when its value is null.
  for (const Case& c : cases) {
    EXPECT_EQ(trace::inject(c.metadata, c.ctx), c.expected) << c.metadata.value_or("<absent>");
  }
}

}  // namespace
}  // namespace orvane
