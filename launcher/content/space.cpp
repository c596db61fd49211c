#include "content/space.h"

#include <algorithm>

#include "platform/platform.h"

namespace brindel {
namespace {

std::int64_t unitBytes(SizeUnit u) {
  switch (u) {
    case SizeUnit::Go: return std::int64_t{1} << 30;
    case SizeUnit::Mo: return std::int64_t{1} << 20;
    case SizeUnit::Ko: break;
  }
  return 1024;
}

const char* unitName(SizeUnit u) {
  switch (u) {
    case SizeUnit::Go: return "Go";
    case SizeUnit::Mo: return "Mo";
    case SizeUnit::Ko: break;
  }
  return "Ko";
}

// n / d rounded as asked, for n >= 0 and d > 0.
std::int64_t divide(std::int64_t n, std::int64_t d, Rounding r) {
  switch (r) {
    case Rounding::Down: return n / d;
    case Rounding::Up: return n / d + (n % d != 0);
    case Rounding::Nearest: break;
  }
  return (n + d / 2) / d;
}

std::string grouped(std::int64_t v) {
  std::string digits = std::to_string(v), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

}  // namespace

std::string sizeIn(std::int64_t bytes, SizeUnit unit, Rounding r) {
  bytes = std::max<std::int64_t>(bytes, 0);
  const std::int64_t u = unitBytes(unit);
  // Tenths below 10 units; a value that rounds to 10 or more is written whole.
  const std::int64_t tenths = divide(bytes * 10, u, r);
  if (tenths < 100) return fmt::format("{},{} {}", tenths / 10, tenths % 10, unitName(unit));
  return fmt::format("{} {}", grouped(divide(bytes, u, r)), unitName(unit));
}

SizeUnit unitFor(std::int64_t bytes, SizeUnit top) {
  if (top == SizeUnit::Go && bytes >= unitBytes(SizeUnit::Go)) return SizeUnit::Go;
  if (top != SizeUnit::Ko && bytes >= unitBytes(SizeUnit::Mo)) return SizeUnit::Mo;
  return SizeUnit::Ko;
}

Error roomError(std::int64_t need, std::int64_t free) {
  const SizeUnit u = unitFor(std::max(need, free), SizeUnit::Go);
  return errorf("espace disque insuffisant : il faut {}, {} libres", sizeIn(need, u, Rounding::Up),
                sizeIn(free, u, Rounding::Down));
}

Status checkRoom(const std::string& folder, std::int64_t need) {
  auto free = freeSpace(folder);
  if (!free || *free >= need) return {};
  return roomError(need, *free);
}

std::string savedText(std::int64_t fetched, std::int64_t whole) {
  const SizeUnit u = unitFor(std::max(fetched, whole), SizeUnit::Mo);
  return fmt::format(" ({} au lieu de {})", sizeIn(fetched, u, Rounding::Nearest), sizeIn(whole, u, Rounding::Nearest));
}

}  // namespace brindel
