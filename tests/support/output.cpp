#include "output.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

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

}  // namespace brindel::test
