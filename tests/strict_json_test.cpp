// The one-pass scanner must never accept what the general decoder refuses, nor read a value
// differently; and it must take the ordinary form, or the manifest would not be fast.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/strict_json.h"
#include "base/text.h"
#include "common/pki.h"
#include "content/manifest.h"
#include "support/signer.h"

namespace brindel {
namespace {

struct Item {
  std::int64_t n = 0;
  std::string s;
  bool operator==(const Item&) const = default;
};
struct Doc {
  std::int64_t n = 0;
  std::string s;
  std::vector<Item> a;
  bool operator==(const Doc&) const = default;
};

// The way manifest.cpp uses the scanner: exact keys, each once.
bool scan(std::string_view body, Doc& d) {
  strictjson::Scanner sc(body);
  std::string_view key, text;
  unsigned seen = 0;
  auto once = [&](unsigned& mask, unsigned bit) { return !(mask & bit) && (mask |= bit); };
  if (!sc.enterObject()) return false;
  while (sc.nextMember(key)) {
    if (key == "n") {
      if (!once(seen, 1) || !sc.readInteger(d.n)) return false;
    } else if (key == "s") {
      if (!once(seen, 2) || !sc.readString(text)) return false;
      d.s = text;
    } else if (key == "a") {
      if (!once(seen, 4) || !sc.enterArray()) return false;
      while (sc.nextElement()) {
        Item& it = d.a.emplace_back();
        unsigned inner = 0;
        if (!sc.enterObject()) return false;
        while (sc.nextMember(key)) {
          if (key == "n") {
            if (!once(inner, 1) || !sc.readInteger(it.n)) return false;
          } else if (key == "s") {
            if (!once(inner, 2) || !sc.readString(text)) return false;
            it.s = text;
          } else {
            return false;
          }
        }
        if (!sc.ok()) return false;
      }
      if (!sc.ok()) return false;
    } else {
      return false;
    }
  }
  return sc.finish();
}

Status decodeGeneral(std::string_view body, Doc& d) {
  return strictjson::decode(
      body, {strictjson::field("n", d.n), strictjson::field("s", d.s), strictjson::field("a", d.a, [](Item& it) {
               return strictjson::Fields{strictjson::field("n", it.n), strictjson::field("s", it.s)};
             })});
}

// Returns whether the scanner took the body; fails the test when it disagrees.
bool agree(const std::string& body) {
  Doc fast, general;
  const bool taken = scan(body, fast);
  const Status st = decodeGeneral(body, general);
  if (taken) {
    EXPECT_FALSE(st) << quote(body) << " : " << st->message();
    EXPECT_TRUE(fast == general) << quote(body);
  }
  return taken;
}

TEST(StrictScanner, TakesOnlyWhatTheDecoderReadsTheSameWay) {
  struct Case {
    std::string body;
    bool taken;
  } cases[] = {
      {R"({"n":1,"s":"x","a":[{"n":2,"s":"y"},{"s":"z","n":-3}]})", true},
      {" \r\n\t{ \"n\" : 7 ,\n  \"a\" : [ ] , \"s\":\"\" }\n\n", true},
      {R"({})", true},
      {R"({"n":-0})", true},
      {R"({"n":999999999999999999})", true},
      {R"({"n":-999999999999999999})", true},
      {R"({"n":9223372036854775807})", false},  // 19 digits: the general reader's limits
      {R"({"n":01})", false},
      {R"({"n":1.0})", false},
      {R"({"n":1e2})", false},
      {R"({"n":-})", false},
      {R"({"n":1x})", false},
      {R"({"n":null})", false},
      {R"({"n":"1"})", false},
      {"{\"s\":\"\xc3\xa9t\xc3\xa9\"}", true},
      {"{\"s\":\"\xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf\"}", true},
      {"{\"s\":\"\x7f\"}", true},
      {"{\"s\":\"\xc0\xaf\"}", false},          // overlong
      {"{\"s\":\"\xe0\x80\xaf\"}", false},      // overlong
      {"{\"s\":\"\xed\xa0\x80\"}", false},      // surrogate
      {"{\"s\":\"\xf4\x90\x80\x80\"}", false},  // above U+10FFFF
      {"{\"s\":\"\xe2\x82\"}", false},          // cut short
      {"{\"s\":\"\xff\"}", false},
      {"{\"s\":\"a\x01\"}", false},
      {R"({"s":"a\nb"})", false},  // escapes go to the general reader
      {R"({"s":"\u00e9"})", false},
      {"\xef\xbb\xbf{}", false},  // byte order mark
      {R"({"n":1} x)", false},
      {R"({"n":1}{})", false},
      {R"({"n":1,})", false},
      {R"({,"n":1})", false},
      {R"({"n" 1})", false},
      {R"({"a":[{"n":1},]})", false},
      {R"({"a":[{"n":1}{"n":2}]})", false},
      {R"({"a":[{"n":1})", false},
      {R"({"s":"abc)", false},
      {R"({"N":1})", false},  // other letter case: the general reader matches it
      {R"({"n":1,"n":2})", false},
      {R"({"x":1})", false},
      {"", false},
      {"  ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agree(c.body), c.taken) << quote(c.body);
}

// Strings of every length around the 8-byte steps, with the byte that stops a step at each place.
TEST(StrictScanner, StringsAcrossEightByteSteps) {
  for (std::size_t len = 0; len <= 24; ++len) {
    for (std::size_t at = 0; at <= len; ++at) {
      std::string plain(len, 'a');
      EXPECT_TRUE(agree(R"({"s":")" + plain + R"("})")) << len;
      if (at == len) continue;
      std::string accented = plain;
      accented.replace(at, 1, "\xc3\xa9");
      EXPECT_TRUE(agree(R"({"s":")" + accented + R"("})")) << len << " " << at;
      for (std::string bad : {"\\", "\x1f", "\"", "\x80", "\xc3"}) {
        std::string s = plain;
        s.replace(at, 1, bad);
        EXPECT_FALSE(agree(R"({"s":")" + s + R"("})")) << len << " " << at << " " << quote(bad);
      }
    }
  }
}

// Random damage to an ordinary document: whatever the scanner still takes, the decoder reads the same.
TEST(StrictScanner, DamagedDocuments) {
  const std::string base =
      "{\"n\": 12, \"s\": \"donn\xc3\xa9" "es/\xc3\x89t\xc3\xa9.map\", \"a\": [{\"n\": -4, \"s\": \"abcdefghijklmnop\"}, "
      "{\"s\": \"\", \"n\": 0}]}\n";
  ASSERT_TRUE(agree(base));
  const std::string bytes = "{}[]\":,\\ \n0123456789-+.eEnul\x01\x7f\x80\xbf\xc3\xe0\xed\xf0\xf4\xff";
  std::mt19937 rng(20261029);
  int taken = 0;
  for (int i = 0; i < 20'000; ++i) {
    std::string body = base;
    for (int k = 0, edits = 1 + static_cast<int>(rng() % 3); k < edits; ++k) {
      const std::size_t at = rng() % body.size();
      const char b = bytes[rng() % bytes.size()];
      switch (rng() % 3) {
        case 0: body[at] = b; break;
        case 1: body.insert(at, 1, b); break;
        default: body.erase(at, 1); break;
      }
    }
    taken += agree(body);
  }
  EXPECT_GT(taken, 0);  // some damage (white space, digits) leaves a valid document
}

// A manifest in another valid form (escapes, a key in other letter case) is the same manifest.
TEST(StrictScanner, ManifestFormsGiveOneManifest) {
  const auto& key = test::signer();
  const std::string digest(64, 'b');
  const std::string usual = "{\"version\":3,\"generated_at\":\"2026-10-29T14:30:05+02:00\",\"client_exe\":\"K.exe\","
                            "\"files\":[{\"path\":\"K.exe\",\"size\":5,\"sha256\":\"" + digest + "\"},"
                            "{\"path\":\"donn\xc3\xa9" "es/a.txt\",\"size\":0,\"sha256\":\"" + digest + "\"}]}";
  const std::string other = "{\"Version\":3,\"generated_at\":\"2026-10-29T14:30:05+02:00\",\"client_exe\":\"K.exe\","
                            "\"files\":[{\"path\":\"K.exe\",\"size\":5,\"sha256\":\"" + digest + "\"},"
                            "{\"path\":\"donn\\u00e9es/a.txt\",\"size\":0,\"sha256\":\"" + digest + "\"}]}";
  auto a = verifyManifest(usual, key.sign(usual), key.pub);
  auto b = verifyManifest(other, key.sign(other), key.pub);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->Version, b->Version);
  EXPECT_EQ(a->GeneratedAt, b->GeneratedAt);
  EXPECT_EQ(a->GeneratedAt.offsetSeconds, b->GeneratedAt.offsetSeconds);
  EXPECT_EQ(a->ClientExe, b->ClientExe);
  ASSERT_EQ(a->Files.size(), 2u);
  ASSERT_EQ(b->Files.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(a->Files[i].Path, b->Files[i].Path);
    EXPECT_EQ(a->Files[i].Size, b->Files[i].Size);
    EXPECT_EQ(a->Files[i].SHA256, b->Files[i].SHA256);
  }
  EXPECT_EQ(a->Files[1].Path, "donn\xc3\xa9" "es/a.txt");
}

}  // namespace
}  // namespace brindel
