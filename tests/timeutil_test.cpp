#include "base/timeutil.h"

#include <gtest/gtest.h>

namespace brindel {
namespace {

TEST(ParseRFC3339, GoodForms) {
  struct Case {
    std::string_view text;
    std::int64_t unix;
    std::int32_t nanos, offset;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2026-10-29T12:30:05Z", 1'793'277'005, 0, 0},
      {"2026-10-29T14:30:05+02:00", 1'793'277'005, 0, 7200},
      {"2026-10-29T07:00:05-05:30", 1'793'277'005, 0, -19800},
      {"2026-10-29T12:30:05+00:00", 1'793'277'005, 0, 0},
      {"2026-10-29T12:30:05.5Z", 1'793'277'005, 500'000'000, 0},
      {"2026-10-29T12:30:05.000000001Z", 1'793'277'005, 1, 0},
      {"2026-10-29T12:30:05.123456789+23:59", 1'793'277'005 - 86'340, 123'456'789, 86'340},
      {"1969-12-31T23:59:59.25Z", -1, 250'000'000, 0},
      {"2024-02-29T00:00:00Z", 1'709'164'800, 0, 0},
      {"0001-01-01T00:00:00Z", Timestamp::kZeroUnix, 0, 0},
      {"0000-01-01T00:00:00Z", Timestamp::kZeroUnix - 366 * 86'400, 0, 0},
      {"9999-12-31T23:59:59Z", 253'402'300'799, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << " : " << t.error().message();
    EXPECT_EQ(t->unixSeconds, c.unix) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.text;
  }
}

TEST(ParseRFC3339, BadForms) {
  for (std::string_view bad : {
           "", "2026-10-29", "2026-10-29T12:30:05", "2026-10-29 12:30:05Z", "2026-10-29t12:30:05Z",
           "2026-10-29T12:30:05z", "2026-10-29T12:30Z", "26-10-29T12:30:05Z", "2026-1-29T12:30:05Z",
           "+2026-10-29T12:30:05Z", " 2026-10-29T12:30:05Z", "2026-10-29T12:30:05Z ", "2026-10-29T12:30:05.Z",
           "2026-10-29T12:30:05,5Z", "2026-10-29T12:30:05.1234567890Z", "2026-10-29T12:30:05+0200",
           "2026-10-29T12:30:05+02", "2026-10-29T12:30:05+2:00", "2026-10-29T12:30:05 +02:00",
           "2026-10-29T12:30:05+24:00", "2026-10-29T12:30:05+02:60", "2026-13-01T00:00:00Z",
           "2026-00-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-10-00T00:00:00Z",
           "2026-10-29T24:00:00Z", "2026-10-29T12:60:00Z", "2026-10-29T12:30:60Z", "2026-1x-29T12:30:05Z",
           "2026-10-29T12:30:05ZZ", "2026-10-29T12:30:05.5"}) {
    auto t = parseRFC3339(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message().rfind("date RFC 3339 invalide ", 0), 0u) << t.error().message();
  }
  EXPECT_EQ(parseRFC3339("2026-02-30T00:00:00Z").error().message(),
            "date RFC 3339 invalide \"2026-02-30T00:00:00Z\" : jour hors limites");
}

TEST(FormatRFC3339, Forms) {
  struct Case {
    std::string_view in, full, whole;  // full: with fraction; whole: without
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-10-29T12:30:05+00:00", "2026-10-29T12:30:05Z", "2026-10-29T12:30:05Z"},
      {"2026-10-29T14:30:05.500+02:00", "2026-10-29T14:30:05.5+02:00", "2026-10-29T14:30:05+02:00"},
      {"2026-10-29T07:00:05.000000001-05:30", "2026-10-29T07:00:05.000000001-05:30", "2026-10-29T07:00:05-05:30"},
      {"2026-10-29T12:30:05.000Z", "2026-10-29T12:30:05Z", "2026-10-29T12:30:05Z"},
      {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59Z"},
      {"2000-01-01T00:30:00+01:00", "2000-01-01T00:30:00+01:00", "2000-01-01T00:30:00+01:00"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(formatRFC3339(*t, true), c.full);
    EXPECT_EQ(formatRFC3339(*t, false), c.whole);
    auto back = parseRFC3339(formatRFC3339(*t, true));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *t);
    EXPECT_EQ(back->offsetSeconds, t->offsetSeconds);
  }
  EXPECT_EQ(formatRFC3339(Timestamp{}, true), "0001-01-01T00:00:00Z");
}

TEST(Timestamp, InstantsCompareAcrossZones) {
  auto utc = *parseRFC3339("2026-10-29T12:00:00Z");
  auto paris = *parseRFC3339("2026-10-29T13:00:00+01:00");
  auto later = *parseRFC3339("2026-10-29T12:00:00.000000001Z");
  EXPECT_EQ(utc, paris);
  EXPECT_LT(paris, later);
  EXPECT_GT(later, utc);

  EXPECT_TRUE(Timestamp{}.isZero());
  EXPECT_TRUE(parseRFC3339("0001-01-01T00:00:00Z")->isZero());
  EXPECT_TRUE(parseRFC3339("0001-01-01T02:00:00+02:00")->isZero());  // the same instant, another zone
  EXPECT_FALSE(parseRFC3339("0001-01-01T00:00:00.000000001Z")->isZero());
}

}  // namespace
}  // namespace brindel
