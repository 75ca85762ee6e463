/*
 * Checks that unset DemoState fields are left out of the JSON, while active is written even when
 * false.
 */
#include "app/demo_service.h"

#include <gtest/gtest.h>

TEST(DemoService, StateSerialisesToInactiveOnly) {
  rv::DemoState empty;
  EXPECT_EQ(rv::Json(empty).dump(), R"({"active":false})");
  rv::DemoState some;
  some.imagePath = "/a.png";
  some.audioDuration = 1.5;
  EXPECT_EQ(rv::Json(some).dump(), R"({"active":false,"imagePath":"/a.png","audioDuration":1.5})");
}
