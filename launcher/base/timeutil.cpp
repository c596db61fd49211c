#include "base/timeutil.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "base/text.h"

namespace brindel {
namespace {

constexpr std::int64_t kDay = 86'400;

bool digits(std::string_view s, std::size_t from, std::size_t n, int& out) {
  if (from + n > s.size()) return false;
  out = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error invalid(std::string_view text, std::string_view why) {
  return errorf("date RFC 3339 invalide {} : {}", quote(text), why);
}

// Floor division, so instants before 1970 land on the right day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

Result<Timestamp> parseRFC3339(std::string_view s) {
  constexpr std::string_view shape = "forme AAAA-MM-JJTHH:MM:SS[.fraction](Z|±HH:MM) attendue";
  int year, mon, day, hour, min, sec;
  if (s.size() < 20 || !digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, min) || s[16] != ':' || !digits(s, 17, 2, sec))
    return invalid(s, shape);
  if (mon < 1 || mon > 12) return invalid(s, "mois hors limites");
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(mon)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return invalid(s, "jour hors limites");
  if (hour > 23) return invalid(s, "heure hors limites");
  if (min > 59) return invalid(s, "minutes hors limites");
  // No leap seconds: 60 is refused, as a sorted instant cannot hold it.
  if (sec > 59) return invalid(s, "secondes hors limites");

  std::size_t i = 19;
  std::int32_t nanos = 0;
  if (s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    std::size_t n = i - start;
    if (n == 0) return invalid(s, shape);
    if (n > 9) return invalid(s, "fraction de seconde de plus de 9 chiffres");
    for (std::size_t k = start; k < start + 9; ++k) nanos = nanos * 10 + (k < i ? s[k] - '0' : 0);
  }

  std::int32_t offset = 0;
  std::string_view zone = s.substr(i);
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om))
      return invalid(s, shape);
    if (oh > 23 || om > 59) return invalid(s, "décalage horaire hors limites");
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }

  Timestamp t;
  std::int64_t days = std::chrono::sys_days(ymd).time_since_epoch().count();
  t.unixSeconds = days * kDay + hour * 3600 + min * 60 + sec - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

std::string formatRFC3339(const Timestamp& t, bool withFraction) {
  std::int64_t local = t.unixSeconds + t.offsetSeconds;
  std::int64_t days = floorDiv(local, kDay);
  std::int64_t secs = local - days * kDay;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  int year = static_cast<int>(ymd.year());

  std::string out = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  if (withFraction && t.nanos != 0) {
    std::string frac = fmt::format("{:09}", t.nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int minutes = std::abs(t.offsetSeconds) / 60;
    out += fmt::format("{}{:02}:{:02}", t.offsetSeconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace brindel
