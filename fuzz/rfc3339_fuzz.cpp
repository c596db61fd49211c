// RFC 3339 parsing and formatting: what parses formats to a text that parses back to the
// same instant and offset (and formats the same again), and agrees with the C library's
// calendar; any timestamp whose local date has four digits of year survives the round trip.
#include <time.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/timeutil.h"
#include "support.h"

namespace {

using namespace brindel;

bool same(const Timestamp& a, const Timestamp& b) { return a == b && a.offsetSeconds == b.offsetSeconds; }

std::string show(const Timestamp& t) {
  return fmt::format("{}s {}ns {:+}s", t.unixSeconds, t.nanos, t.offsetSeconds);
}

void roundTrip(const Timestamp& t, std::string_view input) {
  const std::string text = formatRFC3339(t, true);
  auto back = parseRFC3339(text);
  fuzz::check(back && same(*back, t), "aller-retour perdu : " + show(t) + " écrit " + text, input);
  fuzz::check(formatRFC3339(*back, true) == text, "écriture instable : " + text, input);

  Timestamp whole = t;
  whole.nanos = 0;
  auto seconds = parseRFC3339(formatRFC3339(t, false));
  fuzz::check(seconds && same(*seconds, whole), "écriture sans fraction fausse : " + show(t), input);
}

// The local date and time as glibc's calendar counts it, in seconds since 1970.
std::int64_t calendar(std::string_view s) {
  struct tm tm {};
  auto num = [&](std::size_t at, std::size_t n) { return std::stoi(std::string(s.substr(at, n))); };
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  return static_cast<std::int64_t>(timegm(&tm));
}

std::int64_t localSeconds(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  return sys_days(year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}})
             .time_since_epoch()
             .count() *
         86'400;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);

  if (auto t = parseRFC3339(input)) {
    fuzz::check(t->nanos >= 0 && t->nanos < 1'000'000'000, "fraction hors limites", input);
    fuzz::check(t->offsetSeconds % 60 == 0 && t->offsetSeconds > -86'400 && t->offsetSeconds < 86'400,
                "décalage hors limites", input);
    fuzz::check(t->unixSeconds + t->offsetSeconds == calendar(input), "instant différent du calendrier", input);
    roundTrip(*t, input);
  }

  // The same bytes read as a timestamp: local time from year 0000 to 9999, any offset.
  if (size >= 16) {
    static const std::int64_t first = localSeconds(0, 1, 1), last = localSeconds(9999, 12, 31) + 86'399;
    std::uint64_t a;
    std::uint32_t b, c;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 4);
    std::memcpy(&c, data + 12, 4);
    Timestamp t;
    t.offsetSeconds = (static_cast<std::int32_t>(b % 2'879) - 1'439) * 60;
    t.unixSeconds = first + static_cast<std::int64_t>(a % static_cast<std::uint64_t>(last - first + 1)) - t.offsetSeconds;
    t.nanos = static_cast<std::int32_t>(c % 1'000'000'000);
    roundTrip(t, input);
  }
  return 0;
}
