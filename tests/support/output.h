#pragma once
// Reading what the real programs print: log lines without their date prefix, and checks on
// their order. Portable: used on Linux and under Wine.
#include <string>
#include <string_view>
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

// Whether text is what fmt makes of format, each "{}" standing for any text: the pipeline's
// detail texts (base/progress.h) as the windows show them.
bool fromFormat(std::string_view format, std::string_view text);
// The pipeline step that sends this detail text (pipeline::kDetailTexts), or -1 for none.
int pipelineStep(std::string_view text);

}  // namespace brindel::test
