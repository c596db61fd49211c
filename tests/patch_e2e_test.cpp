// A patch day with the real programs: brindel-publish indexes a changed large file, brindel-server
// serves it, and the real Brindel fetches only the ranges of the chunks it does not hold; killed
// in the middle of a patch, it leaves the old copy as it was and the next run ends right.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/bounds.h"
#include "base/crypto.h"
#include "content/chunker.h"
#include "content/patch.h"
#include "support/output.h"
#include "support/process.h"
#include "support/stage.h"

namespace brindel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBig = "big/data.pak";

std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The content with a few scattered blocks rewritten.
std::string changed(std::string content, std::uint64_t seed, int blocks) {
  std::mt19937_64 rng(seed);
  for (int i = 0; i < blocks; ++i) {
    const std::size_t at = rng() % (content.size() - 10'000);
    content.replace(at, 10'000, randomBytes(10'000, rng()));
  }
  return content;
}

using Span = std::pair<std::int64_t, std::int64_t>;  // [first, last]

// Merges touching spans: what a sequence of ranges covers.
std::vector<Span> covered(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> out;
  for (const auto& s : spans) {
    if (!out.empty() && s.first <= out.back().second + 1) out.back().second = std::max(out.back().second, s.second);
    else out.push_back(s);
  }
  return out;
}

// The spans of the new version's chunks that the old version does not have, cut as the
// published index says.
std::vector<Span> missingChunks(const std::string& www, const std::string& before, const std::string& after) {
  auto bytes = readText(www + "/patch/" + sha256Hex(after) + ".idx");
  auto index = decodeChunkIndex(bytes);
  EXPECT_TRUE(index.ok());
  if (!index) return {};
  std::set<ChunkDigest> held;
  std::size_t at = 0;
  for (auto len : chunkLengths(before, index->params)) {
    held.insert(chunkDigest(sha256(std::string_view(before).substr(at, len))));
    at += len;
  }
  std::vector<Span> out;
  std::int64_t offset = 0;
  for (const auto& c : index->chunks) {
    if (!held.count(c.digest)) out.push_back({offset, offset + c.length - 1});
    offset += c.length;
  }
  return covered(out);
}

// What the server answered for the large file since `from` (an offset in its output).
struct Answers {
  int whole = 0;
  std::vector<Span> ranges;
};
Answers answersFor(const std::string& serverOutput, std::size_t from) {
  Answers a;
  static const std::regex line(R"(GET /client/big/data\.pak (\d+) \d+(?: bytes=(\d+)-(\d+))?)");
  const std::string text = serverOutput.substr(from);
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    const auto& m = *it;
    if (m[2].matched) a.ranges.push_back({std::stoll(m[2]), std::stoll(m[3])});
    else ++a.whole;
    EXPECT_EQ(m[1], m[2].matched ? "206" : "200");
  }
  return a;
}

std::vector<std::string> partFiles(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().string().ends_with(".part")) out.push_back(e.path().string());
  return out;
}

class PatchDay : public ::testing::Test {
 protected:
  void SetUp() override {
    src = stage.root() + "/client-patch";
    auto made = run({BRINDEL_TEST_PUBLISH, "sample-client", "--exe", BRINDEL_TEST_SAMPLE_CLIENT, "--out", src});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }

  void publishBig(const std::string& content, int version) {
    writeText(src + "/" + kBig, content);
    auto published = run({BRINDEL_TEST_PUBLISH, "client", "--keys", stage.pki(), "--client", src, "--out", stage.www(),
                          "--version", std::to_string(version), "--exe", "korvo"});
    ASSERT_EQ(published.status, 0) << published.out << published.err;
    EXPECT_NE(published.out.find("Index de morceaux : "), std::string::npos) << published.out;
  }

  std::string installed() const { return readText(stage.player() + "/client/" + kBig); }

  Stage stage;
  std::string src;
};

TEST_F(PatchDay, OnlyTheChangedChunksAreFetchedAndAKilledPatchEndsRight) {
  const std::string v2 = randomBytes(6 << 20, 1);
  publishBig(v2, 2);
  ASSERT_TRUE(stage.startServer()) << stage.serverOutput();
  auto first = stage.launch({"-no-launch"});
  ASSERT_EQ(first.status, 0) << first.out;
  ASSERT_EQ(installed(), v2);

  // Patch day: three blocks of the large file change.
  const std::string v3 = changed(v2, 3, 3);
  publishBig(v3, 3);
  std::size_t mark = stage.serverOutput().size();
  auto second = stage.launch({"-no-launch"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(installed(), v3);
  const auto lines = messages(second.out);
  EXPECT_EQ(findLine(lines, "correctif"), -1) << second.out;
  EXPECT_GE(findLine(lines, "téléchargés ("), 0) << second.out;
  static const std::regex saved(R"(.* 1 téléchargés \(\d,\d Mo au lieu de 6,0 Mo\)$)");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return std::regex_match(l, saved); }))
      << second.out;
  // The server saw ranges only, and they cover exactly the chunks that changed.
  const Answers answers = answersFor(stage.serverOutput(), mark);
  EXPECT_EQ(answers.whole, 0) << stage.serverOutput().substr(mark);
  for (const auto& r : answers.ranges) EXPECT_LE(r.second - r.first + 1, PatchBounds{}.requestMax);
  const auto want = missingChunks(stage.www(), v2, v3);
  EXPECT_EQ(covered(answers.ranges), want);
  EXPECT_GE(want.size(), 2u);

  // The next patch is cut short: the server stops as soon as it has sent the index, the
  // launcher is killed while it waits for its ranges, the server goes on.
  const std::string v4 = changed(v3, 4, 6);
  publishBig(v4, 4);
  {
    Child killed({BRINDEL_TEST_LAUNCHER, "-headless", "-dir", stage.player(), "-no-launch"}, stage.root());
    ASSERT_TRUE(stage.server()->waitFor("GET /patch/" + sha256Hex(v4) + ".idx 200", std::chrono::seconds(60)))
        << stage.serverOutput();
    ::kill(static_cast<pid_t>(stage.server()->pid()), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(static_cast<pid_t>(killed.pid()), SIGKILL);
    killed.stop();
    ::kill(static_cast<pid_t>(stage.server()->pid()), SIGCONT);
  }
  ASSERT_EQ(installed(), v3) << "the old copy stays whole until the new one is proven";
  EXPECT_EQ(partFiles(stage.player()).size(), 1u) << "killed while the new copy was being written";
  auto third = stage.launch({"-no-launch"});
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_EQ(installed(), v4);
  EXPECT_TRUE(partFiles(stage.player()).empty());
  EXPECT_EQ(findLine(messages(third.out), "correctif"), -1) << third.out;
}

}  // namespace
}  // namespace brindel::test
