#pragma once
// A pass over a long list split in consecutive slices, one thread each. Short lists stay on
// the calling thread: starting threads would cost more than the pass.
#include <cstddef>
#include <thread>
#include <vector>

#include "base/bounds.h"

namespace brindel {

// How many slices a pass over n items takes: `width` from kSlicedFrom items on, else 1.
inline std::size_t sliceCount(std::size_t n, int width) {
  return n >= kSlicedFrom && width > 1 ? static_cast<std::size_t>(width) : 1;
}

// Calls work(slice, from, to) for each of `slices` equal runs covering [0, n): the first on the
// calling thread, each other on a thread of its own; returns once all are done.
template <typename Work>
void forEachSlice(std::size_t n, std::size_t slices, const Work& work) {
  auto run = [&](std::size_t p) { work(p, n * p / slices, n * (p + 1) / slices); };
  std::vector<std::thread> helpers;
  helpers.reserve(slices > 0 ? slices - 1 : 0);
  for (std::size_t p = 1; p < slices; ++p) helpers.emplace_back(run, p);
  if (slices > 0) run(0);
  for (auto& t : helpers) t.join();
}

}  // namespace brindel
