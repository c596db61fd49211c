// The documents' field tables, walked by every writer and reader: a record with every field
// set, written as the publisher writes it (or as the state file is saved), comes back whole
// from the one-pass reader and from the general decoder; anything but that form is left to the
// general decoder; and known records are written in the bytes published and stored so far.
#include <gtest/gtest.h>

#include <string>

#include "base/fields.h"
#include "base/strict_json.h"
#include "content/archive.h"
#include "content/manifest.h"
#include "content/state.h"
#include "platform/platform.h"
#include "selfupdate/selfupdate.h"
#include "support/temp_dir.h"

namespace brindel {
namespace {

// Every field a value of its own, none of them the default (a field that one side drops then
// shows). Texts carry accents: the one-pass reader takes UTF-8 as it is.
template <typename T>
void fill(T& v, int& n) {
  ++n;
  if constexpr (fields::Document<T>) {
    fields::forEach<T>([&](const auto& f) { fill(v.*f.member, n); });
  } else if constexpr (fields::RecordList<T>) {
    fill(v.emplace_back(), n);
    fill(v.emplace_back(), n);
  } else if constexpr (std::is_same_v<T, FileCache>) {
    fill(v[fmt::format("données/f{}.bin", n)], n);
    fill(v[fmt::format("données/f{}.bin", n)], n);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    v = 1'000'000'007LL * n;
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = fmt::format("valeur {} été/ü", n);
  } else if constexpr (std::is_same_v<T, Digest>) {
    v = std::string(64, "0123456789abcdef"[n % 16]);
  } else {
    static_assert(std::is_same_v<T, Timestamp>, "a member type this test does not fill yet");
    v = *parseRFC3339(fmt::format("2026-05-06T07:08:{:02}.25+02:00", n % 60));
  }
}

template <typename R>
R filled() {
  R r;
  int n = 0;
  fill(r, n);
  fields::forEach<R>([&](const auto& f) {
    EXPECT_FALSE(fields::same(r.*f.member, R{}.*f.member)) << "champ " << f.key << " laissé à sa valeur par défaut";
  });
  return r;
}

template <typename R>
class SignedDocument : public ::testing::Test {};
using Signed = ::testing::Types<Manifest, ArchiveInfo, LauncherInfo>;
TYPED_TEST_SUITE(SignedDocument, Signed);

TYPED_TEST(SignedDocument, WhatThePublisherWritesIsReadBackWholeByBothReaders) {
  const TypeParam sample = filled<TypeParam>();
  const std::string body = strictjson::write(sample);
  SCOPED_TRACE(body);

  TypeParam fast;
  EXPECT_TRUE(strictjson::scanDocument(body, fast)) << "le lecteur en une passe ne lit pas ce qu'écrit le publieur";
  EXPECT_TRUE(fields::same(fast, sample));

  TypeParam general;
  EXPECT_FALSE(strictjson::decode(body, strictjson::bind(general)));
  EXPECT_TRUE(fields::same(general, sample));
}

TYPED_TEST(SignedDocument, AnythingElseIsLeftToTheGeneralDecoder) {
  const std::string body = strictjson::write(filled<TypeParam>());
  const std::string firstKey(std::get<0>(fields::of<TypeParam>()).key);
  const std::string firstLine = body.substr(2, body.find('\n', 2) - 1);  // `  "key": value,\n`
  for (const std::string& changed : {
           "{\"autre\":1," + body.substr(1),     // a key of no field
           "{\n" + firstLine + body.substr(2),  // a key twice
           "{\"" + firstKey + "\":null}",       // null
           body + "x",                           // something after the value
       }) {
    SCOPED_TRACE(changed);
    TypeParam r;
    EXPECT_FALSE(strictjson::scanDocument(changed, r));
  }
}

TEST(PublishedBytes, KnownRecordsKeepTheirBytes) {
  Manifest m;
  m.Version = 3;
  m.GeneratedAt = *parseRFC3339("2026-05-06T07:08:09.5+02:00");
  m.ClientExe = "Korvo.exe";
  m.Files = {{"Korvo.exe", 3, "9095bdb859308b62acf04036ffd4adfe366d7f737d276eb6c46ae434f3816c9b"},
             {"data/sous dossier/été ü.txt", 5, "4a1ad9e8bf096c681b3fb39785a5f42874fcefbfb74b1ec6bd15566ec0b72c45"}};
  EXPECT_EQ(strictjson::write(m),
            "{\n"
            "  \"version\": 3,\n"
            "  \"generated_at\": \"2026-05-06T07:08:09.5+02:00\",\n"
            "  \"client_exe\": \"Korvo.exe\",\n"
            "  \"files\": [\n"
            "    {\"path\":\"Korvo.exe\",\"size\":3,\"sha256\":"
            "\"9095bdb859308b62acf04036ffd4adfe366d7f737d276eb6c46ae434f3816c9b\"},\n"
            "    {\"path\":\"data/sous dossier/été ü.txt\",\"size\":5,\"sha256\":"
            "\"4a1ad9e8bf096c681b3fb39785a5f42874fcefbfb74b1ec6bd15566ec0b72c45\"}\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(strictjson::write(ArchiveInfo{3, "packs/client-3.zip", 264,
                                          "3bd296102e1fe02cddfb9d05926aa9a46aed8e7bcc173e4e08ebcade1478b880"}),
            "{\n"
            "  \"manifest_version\": 3,\n"
            "  \"path\": \"packs/client-3.zip\",\n"
            "  \"size\": 264,\n"
            "  \"sha256\": \"3bd296102e1fe02cddfb9d05926aa9a46aed8e7bcc173e4e08ebcade1478b880\"\n"
            "}\n");
  EXPECT_EQ(strictjson::write(LauncherInfo{"2026.11.1", "srv.test:443", "launcher/2026.11.1/Brindel.exe", 7,
                                           "58eaf5a78d580f5dbd49d31a5b733094169b31bfdf49055b74bcac2877d8f58c"}),
            "{\n"
            "  \"version\": \"2026.11.1\",\n"
            "  \"server\": \"srv.test:443\",\n"
            "  \"path\": \"launcher/2026.11.1/Brindel.exe\",\n"
            "  \"size\": 7,\n"
            "  \"sha256\": \"58eaf5a78d580f5dbd49d31a5b733094169b31bfdf49055b74bcac2877d8f58c\"\n"
            "}\n");
}

TEST(StateDocument, WhatIsSavedIsReadBackWholeByBothReaders) {
  test::TempDir tmp;
  const std::string path = tmp / "state.json";
  State without = filled<State>();
  without.Files.clear();
  for (const State& s : {filled<State>(), without}) {
    const std::string bytes = encodeState(s);
    SCOPED_TRACE(bytes);
    auto fast = readWritingForm(bytes);
    ASSERT_TRUE(fast) << "le lecteur de la forme écrite ne lit pas ce qu'écrit encodeState";
    EXPECT_TRUE(fields::same(*fast, s));
    // A leading space is no longer the writing form: the general reader alone reads this one.
    ASSERT_FALSE(writeFile(path, " " + bytes));
    auto general = loadState(path);
    ASSERT_TRUE(general) << general.error().message();
    EXPECT_TRUE(fields::same(*general, s));
  }
}

}  // namespace
}  // namespace brindel
