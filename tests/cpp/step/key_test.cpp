// Step keys and kinds: the two key forms, the name and key rules with their
// refusal texts, the shortening of names and keys in messages, and the kind
// reader.
#include "core/step/key.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/step/kind.hpp"

namespace orvane::step {
namespace {

// A name may hold neither ':' nor '#', so the first separator ends the name and the key may
// contain both freely. 4294967295 is the largest 32-bit occurrence number and must be printed
// without a sign.
TEST(StepKeyTest, KeyedFormJoinsNameAndKeyAndKeepsSeparatorsInTheKey) {
  EXPECT_EQ(*key::derive("fetch", "a"), "fetch:a");
  EXPECT_EQ(*key::derive("fetch", "x#1:y"), "fetch:x#1:y");
  EXPECT_EQ(key::numbered("fetch", 0), "fetch#0");
  EXPECT_EQ(key::numbered("fetch", 4294967295u), "fetch#4294967295");
}

// A missing `key` tests the name rules alone, while an empty string is a key that was given and is
// refused. The two must stay distinct.
struct Refusal {
  const char* label;
  std::string name;
  std::optional<std::string> key;
  std::string text;  // empty: accepted
};

class StepKeyRules : public testing::TestWithParam<Refusal> {};

TEST_P(StepKeyRules, RefuseWithTheirTexts) {
  const Refusal& c = GetParam();
  Status st = key::validate_name(c.name);
  // With a key, the outcome of derive replaces that of validate_name. The case
  // "name_rules_before_key_rules" therefore shows that derive checks the name by itself, and does
  // so first.
  if (c.key) {
    auto derived = key::derive(c.name, *c.key);
    st = derived ? Status{} : Status(std::unexpected(derived.error()));
  }
  if (c.text.empty()) {
    EXPECT_TRUE(st) << st.error().message();
    return;
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ErrorCode::Config);
  EXPECT_EQ(st.error().message(), "config error: " + c.text);
}

// 60 characters exceed the 48 that a message shows, so a refusal of k60 prints k48 and an
// ellipsis.
const std::string k60 = std::string(60, 'n');
const std::string k48 = std::string(48, 'n');

// The limits are tested on both sides: 128 and 129 bytes for a name, 256 and 257 for a key.
// "a:b#c" has its colon first, yet the '#' is the one reported, so the order of the checks is part
// of the contract. The labels become test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepKeyRules,
    testing::Values(
        Refusal{"empty_name", "", std::nullopt, "a step name must not be empty"},
        Refusal{"name_of_128_bytes", std::string(128, 'a'), std::nullopt, ""},
        Refusal{"name_of_129_bytes", std::string(129, 'a'), std::nullopt,
                "step name '" + std::string(48, 'a') + "\u2026' is 129 bytes, over the 128 byte limit"},
        Refusal{"hash_reported_before_colon", "a:b#c", std::nullopt,
                "step name 'a:b#c' contains '#', which separates a name from its key"},
        Refusal{"colon", "a:b", std::nullopt, "step name 'a:b' contains ':', which separates a name from its key"},
        Refusal{"long_name_with_hash_is_shortened", k60 + "#", std::nullopt,
                "step name '" + k48 + "\u2026' contains '#', which separates a name from its key"},
        Refusal{"name_rules_before_key_rules", "", std::string(""), "a step name must not be empty"},
        Refusal{"empty_key", "fetch", std::string(""),
                "step 'fetch' was given an empty key; omit the key to number it by occurrence"},
        Refusal{"key_of_256_bytes", "fetch", std::string(256, 'k'), ""},
        Refusal{"key_of_257_bytes", "fetch", std::string(257, 'k'),
                "key '" + std::string(48, 'k') + "\u2026' of step 'fetch' is 257 bytes, over the 256 byte limit"}),
    [](const auto& info) { return std::string(info.param.label); });

// 48 two-byte characters are 96 bytes and still come back whole. The 49th character is what
// triggers the cut, and the cut falls between characters, never inside one.
TEST(StepKeyTest, ShortenCountsCharactersNotBytes) {
  std::string wide;
  for (int i = 0; i < 48; ++i) wide += "\u00e9";  // two bytes each
  EXPECT_EQ(key::shorten(wide), wide);
  EXPECT_EQ(key::shorten(wide + "\u00e9"), wide + "\u2026");
  EXPECT_EQ(key::shorten(""), "");
}

// The code is StepDivergence, not Config, and the message must carry the job, the position and the
// key.
TEST(StepKeyTest, SleepConflictIsADivergenceNamingTheKey) {
  CoreError e = sleep_conflict_text("j1", 3, "nap#0");
  EXPECT_EQ(e.code(), ErrorCode::StepDivergence);
  EXPECT_EQ(e.message(),
            "step divergence on job j1 at position 3: expected a sleep step with a deadline, found "
            "'nap#0' with none");
}

// Matching is case-sensitive, so "Run" is refused. Index 2 is the first one past the two kinds.
// The errors here are plain texts without the "config error: " prefix.
TEST(StepKindTest, ReadsExactTextsAndIndexes) {
  EXPECT_EQ(*kind_from_text("run"), StepKind::Run);
  EXPECT_EQ(*kind_from_text("sleep"), StepKind::Sleep);
  EXPECT_EQ(kind_from_text("Run").error(), "unknown variant `Run`, expected `run` or `sleep`");
  EXPECT_EQ(*kind_from_index(0), StepKind::Run);
  EXPECT_EQ(*kind_from_index(1), StepKind::Sleep);
  EXPECT_EQ(kind_from_index(2).error(), "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(step_kind_text(StepKind::Sleep), "sleep");
}

}  // namespace
}  // namespace orvane::step
