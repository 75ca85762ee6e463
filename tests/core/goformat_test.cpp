/*
 * Pins the exact text that goQuote, goFloat and goDuration produce, each with a table of inputs
 * and expected strings.
 */
#include "core/goformat.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(GoFormat, Quote) {
  struct Case { std::string in, out; };
  // The two bytes of a valid é pass through unchanged, while a control byte and the lone \xff,
  // which is not UTF-8, become \x escapes.
  for (const auto& c : std::vector<Case>{
           {"plain", "\"plain\""},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"line\nnext\ttab", R"("line\nnext\ttab")"},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
           {"\x01", R"("\x01")"},
           {"\xff", R"("\xff")"},
       })
    EXPECT_EQ(rv::goQuote(c.in), c.out) << c.in;
}

TEST(GoFormat, Float) {
  struct Case { double in; std::string out; };
  // Exponents begin at 1e21 and at 0.00001; 1e20 and 0.0001 are still written out.
  for (const auto& c : std::vector<Case>{{0, "0"}, {1, "1"}, {1.5, "1.5"}, {0.1, "0.1"}, {-2.25, "-2.25"},
                                         {100000, "100000"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
                                         {0.0001, "0.0001"}, {0.00001, "1e-05"}, {30, "30"}, {1.0 / 3, "0.3333333333333333"}})
    EXPECT_EQ(rv::goFloat(c.in), c.out) << c.in;
}

TEST(GoFormat, Duration) {
  struct Case { std::chrono::nanoseconds in; std::string out; };
  // Zero seconds stay after minutes: 60s gives 1m0s.
  for (const auto& c : std::vector<Case>{{0s, "0s"}, {60s, "1m0s"}, {45s, "45s"}, {250ms, "250ms"}, {1500ms, "1.5s"},
                                         {10s, "10s"}, {3661s, "1h1m1s"}, {2us, "2µs"}, {5ns, "5ns"}})
    EXPECT_EQ(rv::goDuration(c.in), c.out);
}
