#pragma once
// Reading what the real programs print: log lines without their date prefix, and checks on
// their order. Portable: used on Linux and under Wine.
#include <string>
#include <vector>

namespace brindel::test {

// Lines of a headless run's output without their date prefix; a line without one is kept
// marked "SANS DATE : " so that a check on it fails.
std::vector<std::string> messages(const std::string& output);

// Index of the first message holding text at or after `from`, or -1. Measured progress lines
// begin with their percentage, so messages are matched anywhere in the line.
long findLine(const std::vector<std::string>& lines, const std::string& text, long from = 0);
// Expects every text, each in a later line than the one before.
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& texts);

}  // namespace brindel::test
