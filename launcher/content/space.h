#pragma once
// Disk room before a phase writes, and the French sizes of what the content step reports.
// Pure but for the free-space query; safe from any thread.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace brindel {

// The first unit that a pair of sizes is written in, chosen by the larger of the two.
enum class SizeUnit { Ko, Mo, Go };
enum class Rounding { Down, Nearest, Up };

// bytes in unit (1024 based, as "Téléchargement du jeu : %d / %d Mo" counts): one decimal with
// a comma below 10 ("4,2 Go"), else a whole number grouped by spaces ("1 024 Mo").
std::string sizeIn(std::int64_t bytes, SizeUnit unit, Rounding r);
// Go, Mo or Ko: the largest of them, up to `top`, that `bytes` reaches (Ko below 1 Mo).
SizeUnit unitFor(std::int64_t bytes, SizeUnit top);

// No error when the volume of `folder` (an existing folder) has `need` bytes free, or when the
// system cannot say. Else "espace disque insuffisant : il faut 4,2 Go, 1,1 Go libres": what
// is needed rounded up, what is free rounded down, so the first never reads smaller.
Status checkRoom(const std::string& folder, std::int64_t need);
Error roomError(std::int64_t need, std::int64_t free);

// " (12 Mo au lieu de 1 024 Mo)": what the patched downloads fetched beside what the whole
// files weigh.
std::string savedText(std::int64_t fetched, std::int64_t whole);

}  // namespace brindel
