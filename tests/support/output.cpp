#include "output.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/progress.h"

namespace brindel::test {

std::vector<std::string> messages(const std::string& output) {
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    out.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "SANS DATE : " + line);
  }
  return out;
}

long findLine(const std::vector<std::string>& lines, const std::string& text, long from) {
  for (long i = from; i < static_cast<long>(lines.size()); ++i)
    if (lines[static_cast<std::size_t>(i)].find(text) != std::string::npos) return i;
  return -1;
}

void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
  long at = 0;
  for (const auto& t : texts) {
    long i = findLine(lines, t, at);
    EXPECT_GE(i, 0) << "missing, or out of order: " << t;
    if (i >= 0) at = i + 1;
  }
}

bool fromFormat(std::string_view format, std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    const std::size_t at = format.find("{}", from);
    pieces.push_back(format.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 2;
  }
  if (pieces.size() == 1) return text == format;
  // The first piece begins the text, the last ends it, the others come in order between.
  if (!text.starts_with(pieces.front()) || !text.ends_with(pieces.back()) ||
      text.size() < pieces.front().size() + pieces.back().size())
    return false;
  std::size_t at = pieces.front().size();
  const std::size_t end = text.size() - pieces.back().size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    at = text.find(pieces[i], at);
    if (at == std::string_view::npos || at + pieces[i].size() > end) return false;
    at += pieces[i].size();
  }
  return true;
}

int pipelineStep(std::string_view text) {
  for (const auto& t : pipeline::kDetailTexts)
    if (fromFormat(t.format, text)) return t.step;
  return -1;
}

}  // namespace brindel::test
