#include "content/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/strict_json.h"
#include "base/text.h"
#include "common/pki.h"
#include "support/signer.h"

namespace brindel {
namespace {

using Json = nlohmann::ordered_json;

const std::string kDigest(64, 'a');

using test::signer;

Json validManifest() {
  return Json::parse(R"({
    "version": 7,
    "generated_at": "2026-10-29T14:30:05.25+02:00",
    "client_exe": "Korvo.exe",
    "files": [
      {"path": "Korvo.exe", "size": 1024, "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"path": "data/Cartes/été.map", "size": 0, "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}
    ]})");
}

Result<Manifest> verifySigned(const std::string& body) {
  return verifyManifest(body, signer().sign(body), signer().pub);
}

Json entry(const std::string& path) { return Json{{"path", path}, {"size", 1}, {"sha256", kDigest}}; }

TEST(VerifyManifest, DecodesAValidManifest) {
  auto m = verifySigned(validManifest().dump(2) + "\n");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, 7);
  EXPECT_EQ(formatRFC3339(m->GeneratedAt, true), "2026-10-29T14:30:05.25+02:00");
  EXPECT_EQ(m->ClientExe, "Korvo.exe");
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[1].Path, "data/Cartes/été.map");
  EXPECT_EQ(m->Files[1].Size, 0);
  EXPECT_EQ(m->Files[1].SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(m->Files[0].Size, 1024);
}

TEST(VerifyManifest, SignatureRules) {
  const std::string body = validManifest().dump();
  const std::string sig = signer().sign(body);
  const std::string invalid = "signature du manifeste invalide : fichiers refusés";
  std::string flipped = body;
  flipped[body.find("7")] = '8';
  auto other = pki::makeSigningKey();
  ASSERT_TRUE(other);
  struct Case {
    std::string name, body, sig, message;
  } cases[] = {
      {"63 bytes", body, sig.substr(0, 63), "signature : 63 octets au lieu de 64"},
      {"empty signature", body, "", "signature : 0 octets au lieu de 64"},
      {"65 bytes", body, sig + "x", "signature : 65 octets au lieu de 64"},
      {"one byte changed", flipped, sig, invalid},
      {"final line break added", body + "\n", sig, invalid},
      {"signature damaged", body, std::string(sig).replace(0, 1, 1, static_cast<char>(sig[0] ^ 0x40)), invalid},
      {"other key", body, *pki::sign(other->privatePem, body), invalid},
  };
  for (const auto& c : cases) {
    auto m = verifyManifest(c.body, c.sig, signer().pub);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
  }
}

TEST(VerifyManifest, RulesInOrder) {
  const std::string incoherent = "manifeste incohérent (version, date ou liste de fichiers)";
  using Mutate = std::function<void(Json&)>;
  struct Case {
    std::string name;
    Mutate mutate;
    std::string message;  // empty: accepted
  } cases[] = {
      // Strict decoding.
      {"extra key at the top", [](Json& j) { j["comment"] = "x"; }, "manifeste illisible : champ inconnu \"comment\""},
      {"extra key in an entry", [](Json& j) { j["files"][1]["mode"] = 420; },
       "manifeste illisible : champ inconnu \"files[1].mode\""},
      {"version in other letter case",
       [](Json& j) {
         j.erase("version");
         j["VERSION"] = 7;
       },
       ""},
      {"version as a string", [](Json& j) { j["version"] = "7"; },
       "manifeste illisible : champ \"version\" : entier attendu"},
      {"size with a fraction", [](Json& j) { j["files"][0]["size"] = 1.5; },
       "manifeste illisible : champ \"files[0].size\" : entier attendu"},
      {"path as a number", [](Json& j) { j["files"][0]["path"] = 5; },
       "manifeste illisible : champ \"files[0].path\" : chaîne attendue"},
      {"date as a number", [](Json& j) { j["generated_at"] = 20261029; },
       "manifeste illisible : champ \"generated_at\" : date RFC 3339 attendue"},
      {"date without zone", [](Json& j) { j["generated_at"] = "2026-10-29T14:30:05"; },
       "manifeste illisible : champ \"generated_at\" : date RFC 3339 invalide \"2026-10-29T14:30:05\" : forme "
       "AAAA-MM-JJTHH:MM:SS[.fraction](Z|±HH:MM) attendue"},
      // Consistency.
      {"version 0", [](Json& j) { j["version"] = 0; }, incoherent},
      {"negative version", [](Json& j) { j["version"] = -3; }, incoherent},
      {"version null", [](Json& j) { j["version"] = nullptr; }, incoherent},
      {"date missing", [](Json& j) { j.erase("generated_at"); }, incoherent},
      {"zero date", [](Json& j) { j["generated_at"] = "0001-01-01T00:00:00Z"; }, incoherent},
      {"zero date in another zone", [](Json& j) { j["generated_at"] = "0001-01-01T01:00:00+01:00"; }, incoherent},
      {"no files", [](Json& j) { j["files"] = Json::array(); }, incoherent},
      {"files null", [](Json& j) { j["files"] = nullptr; }, incoherent},
      {"client_exe unsafe", [](Json& j) { j["client_exe"] = "../Korvo.exe"; },
       "manifeste : exécutable du client invalide"},
      {"client_exe missing", [](Json& j) { j.erase("client_exe"); }, "manifeste : exécutable du client invalide"},
      // Entries.
      {"unsafe path", [](Json& j) { j["files"][1]["path"] = "data\\x.map"; },
       "manifeste : chemin refusé \"data\\\\x.map\""},
      {"entry null has no path", [](Json& j) { j["files"].push_back(nullptr); }, "manifeste : chemin refusé \"\""},
      {"duplicate ignoring case",
       [](Json& j) {
         j["files"].push_back(entry("Data/A.txt"));
         j["files"].push_back(entry("data/a.TXT"));
       },
       "manifeste : chemin en double \"data/a.TXT\""},
      {"duplicate ignoring non-ASCII case", [](Json& j) { j["files"].push_back(entry("DATA/CARTES/ÉTÉ.MAP")); },
       "manifeste : chemin en double \"DATA/CARTES/ÉTÉ.MAP\""},
      {"size 2 GiB", [](Json& j) { j["files"][1]["size"] = 2'147'483'648LL; }, ""},
      {"size over 2 GiB", [](Json& j) { j["files"][1]["size"] = 2'147'483'649LL; },
       "manifeste : taille ou empreinte invalide pour \"data/Cartes/été.map\""},
      {"negative size", [](Json& j) { j["files"][1]["size"] = -1; },
       "manifeste : taille ou empreinte invalide pour \"data/Cartes/été.map\""},
      {"63-character digest", [](Json& j) { j["files"][1]["sha256"] = std::string(63, 'a'); },
       "manifeste : taille ou empreinte invalide pour \"data/Cartes/été.map\""},
      {"digest missing", [](Json& j) { j["files"][1].erase("sha256"); },
       "manifeste : taille ou empreinte invalide pour \"data/Cartes/été.map\""},
      {"digest with g", [](Json& j) { j["files"][1]["sha256"] = std::string(63, 'a') + "g"; },
       "manifeste : empreinte invalide pour \"data/Cartes/été.map\""},
      {"uppercase digest passes", [](Json& j) { j["files"][1]["sha256"] = std::string(64, 'F'); }, ""},
      // The client executable must be listed, letter case included.
      {"client_exe only in other case", [](Json& j) { j["client_exe"] = "korvo.exe"; },
       "manifeste : l'exécutable du client n'y figure pas"},
      // Order: the first failing rule is the one reported.
      {"version 0 and unsafe client_exe",
       [](Json& j) {
         j["version"] = 0;
         j["client_exe"] = "/x";
       },
       incoherent},
      {"unsafe path before a bad size",
       [](Json& j) {
         j["files"][0]["size"] = -1;
         j["files"][0]["path"] = "a/../b";
       },
       "manifeste : chemin refusé \"a/../b\""},
      {"earlier entry reported first",
       [](Json& j) {
         j["files"][0]["sha256"] = std::string(64, 'z');
         j["files"][1]["size"] = -1;
       },
       "manifeste : empreinte invalide pour \"Korvo.exe\""},
  };
  for (const auto& c : cases) {
    Json j = validManifest();
    c.mutate(j);
    auto m = verifySigned(j.dump());
    if (c.message.empty()) {
      EXPECT_TRUE(m) << c.name << " : " << m.error().message();
    } else {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().message(), c.message) << c.name;
    }
  }
}

TEST(VerifyManifest, SyntaxErrorsKeepTheReaderText) {
  std::string body = validManifest().dump();
  body.pop_back();  // the closing brace
  auto m = verifySigned(body);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message().rfind("manifeste illisible : syntaxe JSON invalide à l'octet ", 0), 0u)
      << m.error().message();
}

TEST(VerifyManifest, FileCountLimit) {
  Json j = validManifest();
  j["files"] = Json::array({entry("Korvo.exe")});
  for (int i = 1; i < 50'000; ++i) j["files"].push_back(entry("d" + std::to_string(i % 100) + "/f" + std::to_string(i)));
  auto full = verifySigned(j.dump());
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->Files.size(), 50'000u);
  EXPECT_EQ(full->Files.back().Path, "d99/f49999");

  // Paths are judged in slices: a fault near the end is found, an earlier one is reported first.
  Json late = j;
  late["files"][49'990]["path"] = "d1/CON.txt";
  auto refused = verifySigned(late.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "manifeste : chemin refusé " + quote("d1/CON.txt"));
  late["files"][30'000]["path"] = "d2/f2";
  refused = verifySigned(late.dump());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "manifeste : chemin en double " + quote("d2/f2"));

  j["files"].push_back(entry("one/more"));
  auto over = verifySigned(j.dump());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "manifeste incohérent (version, date ou liste de fichiers)");
}

TEST(SafePath, Rules) {
  const std::string p255 = std::string(251, 'a') + "/bcd";
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"Korvo.exe", true},
      {"a/b/c/d/e/f/g/h", true},
      {"a/b/c/d/e/f/g/h/i", false},
      {p255, true},
      {p255 + "e", false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a/b.", false},
      {"a./b", false},
      {"a ", false},
      {" a", true},
      {"a b/c d.txt", true},
      {"archive.tar.gz", true},
      {"a..b", true},
      {".hidden", true},
      {"données/été/Ωmega.dat", true},
      // Temporary names.
      {"x.part", false},
      {"X.PART", false},
      {".part", false},
      {"d/x.Part", false},
      {"x.part.txt", true},
      {"part", true},
      {"x.par", true},
      {"x.part/y", false},
      // Forbidden characters.
      {"a\\b", false},
      {"C:/x", false},
      {"a:b", false},
      {"a*", false},
      {"a?b", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"\xc3\x28", false},        // invalid UTF-8
      {"\xed\xa0\x80.txt", false},  // encoded surrogate
      // Device names.
      {"con.txt", false},
      {"Nul", false},
      {"aux.tar.gz", false},
      {"com1.log", false},
      {"LPT9", false},
      {"data/prn", false},
      {"COM0", true},
      {"LPT0", true},
      {"console.txt", true},
      {"com10", true},
      {"con_x", true},
      {"nul-x.txt", true},
      {"xcon", true},
      // Windows also treats these as devices.
      {"COM\u00b9", false},
      {"lpt\u00b2.txt", false},
      {"com\u00b3", false},
      {"COM\u2074", true},  // only ¹ ² ³ count
      {"con .txt", false},
      {"NUL  .log", false},
      {"CONIN$", false},
      {"conout$.txt", false},
      {"CONIN$x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safePath(c.path), c.safe) << quote(c.path);
}

TEST(CheckRollback, Rules) {
  auto at = [](std::string_view s) { return *parseRFC3339(s); };
  const std::string older = "version 4 plus ancienne que la version 5 déjà installée : refusée (retour arrière)";
  const std::string antedated = "manifeste antidaté pour la même version : refusé (retour arrière)";
  struct Case {
    std::string name;
    std::int64_t installed;
    Timestamp installedAt;
    std::int64_t version;
    std::string_view generated;
    std::string message;  // empty: accepted
  } cases[] = {
      {"older version", 5, at("2026-10-01T00:00:00Z"), 4, "2026-12-01T00:00:00Z", older},
      {"same version, one second earlier", 5, at("2026-10-01T00:00:00Z"), 5, "2026-09-30T23:59:59Z", antedated},
      {"same version, one nanosecond earlier", 5, at("2026-10-01T00:00:00Z"), 5, "2026-09-30T23:59:59.999999999Z",
       antedated},
      {"same version, same instant in another zone", 5, at("2026-10-01T00:00:00Z"), 5, "2026-10-01T02:00:00+02:00", ""},
      {"same version, later", 5, at("2026-10-01T00:00:00Z"), 5, "2026-10-01T00:00:01Z", ""},
      {"same version, zone makes it earlier", 5, at("2026-10-01T00:00:00Z"), 5, "2026-10-01T00:30:00+01:00",
       antedated},
      {"newer version dated before", 5, at("2026-10-01T00:00:00Z"), 6, "2020-01-01T00:00:00Z", ""},
      {"nothing installed", 0, Timestamp{}, 1, "2000-01-01T00:00:00Z", ""},
      {"same version, nothing dated", 3, Timestamp{}, 3, "2000-01-01T00:00:00Z", ""},
  };
  for (const auto& c : cases) {
    Manifest m;
    m.Version = c.version;
    m.GeneratedAt = at(c.generated);
    auto st = checkRollback(c.installed, c.installedAt, m);
    if (c.message.empty()) {
      EXPECT_FALSE(st) << c.name << " : " << st->message();
    } else {
      ASSERT_TRUE(st) << c.name;
      EXPECT_EQ(st->message(), c.message) << c.name;
    }
  }
}

// The strict decoder on its own, with a record that has every kind of field it reads.
struct Part {
  std::string name;
  std::int64_t count = 0;
};
struct Record {
  std::int64_t size = -1;
  std::string path = "défaut";
  Timestamp when;
  std::vector<Part> parts;
};

strictjson::Fields fieldsOf(Record& r, strictjson::Keys keys = strictjson::Keys::strict) {
  return {strictjson::field("size", r.size), strictjson::field("path", r.path), strictjson::field("when", r.when),
          strictjson::field(
              "parts", r.parts,
              [](Part& p) {
                return strictjson::Fields{strictjson::field("name", p.name), strictjson::field("count", p.count)};
              },
              keys)};
}

Result<Record> decodeRecord(std::string_view body, strictjson::Keys keys = strictjson::Keys::strict) {
  Record r;
  if (auto st = strictjson::decode(body, fieldsOf(r, keys), keys)) return *st;
  return r;
}

TEST(StrictJson, DecodesFieldsAndMatchesKeysLikeGo) {
  auto r = decodeRecord(R"({"size": 12, "path": "a/b", "when": "2026-10-29T12:00:00+01:00",
                            "parts": [{"name": "x", "count": -9223372036854775808}, null, {"count": 9223372036854775807}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size, 12);
  EXPECT_EQ(r->path, "a/b");
  EXPECT_EQ(r->when.offsetSeconds, 3600);
  ASSERT_EQ(r->parts.size(), 3u);
  EXPECT_EQ(r->parts[0].count, INT64_MIN);
  EXPECT_EQ(r->parts[1].name, "");  // null element: a zero record
  EXPECT_EQ(r->parts[2].count, INT64_MAX);

  // Other letter case, ASCII or not: ſ (long s) folds to S.
  auto folded = decodeRecord(R"({"SIZE": 1, "Path": "p", "PARTS": [{"NaMe": "n"}]})");
  ASSERT_TRUE(folded) << folded.error().message();
  EXPECT_EQ(folded->size, 1);
  EXPECT_EQ(folded->path, "p");
  EXPECT_EQ(folded->parts.at(0).name, "n");
  auto longS = decodeRecord("{\"\xc5\xbfize\": 3}");
  ASSERT_TRUE(longS) << longS.error().message();
  EXPECT_EQ(longS->size, 3);

  // null leaves a field as it was, also at the top level.
  auto nulls = decodeRecord(R"({"size": null, "path": null, "when": null, "parts": null})");
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(nulls->size, -1);
  EXPECT_EQ(nulls->path, "défaut");
  EXPECT_TRUE(nulls->when.isZero());
  EXPECT_TRUE(nulls->parts.empty());
  auto top = decodeRecord(" null ");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->path, "défaut");
}

TEST(StrictJson, Refusals) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"size": 1, "comment": "x"})", "champ inconnu \"comment\""},
      {R"({"parts": [{"name": "a"}, {"nom": "b"}]})", "champ inconnu \"parts[1].nom\""},
      {R"({"siz": 1})", "champ inconnu \"siz\""},
      {R"({"size": "1"})", "champ \"size\" : entier attendu"},
      {R"({"size": 1.0})", "champ \"size\" : entier attendu"},
      {R"({"size": 1e2})", "champ \"size\" : entier attendu"},
      {R"({"size": true})", "champ \"size\" : entier attendu"},
      {R"({"size": [1]})", "champ \"size\" : entier attendu"},
      {R"({"size": 9223372036854775808})", "champ \"size\" : entier hors des limites de 64 bits signés"},
      {R"({"size": 99999999999999999999})", "champ \"size\" : entier attendu"},
      {R"({"path": 5})", "champ \"path\" : chaîne attendue"},
      {R"({"path": {}})", "champ \"path\" : chaîne attendue"},
      {R"({"when": 0})", "champ \"when\" : date RFC 3339 attendue"},
      {R"({"when": "hier"})",
       "champ \"when\" : date RFC 3339 invalide \"hier\" : forme AAAA-MM-JJTHH:MM:SS[.fraction](Z|±HH:MM) attendue"},
      {R"({"parts": {}})", "champ \"parts\" : tableau attendu"},
      {R"({"parts": [3]})", "champ \"parts[0]\" : objet attendu"},
      {R"({"parts": [{"count": "x"}]})", "champ \"parts[0].count\" : entier attendu"},
      {R"([])", "objet JSON attendu"},
      {R"("x")", "objet JSON attendu"},
      // Repeats: the same key twice, or two spellings of one field.
      {R"({"size": 1, "size": 2})", "clé en double \"size\""},
      {R"({"parts": [{"name": "a", "name": "b"}]})", "clé en double \"name\""},
      {R"({"size": 1, "Size": 2})", "champ \"size\" en double"},
      // The first problem in document order is the one reported.
      {R"({"path": 1, "size": "x"})", "champ \"path\" : chaîne attendue"},
      // Syntax, with the byte offset.
      {"", "syntaxe JSON invalide à l'octet 1 : fin du document inattendue"},
      {R"({"size": 1)", "syntaxe JSON invalide à l'octet 11 : fin du document inattendue"},
      {R"({"size": 1} x)", "syntaxe JSON invalide à l'octet 13 : données après la valeur JSON"},
      {R"({"size": 1}{})", "syntaxe JSON invalide à l'octet 12 : données après la valeur JSON"},
      {R"({"size": 01})", "syntaxe JSON invalide à l'octet 11 : caractère inattendu"},
      {R"({"size": -})", "syntaxe JSON invalide à l'octet 11 : nombre invalide"},
      {R"({"path": "a)", "syntaxe JSON invalide à l'octet 12 : chaîne invalide"},
      {"{\"path\": \"\xff\"}", "syntaxe JSON invalide à l'octet 11 : chaîne invalide"},
      {R"({"size": tru})", "syntaxe JSON invalide à l'octet 13 : littéral invalide"},
      {R"({size: 1})", "syntaxe JSON invalide à l'octet 2 : littéral invalide"},
      {R"({"size": 1,})", "syntaxe JSON invalide à l'octet 12 : caractère inattendu"},
      {"{\"size\": 1 /* c */}", "syntaxe JSON invalide à l'octet 12 : littéral invalide"},  // no comments
      {R"({"size": 1e999})", "syntaxe JSON invalide à l'octet 14 : nombre hors limites"},
  };
  for (const auto& c : cases) {
    auto r = decodeRecord(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.message) << c.body;
  }
}

TEST(StrictJson, RepeatsInLargeObjects) {
  std::string body = "{";
  for (int i = 0; i < 40; ++i) body += fmt::format("\"k{}\": {}, ", i, i);
  body += "\"k20\": -1, \"k40\": 40}";
  auto strict = strictjson::parse(body);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().message(), "clé en double \"k20\"");

  auto lenient = strictjson::parse(body, strictjson::Keys::ignoreUnknown);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->size(), 41u);
  EXPECT_EQ((*lenient)["k20"], -1);  // the last one wins, in the first one's place
  EXPECT_EQ(lenient->begin().key(), "k0");
  EXPECT_EQ(std::next(lenient->begin(), 20).key(), "k20");
  EXPECT_EQ((*lenient)["k40"], 40);
}

TEST(StrictJson, LenientKeysForLocalFiles) {
  auto r = decodeRecord(R"({"size": 1, "comment": "x", "parts": [{"name": "a", "extra": 1}], "Size": 2})",
                        strictjson::Keys::ignoreUnknown);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size, 2);  // the last spelling wins
  EXPECT_EQ(r->parts.at(0).name, "a");
  // Types stay checked.
  auto bad = decodeRecord(R"({"size": "1", "comment": 0})", strictjson::Keys::ignoreUnknown);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "champ \"size\" : entier attendu");
}

}  // namespace
}  // namespace brindel
