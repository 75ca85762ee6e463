#include <gtest/gtest.h>

#include <string>

#include "core/json.h"

namespace rv {
namespace {

TEST(ExternalJson, DepthLimitHoldsForBothParsers) {
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const std::string limit = std::string(64, '[') + std::string(64, ']');
  EXPECT_FALSE(parseExternalJson(deep));
  EXPECT_THROW((void)parseExternalJsonOrThrow(deep), Json::parse_error);
  EXPECT_TRUE(parseExternalJson(limit));
  EXPECT_NO_THROW((void)parseExternalJsonOrThrow(limit));
  // Brackets inside strings do not count.
  EXPECT_EQ(parseExternalJsonOrThrow(R"({"a":")" + deep + R"("})")["a"], deep);
  EXPECT_THROW((void)parseExternalJsonOrThrow("{"), Json::parse_error);
}

TEST(ExternalJson, EmptyListsAreNull) {
  EXPECT_TRUE(jsonListOrNull({}).is_null());
  EXPECT_EQ(jsonListOrNull({"a", "b"}), Json::array({"a", "b"}));
}

}  // namespace
}  // namespace rv
