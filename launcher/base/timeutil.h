#pragma once
// RFC 3339 date-times with their zone offset, as the manifest and the state file carry them.
// A default Timestamp is the zero instant 0001-01-01T00:00:00Z ("nothing installed").
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel {

struct Timestamp {
  static constexpr std::int64_t kZeroUnix = -62'135'596'800;  // 0001-01-01T00:00:00Z
  std::int64_t unixSeconds = kZeroUnix;  // the instant, in UTC
  std::int32_t nanos = 0;                // 0..999,999,999
  std::int32_t offsetSeconds = 0;        // zone offset as written; 0 prints as "Z"

  bool isZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  // Compares instants; the zone offset does not count.
  friend std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b) {
    if (auto c = a.unixSeconds <=> b.unixSeconds; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
  friend bool operator==(const Timestamp& a, const Timestamp& b) { return (a <=> b) == 0; }
};

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
Result<Timestamp> parseRFC3339(std::string_view text);
// Formats in the timestamp's own offset; the fraction only when non-zero and withFraction
// (trailing zeros dropped, up to nine digits).
std::string formatRFC3339(const Timestamp& t, bool withFraction);

}  // namespace brindel
