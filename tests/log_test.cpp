#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "launcher.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "support/output.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

TEST(Logger, WholeLinesWithTheDatePrefixUnderConcurrency) {
  test::TempDir tmp;
  const std::string path = tmp / "launcher.log";
  test::writeText(path, "ancienne ligne\n");
  {
    auto file = File::open(path, File::Mode::Append);
    ASSERT_TRUE(file.ok());
    Logger log(std::move(*file), false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 200; ++i) log.printf("fil {} ligne {} {}", t, i, std::string(100, 'x'));
      });
    for (auto& th : threads) th.join();
    log.print("déjà terminée\n");
  }
  std::istringstream in(test::readText(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ancienne ligne");  // appended, never truncated
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (fil \d ligne \d+ x{100}|déjà terminée))");
  int n = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++n;
  }
  EXPECT_EQ(n, 8 * 200 + 1);
}

TEST(HeadlessPrinter, PrintsEachNewTextOnceWithPercentWhenMeasured) {
  auto log = Logger::memory();
  auto p = headlessPrinter(log);
  p(0, 0, "Téléchargement du manifeste…");
  p(0, 0, "Téléchargement du manifeste…");
  p(1, 3, "Installation des fichiers…");
  p(2, 3, "Installation des fichiers…");
  p(3, 3, "fin");
  p(5'000'000'000, 10'000'000'000, "gros");
  p(7, -1, "sans total");
  const std::vector<std::string> want = {"Téléchargement du manifeste…", " 33% Installation des fichiers…", "100% fin",
                                         " 50% gros", "sans total"};
  EXPECT_EQ(log->lines(), want);
}

// The windows' tests read the step from the detail line through these: each filled-in text
// gives its own step, and a text the pipeline never sends gives none.
TEST(PipelineTexts, AFilledInTextGivesTheStepThatSendsIt) {
  struct Case {
    std::string text;
    int step;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(pipeline::kSearchingLauncher), 1},
           {fmt::format(pipeline::kUpdatingLauncher, "2026.11.02"), 1},
           {std::string(pipeline::kManifest), 2},
           {fmt::format(pipeline::kVerifying, 500, 1200), 3},
           {fmt::format(pipeline::kArchiveDownload, 3, 120), 3},
           {fmt::format(pipeline::kDownloading, 3, 40, "data/a : b/x.bin"), 3},
           {fmt::format(pipeline::kDownloaded, 40, 0, 40), 3},
           {std::string(pipeline::kTunnels), 5},
           {"Téléchargement du manifeste", -1},  // cut short
           {"Vérification des fichiers… 500", -1},
           {"1200 fichiers vérifiés, rien à télécharger !", -1},
           {"", -1},
       }) {
    EXPECT_EQ(test::pipelineStep(c.text), c.step) << c.text;
  }
}

}  // namespace
}  // namespace brindel
