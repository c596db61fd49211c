/*
 * Checks the saved state of the local files: its JSON text, the ordered map of entries inside it,
 * and the functions that compare a file on disk with its entry. The state tests encode a State and
 * compare the text byte for byte, save it and load it back, then give the reader hand-written and
 * damaged texts. The hashing tests rely on hashedBytes(), a count that keeps growing, so they read
 * it before a call and look at the difference. The VerifyLocal fixture starts from a file, a
 * manifest line and a cache entry that agree, and its tests then upset that agreement or leave it
 * alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bounds.h"
#include "base/crypto.h"
#include "content/state.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

// EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
// that returns one. A bad date therefore marks the test as failed and goes on with a zero
// Timestamp.
Timestamp at(const char* text) {
  auto t = parseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Timestamp{};
}

TEST(StateFile, WritingForm) {
  struct Case {
    const char* name;
    State state;
    std::string want;
  };
  State full;
  full.Version = 7;
  // Both the half second and the zone must survive: the text is expected back as written, not
  // converted to UTC.
  full.GeneratedAt = at("2026-03-01T10:20:30.5+02:00");
  full.Files["b/x.dat"] = {3, 1700000000123456789, std::string(64, 'a')};
  full.Files["données/é.txt"] = {0, -5, std::string(64, 'b')};
  // A key that needs escapes is read by the general decoder rather than the fast one.
  State escaped = full;
  // The space makes this key sort before "b/x.dat", since 'a' comes first anyway, and its quotes
  // and newline must come out as \" and \n in the text.
  escaped.Files["a \"q\"\n.txt"] = {1, 2, std::string(64, 'c')};
  State whole;
  whole.Version = 1;
  whole.GeneratedAt = at("2026-03-01T10:20:30Z");
  const Case cases[] = {
      {"empty", State{}, R"({"version":0,"generated_at":"0001-01-01T00:00:00Z"})"},
      {"no fraction, no files", whole, R"({"version":1,"generated_at":"2026-03-01T10:20:30Z"})"},
      {"fraction, zone, sorted entries", full,
       R"({"version":7,"generated_at":"2026-03-01T10:20:30.5+02:00","files":{"b/x.dat":{"s":3,"m":1700000000123456789,"h":")" +
           std::string(64, 'a') + R"("},"données/é.txt":{"s":0,"m":-5,"h":")" + std::string(64, 'b') + R"("}}})"},
      {"escaped key", escaped,
       R"({"version":7,"generated_at":"2026-03-01T10:20:30.5+02:00","files":{"a \"q\"\n.txt":{"s":1,"m":2,"h":")" +
           std::string(64, 'c') + R"("},"b/x.dat":{"s":3,"m":1700000000123456789,"h":")" + std::string(64, 'a') +
           R"("},"données/é.txt":{"s":0,"m":-5,"h":")" + std::string(64, 'b') + R"("}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeState(c.state), c.want);

    TempDir dir;
    const std::string path = dir / "state.json";
    // saveState returns an error or nothing, so a false result means that the file was written.
    ASSERT_FALSE(saveState(path, c.state));
    EXPECT_EQ(readText(path), c.want);
    auto back = loadState(path);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->Version, c.state.Version);
    EXPECT_EQ(back->GeneratedAt, c.state.GeneratedAt);
    // The offset is compared on its own, so that +02:00 has to come back as it was and not merely
    // as the same instant in another zone.
    EXPECT_EQ(back->GeneratedAt.offsetSeconds, c.state.GeneratedAt.offsetSeconds);
    EXPECT_EQ(back->Files, c.state.Files);
  }
}

TEST(StateFile, EntriesInByteOrderOfTheirPaths) {
  // In byte order, past a shared beginning of 16 bytes too, a path before its own extension,
  // and a byte above 0x7f after every ASCII one.
  const std::vector<std::string> ordered = {
      "data/d000/f0000", "data/d000/f00002.bin", "data/d000/f00002.bin2", "data/d000/f00010.bin",
      "data/d000/g",     "data/z",               "data/\u00e9",          "\u00e9"};
  State s;
  s.Version = 1;
  s.GeneratedAt = at("2026-03-01T10:20:30Z");
  // Filling the map from last to first means that the expected order can only come from sorting,
  // not from the order of insertion.
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) s.Files[*it] = {1, 2, std::string(64, 'd')};
  std::string want = R"({"version":1,"generated_at":"2026-03-01T10:20:30Z","files":{)";
  for (std::size_t i = 0; i < ordered.size(); ++i)
    want += (i ? "," : "") + ("\"" + ordered[i] + "\"") + R"(:{"s":1,"m":2,"h":")" + std::string(64, 'd') + R"("})";
  want += "}}";
  EXPECT_EQ(encodeState(s), want);

  // Thousands of entries are formatted in slices: the text must not show where they meet.
  std::vector<std::string> all = ordered;
  // None of these names equals one in ordered: f00002 falls in d002 and f00010 in d003, because
  // the folder is i % 7. A name present twice would appear twice in the expected text but once in
  // the map.
  for (int i = 0; i < 9'000; ++i) all.push_back(fmt::format("data/d{:03}/f{:05}.bin", i % 7, i));
  // Sizes, times and digests differ along the list, so an entry paired with the wrong path shows
  // up. For i = 8 the entry is size 8, time 56 and 64 times 'c'. The digest letters stay within a
  // to f, which are hex digits. The first eight paths are already in the map and get new values
  // here.
  for (std::size_t i = 0; i < all.size(); ++i)
    s.Files[all[i]] = {static_cast<std::int64_t>(i), static_cast<std::int64_t>(i) * 7, std::string(64, 'a' + i % 6)};
  // std::string compares its characters as unsigned bytes, so this sort gives the same order as
  // the one expected of the map, with "é" after ASCII.
  std::sort(all.begin(), all.end());
  want = R"({"version":1,"generated_at":"2026-03-01T10:20:30Z","files":{)";
  for (std::size_t i = 0; i < all.size(); ++i) {
    const FileCacheEntry& e = s.Files.at(all[i]);
    // Doubled braces stand for single ones in a fmt pattern. The first placeholder takes the
    // comma, which is empty for the first entry.
    want += fmt::format(R"({}"{}":{{"s":{},"m":{},"h":"{}"}})", i ? "," : "", all[i], e.Size, e.ModTime, e.SHA256.hex());
  }
  want += "}}";
  EXPECT_EQ(encodeState(s), want);
}

// The map behind the state: entries put in any order read back in the order of their paths,
// the last one put of a path winning; a walk in that order finds each path at its position,
// any other lookup by its path; copies and moves keep their own paths.
TEST(FileCache, OrderLookupsAndCopies) {
  // The time is ten times the size, so each entry can be recognised by its number: the one for
  // "a", whose character code is 97, is {97, 970}.
  const auto e = [](std::int64_t n) { return FileCacheEntry{n, n * 10, std::string(64, 'a')}; };
  FileCache c;
  // Five puts for four paths: "b" comes twice, so the map must end with 4 entries.
  for (const char* p : {"b", "d", "a", "c", "b"}) c[p] = e(static_cast<std::int64_t>(p[0]));
  // The change goes through the reference that operator[] returns and must reach the stored entry:
  // below, "a" has size 1 but keeps its time of 970.
  c["a"].Size = 1;  // an entry put out of order, then changed before any read
  std::vector<std::string> order;
  for (const auto& [path, entry] : c) order.emplace_back(path);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(c.at("a"), (FileCacheEntry{1, 970, std::string(64, 'a')}));
  EXPECT_EQ(c.at("b"), e('b'));

  // The first argument is the position where the caller expects the path. In the order a, b, c, d,
  // "c" is at 2. A wrong position, such as 0 for "d", must still find the entry, and one past the
  // end, such as 9 for "e", must give nullptr.
  ASSERT_NE(c.lookup(2, "c"), nullptr);
  EXPECT_EQ(*c.lookup(2, "c"), e('c'));  // at its own position
  ASSERT_NE(c.lookup(0, "d"), nullptr);
  EXPECT_EQ(*c.lookup(0, "d"), e('d'));  // elsewhere
  EXPECT_EQ(c.lookup(9, "e"), nullptr);
  EXPECT_EQ(c.count("e"), 0u);
  EXPECT_THROW((void)c.at("e"), std::out_of_range);

  // The copy is taken before the move, and c is given new content after it. Erasing from copy then
  // has to leave moved with its 4 entries, which would fail if the two shared storage.
  FileCache copy = c;
  FileCache moved = std::move(c);
  c = FileCache{{"z", e(1)}};
  EXPECT_EQ(copy, moved);
  EXPECT_EQ(copy.erase("b"), 1u);
  EXPECT_EQ(copy.erase("b"), 0u);
  EXPECT_FALSE(copy == moved);
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_EQ(c.size(), 1u);
  EXPECT_EQ(c.begin()->first, "z");
  // The same entries put in another order make the same map.
  FileCache other;
  for (const char* p : {"d", "c", "b", "a"}) other[p] = moved.at(p);
  EXPECT_EQ(other, moved);
  // Put twice out of order without a read between: the last one wins.
  other.insert_or_assign("b", e(5));
  other.insert_or_assign("b", e(6));
  EXPECT_EQ(other.size(), 4u);
  EXPECT_EQ(other.at("b"), e(6));
}

// A state file whose entries are not in order (written by hand, or by another program) reads
// as the same state, its last entry of a path winning, and is written back in order.
TEST(StateFile, EntriesOutOfOrder) {
  const std::string h(64, 'e');
  const std::string text = R"({"version":2,"generated_at":"2026-03-01T10:20:30Z","files":{"b":{"s":1,"m":1,"h":")" + h +
                           R"("},"a":{"s":2,"m":2,"h":")" + h + R"("},"b":{"s":3,"m":3,"h":")" + h + R"("}}})";
  // The reader is called directly rather than through loadState, so it has to accept the unordered
  // text itself. The entries arrive as b, a, b: the first b, with size 1, gives way to the one
  // with size 3, and a comes first when written back.
  auto s = readWritingForm(text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Files, (FileCache{{"a", {2, 2, h}}, {"b", {3, 3, h}}}));
  EXPECT_EQ(encodeState(*s), R"({"version":2,"generated_at":"2026-03-01T10:20:30Z","files":{"a":{"s":2,"m":2,"h":")" +
                                 h + R"("},"b":{"s":3,"m":3,"h":")" + h + R"("}}})");
}

TEST(StateFile, LenientReading) {
  const std::string h(64, 'c');
  // version and files are compared only when ok is true, so the rows that must fail leave them at
  // 0. A row that expects a file must hold "a" with size 1, time 2 and digest h.
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    std::int64_t version = 0;
    std::size_t files = 0;
  };
  // Missing and null fields read as zero values, but a value of the wrong type refuses the whole
  // file: 1.0 is not taken for an integer, and 9223372036854775808 is one more than a signed
  // 64-bit integer can hold.
  const Case cases[] = {
      {"extra keys ignored", R"({"version":3,"comment":"x","files":{"a":{"s":1,"m":2,"h":")" + h + R"(","z":1}}})",
       true, 3, 1},
      {"keys matched ignoring case", R"({"Version":4,"FILES":{"a":{"S":1,"M":2,"H":")" + h + R"("}}})", true, 4, 1},
      {"exact key preferred", R"({"VERSION":9,"version":5})", true, 5, 0},
      {"null fields", R"({"version":null,"generated_at":null,"files":null})", true, 0, 0},
      {"files holding a string", R"({"version":1,"files":"abc"})", false},
      {"entry holding a number", R"({"files":{"a":12}})", false},
      {"version as text", R"({"version":"1"})", false},
      {"version with a fraction", R"({"version":1.0})", false},
      {"version beyond 64 bits", R"({"version":9223372036854775808})", false},
      {"size as text", R"({"files":{"a":{"s":"1"}}})", false},
      {"date not RFC 3339", R"({"generated_at":"hier"})", false},
      {"not an object", R"([1,2])", false},
      {"syntax error", R"({"version":1,)", false},
      {"trailing bytes", R"({"version":1} x)", false},
      {"empty file", "", false},
      // The writing form itself, with faults a fast reader could let through.
      {"writing form, repeated key: the later wins",
       R"({"version":2,"generated_at":"2026-01-01T00:00:00Z","files":{"a":{"s":9,"m":9,"h":"x"},"a":{"s":1,"m":2,"h":")" +
           h + R"("}}})",
       true, 2, 1},
      {"writing form, invalid UTF-8 in a key",
       "{\"version\":2,\"generated_at\":\"2026-01-01T00:00:00Z\",\"files\":{\"\xff\":{\"s\":1,\"m\":2,\"h\":\"x\"}}}",
       false},
      {"writing form, leading zero", R"({"version":02,"generated_at":"2026-01-01T00:00:00Z"})", false},
      {"writing form, fraction", R"({"version":2,"generated_at":"2026-01-01T00:00:00Z","files":{"a":{"s":1.5,"m":2,"h":"x"}}})",
       false},
      {"writing form, bad date", R"({"version":2,"generated_at":"2026-13-01T00:00:00Z"})", false},
      {"writing form, cut short", R"({"version":2,"generated_at":"2026-01-01T00:00:00Z","files":{"a":{"s":1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "state.json";
    writeText(path, c.json);
    auto s = loadState(path);
    if (!c.ok) {
      // Each refusal gives the same message, which names the file and tells the player to delete
      // it, so the cause of the damage does not show.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(),
                "état local illisible (" + path + ") : supprimer le fichier pour repartir de zéro");
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->Version, c.version);
    EXPECT_EQ(s->Files.size(), c.files);
    // In the repeated-key row this proves which entry was kept: the first had size 9 and the
    // second size 1.
    if (c.files) {
      EXPECT_EQ(s->Files.at("a"), (FileCacheEntry{1, 2, h}));
    }
  }
}

TEST(StateFile, MissingFolderAndLeftoverTemporary) {
  TempDir dir;
  const std::string path = dir / "state.json";

  // A file that does not exist is no error: it reads as an empty state with version 0, as on a
  // first start.
  auto none = loadState(path);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Version, 0);
  EXPECT_TRUE(none->GeneratedAt.isZero());
  EXPECT_TRUE(none->Files.empty());

  // A leftover of an interrupted save is neither read nor in the way of the next save.
  writeText(path + ".tmp", "{\"version\":99");
  none = loadState(path);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Version, 0);
  State s;
  s.Version = 2;
  ASSERT_FALSE(saveState(path, s));
  EXPECT_EQ(loadState(path)->Version, 2);
  // A save that succeeds leaves no temporary file, even when one was there before it began.
  EXPECT_FALSE(statPath(path + ".tmp").ok());

  // A folder in place of the state file is a read error of its own, not "unreadable".
  const std::string folder = dir / "folder.json";
  ASSERT_FALSE(makeDirs(folder));
  auto err = loadState(folder);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message().find("état local illisible"), std::string::npos) << err.error().message();
}

TEST(StateFile, FailedSaveKeepsThePreviousFile) {
  TempDir dir;
  const std::string path = dir / "state.json";
  State old;
  old.Version = 4;
  ASSERT_FALSE(saveState(path, old));
  const std::string before = readText(path);

  // The temporary name is taken by a folder that cannot be removed: the write fails before
  // any rename.
  ASSERT_FALSE(makeDirs(path + ".tmp/plein"));
  State next;
  next.Version = 5;
  // Here a value is the error that is wanted. The comparison that follows shows that version 4 is
  // still in place, byte for byte.
  EXPECT_TRUE(saveState(path, next).has_value());
  EXPECT_EQ(readText(path), before);
}

TEST(HashFile, StreamsWholeContent) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  std::string big;
  // The content runs at least 17 bytes past three full buffers, so the last read is a partial one.
  // The growing numbers make the buffers differ, so one that is skipped, repeated or swapped would
  // change the digest.
  for (int i = 0; big.size() < 3 * kHashBuffer + 17; ++i) big += std::to_string(i);
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"several buffers", big, sha256Hex(big)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "f";
    writeText(path, c.content);
    // The cases share one path and a count that is not reset between them, so only the difference
    // belongs to this call.
    const std::int64_t before = hashedBytes();
    auto h = hashFile(path);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->hex, c.want);
    EXPECT_EQ(h->bytes, static_cast<std::int64_t>(c.content.size()));
    EXPECT_EQ(hashedBytes() - before, h->bytes);
  }

  auto missing = hashFile(dir / "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(errNotExist));
}

// The members are public because the lambdas in NotGood change them through a VerifyLocal&, and a
// derived test class may not reach protected members through a reference to its base.
class VerifyLocal : public ::testing::Test {
 public:
  // Runs before each test, and again for each row of NotGood, so it must rebuild everything that a
  // test may have changed: the file, the manifest line and the cache entry.
  void SetUp() override {
    path = dir / "data/a.txt";
    writeText(path, "hello");
    f = {"data/a.txt", 5, sha256Hex("hello")};
    auto e = cacheEntryFor(path, f.SHA256);
    ASSERT_TRUE(e.ok());
    entry = *e;
    cache[f.Path] = entry;
  }
  void setMtime(std::int64_t ns) {
    using namespace std::chrono;
    // The time is given in nanoseconds since 1970, while file_clock may count from another epoch,
    // hence from_sys. The cast then cuts it to the clock's own tick, which is 100 ns on Windows,
    // so times used here should end in two zeros if they must read back exactly.
    const auto t = file_clock::from_sys(sys_time<nanoseconds>(nanoseconds(ns)));
    std::filesystem::last_write_time(path, time_point_cast<file_clock::duration>(t));
  }
  TempDir dir;
  std::string path;
  ManifestFile f;
  FileCacheEntry entry;
  FileCache cache;
};

TEST_F(VerifyLocal, CacheHitReadsNothing) {
  const std::int64_t before = hashedBytes();
  auto got = verifyLocal(f, path, cache);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, entry);
  // An unchanged count shows that the size and time of the entry were enough and that the 5 bytes
  // were not hashed.
  EXPECT_EQ(hashedBytes(), before);
}

TEST_F(VerifyLocal, NoCacheHashesOnceThenTrustsTheEntry) {
  const std::int64_t before = hashedBytes();
  auto got = verifyLocal(f, path, FileCache{});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, entry);
  EXPECT_EQ(hashedBytes() - before, 5);
  // The entry returned by the first check is fed to the second one, as a saved state would be. The
  // count then stays at 5, so the content was hashed only once.
  FileCache next{{f.Path, *got}};
  EXPECT_TRUE(verifyLocal(f, path, next).has_value());
  EXPECT_EQ(hashedBytes() - before, 5);
}

TEST_F(VerifyLocal, TouchedFileIsRehashedWithItsNewTime) {
  // The content stays "hello" and only the time moves, so the cached entry no longer matches. The
  // file is hashed again, found good, and the new time is returned so that the next check can use
  // it.
  setMtime(1'600'000'000'123'456'700);
  const std::int64_t before = hashedBytes();
  auto got = verifyLocal(f, path, cache);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ModTime, 1'600'000'000'123'456'700);
  EXPECT_EQ(got->SHA256, f.SHA256);
  EXPECT_EQ(hashedBytes() - before, 5);
}

TEST_F(VerifyLocal, NotGood) {
  struct Case {
    const char* name;
    std::function<void(VerifyLocal&)> change;
    bool reads;  // whether the check has to read the file
  };
  const Case cases[] = {
      {"same size, other content, new time",
       [](VerifyLocal& t) {
         writeText(t.path, "HELLO");
         // "HELLO" has the same 5 bytes of length, so only the time can give the change away. It
         // is moved by a full second, because a quick rewrite could fall on the same clock tick as
         // the first.
         t.setMtime(t.entry.ModTime + 1'000'000'000);
       },
       true},
      // The entry proves what the file holds, and it is not what is published.
      {"republished digest, cache matches size and time",
       [](VerifyLocal& t) { t.f.SHA256 = sha256Hex("other"); }, false},
      {"wrong size", [](VerifyLocal& t) { writeText(t.path, "hello!"); }, false},
      {"absent", [](VerifyLocal& t) { ASSERT_FALSE(removeFile(t.path)); }, false},
      {"folder in its place",
       [](VerifyLocal& t) {
         ASSERT_FALSE(removeFile(t.path));
         ASSERT_FALSE(makeDirs(t.path));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row damages the file or the manifest line, so the fixture is rebuilt first. For the
    // first row this repeats what the framework has just done, which does no harm.
    SetUp();
    c.change(*this);
    const std::int64_t before = hashedBytes();
    EXPECT_FALSE(verifyLocal(f, path, cache).has_value());
    EXPECT_EQ(hashedBytes() > before, c.reads);
    // Clears whatever the row left at the path, including a folder, which the next SetUp could not
    // write over as a file.
    std::filesystem::remove_all(dir / "data");
  }
}

TEST(CacheEntryFor, StatusOfTheFileAndTheGivenDigest) {
  TempDir dir;
  const std::string path = dir / "x";
  writeText(path, "12345678");
  auto st = statPath(path);
  ASSERT_TRUE(st.ok());
  // This is deliberately not the digest of "12345678": getting it back shows that the function
  // records what it is given, with the size and time from the disk, and does not hash the file
  // itself.
  const std::string given = sha256Hex("given");
  auto e = cacheEntryFor(path, given);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, (FileCacheEntry{8, st->mtimeNs, given}));
  EXPECT_EQ(e->SHA256.hex(), given);
  EXPECT_TRUE(cacheEntryFor(dir / "absent", given).error().is(errNotExist));
}

}  // namespace
}  // namespace brindel
