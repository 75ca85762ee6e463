/*
 * Covers the two ways JSON comes in: parseJson, which refuses text that is too deep or too large
 * with an error value, and the conversion of numbers to integer fields, which throws type_error
 * when a value does not fit. Sized is the record that the conversion tests fill.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"

namespace rv {
namespace {

// The initial values differ from zero and from each other, so a field missing from the JSON shows
// that it kept its own: {} gives 7, -1 and 3.
struct Sized {
  int small = 7;
  int64_t big = -1;
  uint32_t count = 3;
};
RV_JSON_RECORD(Sized, small, big, count)

TEST(ExternalJson, DepthAndSizeAreRefusedBeforeParsing) {
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  // Exactly 64 levels still parse; the text above has one more.
  const std::string limit = std::string(64, '[') + std::string(64, ']');
  auto refused = parseJson(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "nesting deeper than 64 levels");
  EXPECT_TRUE(refused.error().is(ErrorCode::Invalid));
  EXPECT_TRUE(parseJson(limit));
  // Brackets inside strings do not count.
  EXPECT_EQ((*parseJson(R"({"a":")" + deep + R"("})"))["a"], deep);

  // This text is 7 bytes long, so the limit is inclusive: 7 passes and 6 is refused.
  const std::string small = R"({"a":1})";
  EXPECT_TRUE(parseJson(small, small.size()));
  auto large = parseJson(small, small.size() - 1);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "JSON text of 7 bytes is larger than the 6 bytes allowed");

  // Text that is not JSON: the parser's own description.
  for (const char* bad : {"{", "", "[1,]", "nul"}) {
    auto r = parseJson(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("[json.exception.parse_error.")) << r.error().message();
  }
}

TEST(ExternalJson, EmptyListsAreNull) {
  EXPECT_TRUE(jsonListOrNull({}).is_null());
  EXPECT_EQ(jsonListOrNull({"a", "b"}), Json::array({"a", "b"}));
}

TEST(JsonRecord, IntegerFieldsTakeOnlyNumbersThatFit) {
  struct Case {
    const char* json;
    bool accepted;
    int small;
    int64_t big;
    uint32_t count;
  };
  // Fractions are cut toward zero, so 12.7 gives 12. The double 9223372036854775808.0 is 2^63, one
  // past INT64_MAX; INT64_MAX itself rounds to that double, so a range check made in doubles must
  // exclude it. The zeros in refused rows are never compared.
  for (const auto& c : std::vector<Case>{
           {R"({})", true, 7, -1, 3},
           {R"({"small": 12.7, "big": -9007199254740992.0, "count": 4294967295})", true, 12, -9007199254740992, 4294967295u},
           {R"({"big": 9223372036854775807})", true, 7, INT64_MAX, 3},
           {R"({"small": -2147483648})", true, INT32_MIN, -1, 3},
           // Each of these converted with undefined behaviour or wrapped before.
           {R"({"small": 1e300})", false, 0, 0, 0},
           {R"({"big": 4.4e127})", false, 0, 0, 0},
           {R"({"big": 9223372036854775808.0})", false, 0, 0, 0},
           {R"({"big": 18446744073709551615})", false, 0, 0, 0},
           {R"({"small": 2147483648})", false, 0, 0, 0},
           {R"({"count": -1})", false, 0, 0, 0},
           {R"({"small": "12"})", false, 0, 0, 0},
           {R"([1])", false, 0, 0, 0},
       }) {
    Json j = Json::parse(c.json);
    if (!c.accepted) {
      EXPECT_THROW((void)j.get<Sized>(), Json::type_error) << c.json;
      continue;
    }
    Sized s = j.get<Sized>();
    EXPECT_EQ(s.small, c.small) << c.json;
    EXPECT_EQ(s.big, c.big) << c.json;
    EXPECT_EQ(s.count, c.count) << c.json;
  }
}

TEST(JsonRecord, CheckedIntegerForEitherJsonType) {
  EXPECT_EQ(checkedInteger<int>(nlohmann::json::parse("1")), 1);
  EXPECT_EQ(checkedInteger<int>(nlohmann::json::parse("-7.9")), -7);
  EXPECT_THROW((void)checkedInteger<int>(nlohmann::json::parse("5.5e29")), nlohmann::json::type_error);
  EXPECT_THROW((void)checkedInteger<int64_t>(Json::parse("18446744073709551615")), Json::type_error);
  // The same number is refused for int64_t above, so the range follows the target type.
  EXPECT_EQ(checkedInteger<uint64_t>(Json::parse("18446744073709551615")), UINT64_MAX);
  EXPECT_THROW((void)checkedInteger<int>(Json::parse("\"1\"")), Json::type_error);
}

}  // namespace
}  // namespace rv
