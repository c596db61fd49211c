// The real Brindel executable killed with SIGKILL in the middle of its downloads, then
// started again: no file ever stands in place with wrong content, and the second run
// finishes the installation, downloading only what the first did not complete.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "support/process.h"
#include "support/stage.h"

namespace brindel::test {
namespace {

namespace fs = std::filesystem;

// Every regular file under folder, relative and "/"-separated.
std::vector<std::string> filesUnder(const std::string& folder) {
  std::vector<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).generic_string());
  return out;
}

TEST(KillResume, SecondRunCompletesWithoutCorruptedFiles) {
  Stage stage;
  // The sample client plus a few large files, so that downloads are still running when
  // the first small one is done.
  const std::string src = stage.root() + "/client-lourd";
  auto made = run({BRINDEL_TEST_PUBLISH, "sample-client", "--exe", BRINDEL_TEST_SAMPLE_CLIENT, "--out", src,
                   "--files", "40"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::string block(1 << 20, '\0');
  for (int b = 0; b < 8; ++b) {
    fs::create_directories(src + "/big");
    std::ofstream out(src + "/big/b" + std::to_string(b) + ".pak", std::ios::binary);
    for (int mb = 0; mb < 64; ++mb) {
      for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(b * 64 + mb + i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto published = run({BRINDEL_TEST_PUBLISH, "client", "--keys", stage.pki(), "--client", src, "--out", stage.www(),
                        "--version", "2", "--exe", "korvo"});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  const std::vector<std::string> sources = filesUnder(src);
  ASSERT_TRUE(stage.startServer()) << stage.serverOutput();

  const std::string client = stage.player() + "/client";
  {
    Child first({BRINDEL_TEST_LAUNCHER, "-headless", "-dir", stage.player(), "-no-launch"}, stage.root());
    ASSERT_TRUE(first.waitFor("Téléchargement 1/", std::chrono::seconds(60))) << first.output();
    ::kill(first.pid(), SIGKILL);
  }

  int complete = 0;
  for (const auto& rel : filesUnder(client)) {
    if (rel.ends_with(".part")) continue;
    ASSERT_TRUE(fs::exists(src + "/" + rel)) << rel;
    EXPECT_EQ(sha256Hex(readText(client + "/" + rel)), sha256Hex(readText(src + "/" + rel))) << rel;
    ++complete;
  }
  ASSERT_GT(complete, 0);
  ASSERT_LT(complete, static_cast<int>(sources.size())) << "the first run ended before it was killed";

  auto second = stage.launch({"-no-launch"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  for (const auto& rel : sources)
    EXPECT_EQ(sha256Hex(readText(client + "/" + rel)), sha256Hex(readText(src + "/" + rel))) << rel;
  for (const auto& rel : filesUnder(client)) EXPECT_FALSE(rel.ends_with(".part")) << rel;

  // Files completed before the kill are proven by their digest, not fetched again.
  static const std::regex downloading(R"(Téléchargement \d+/(\d+) : )");
  int missing = -1;
  for (const auto& line : messages(second.out)) {
    std::smatch m;
    if (std::regex_search(line, m, downloading)) missing = std::stoi(m[1]);
  }
  ASSERT_GT(missing, 0) << second.out;
  EXPECT_EQ(missing, static_cast<int>(sources.size()) - complete);
  EXPECT_EQ(messages(second.out).back(), "OK (sans lancement du jeu)");
}

}  // namespace
}  // namespace brindel::test
