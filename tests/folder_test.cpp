// Folders entered without following links, from several threads at once, as the download
// workers enter the client's folders.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

namespace fs = std::filesystem;

TEST(Folder, ALinkEnteredByManyThreadsAtOnceBecomesOneRealFolder) {
  test::TempDir tmp;
  const std::string outside = tmp / "dehors";
  test::writeText(outside + "/victime.txt", "à ne pas toucher");
  auto base = Folder::open(tmp.path());
  ASSERT_TRUE(base.ok()) << base.error().message();
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(tmp / "data");
    fs::create_directory_symlink(outside, tmp / "data");
    std::vector<std::string> errors(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        auto f = base->enter("data", true);
        if (!f) errors[t] = f.error().message();
      });
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    EXPECT_FALSE(fs::is_symlink(tmp / "data"));
    EXPECT_TRUE(fs::is_directory(tmp / "data"));
    EXPECT_EQ(test::readText(outside + "/victime.txt"), "à ne pas toucher");
  }
}

}  // namespace
}  // namespace brindel
