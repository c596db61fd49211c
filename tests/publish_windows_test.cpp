// brindel-publish.exe under Windows (Wine here): one publication at a time per folder, the next
// one waiting or refusing, changes made at once all kept, and the owner's real folder carried
// into the first publication. Wine has no junctions, so what runs here is the two-rename switch
// of file systems without them; the junction itself needs a real NTFS volume.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "content/news.h"
#include "platform/platform.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;

test::RunResult publish(std::vector<std::string> args) {
  args.insert(args.begin(), test::programPath(BRINDEL_TEST_PUBLISH));
  return test::run(args, {}, std::chrono::seconds(120));
}

TEST(PublishWindows, ChangesAtOnceAreAllKeptAndTheOwnersFolderCarriedOver) {
  test::TempDir tmp;
  const std::string www = tmp.path() + "\\www";
  test::writeText(www + "\\annonce.txt", "Maintenance jeudi\n");
  std::vector<test::RunResult> results(6);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      results[i] = publish({"news", "add", "--out", www, "--title", "Nouvelle " + std::to_string(i), "--date",
                            "2026-10-0" + std::to_string(i + 1)});
    });
  for (auto& t : threads) t.join();
  auto items = parseNews(test::readText(www + "\\nouveautes.json"));
  ASSERT_TRUE(items);
  std::set<std::string> kept;
  for (const auto& n : *items) kept.insert(n.Titre);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(results[i].status, 0) << results[i].out << results[i].err;
    EXPECT_TRUE(kept.count("Nouvelle " + std::to_string(i))) << i;
  }
  EXPECT_EQ(test::readText(www + "\\annonce.txt"), "Maintenance jeudi\n");
  // Only whole generations and their marks remain beside it.
  for (const auto& e : fs::directory_iterator(fs::path(www + ".publications"))) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "verrou" || name.find_first_not_of("0123456789") == std::string::npos ||
                name.ends_with(".remplacee"))
        << name;
  }
}

TEST(PublishWindows, APublicationUnderWayMakesTheNextOneRefuseNamingTheFolder) {
  test::TempDir tmp;
  const std::string www = tmp.path() + "\\www";
  ASSERT_EQ(publish({"news", "add", "--out", www, "--title", "Ouverture", "--date", "2026-10-01"}).status, 0);
  const std::string before = test::readText(www + "\\nouveautes.json");
  auto held = FileLock::tryAcquire(www + ".publications\\verrou");
  ASSERT_TRUE(held) << held.error().message();
  auto refused = publish({"news", "add", "--out", www, "--title", "Fête", "--wait", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("une autre publication est en cours dans " + www), std::string::npos) << refused.err;
  EXPECT_EQ(test::readText(www + "\\nouveautes.json"), before);
  held->release();
  EXPECT_EQ(publish({"news", "add", "--out", www, "--title", "Fête", "--wait", "1"}).status, 0);
}

}  // namespace
}  // namespace brindel
