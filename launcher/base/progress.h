#pragma once
// The progress callback of the preparation: (bytes done, bytes total, French detail text).
// total <= 0: the text alone is the message. Calls never overlap (a producer on several
// threads calls it under its own lock); they may come from any thread. The page and the
// windows recognise the stages by how the texts begin, so producers send them exactly.
#include <cstdint>
#include <functional>
#include <string>

namespace brindel {

using ProgressFn = std::function<void(std::int64_t done, std::int64_t total, const std::string& text)>;

}  // namespace brindel
