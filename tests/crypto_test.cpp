#include "base/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "common/pki.h"

namespace brindel {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

PublicKey keyFromHex(std::string_view h) {
  PublicKey k{};
  std::string raw = unhex(h);
  std::copy(raw.begin(), raw.end(), k.begin());
  return k;
}

// RFC 8032, section 7.1, test 1 (empty message) and test 2 (one byte).
constexpr std::string_view kRfcPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
constexpr std::string_view kRfcPub2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kRfcSig2 =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

constexpr std::string_view kRfcPubPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC KEY-----\n";

constexpr std::string_view kCert1 = R"(-----BEGIN CERTIFICATE-----
MIIBeDCCAR2gAwIBAgIUczyJPkbnIkXVmKLlTaE+fzVuJswwCgYIKoZIzj0EAwIw
ETEPMA0GA1UEAwwGVGVzdCAxMB4XDTI2MTIzMDA1MDUzNloXDTM2MTIyNzA1MDUz
NlowETEPMA0GA1UEAwwGVGVzdCAxMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE
VVzfaE8m3ZZgu2PCaTxVBWDJ4Ptv1KXqIjVBLtqrooB0F9ho+dkyiFZPrtYeWv4R
77uRY7vfg84333c+9nJpaqNTMFEwHQYDVR0OBBYEFBSrXWP6QVeDnJLFowqI4/QO
AWt/MB8GA1UdIwQYMBaAFBSrXWP6QVeDnJLFowqI4/QOAWt/MA8GA1UdEwEB/wQF
MAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhANpkyAlEfpKASzWAVoPbcM2Wginv2+g0
EZIzoug7+XvuAiEA8vgJZ0tu73zEf7ydCkhHHc8qTlwiaPY+oZZOWSNye6U=
-----END CERTIFICATE-----
)";
constexpr std::string_view kCert2 = R"(-----BEGIN CERTIFICATE-----
MIIBeDCCAR2gAwIBAgIUaiqmLZ427sZNYSdkVBxaEnBjdUAwCgYIKoZIzj0EAwIw
ETEPMA0GA1UEAwwGVGVzdCAyMB4XDTI2MTIzMDA1MDUzNloXDTM2MTIyNzA1MDUz
NlowETEPMA0GA1UEAwwGVGVzdCAyMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE
VVzfaE8m3ZZgu2PCaTxVBWDJ4Ptv1KXqIjVBLtqrooB0F9ho+dkyiFZPrtYeWv4R
77uRY7vfg84333c+9nJpaqNTMFEwHQYDVR0OBBYEFBSrXWP6QVeDnJLFowqI4/QO
AWt/MB8GA1UdIwQYMBaAFBSrXWP6QVeDnJLFowqI4/QOAWt/MA8GA1UdEwEB/wQF
MAMBAf8wCgYIKoZIzj0EAwIDSQAwRgIhAMFzcXyR8XZZFe7PjoUKgCK9RMnhxIvX
bRWazLLQss3/AiEAiNvLga5k4NjzSVwE1076c4zOLyhtWpR00k7qkBlUkJ8=
-----END CERTIFICATE-----
)";

TEST(Sha256, KnownDigestsAndStreaming) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string big(1'000'003, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  Sha256 h;
  for (std::size_t i = 0; i < big.size(); i += 4096) h.update(std::string_view(big).substr(i, 4096));
  EXPECT_EQ(h.hexDigest(), sha256Hex(big));

  // The digest ends with hexDigest; the object then starts a fresh one.
  h.update("abc");
  EXPECT_EQ(h.hexDigest(), sha256Hex("abc"));
  EXPECT_EQ(h.hexDigest(), sha256Hex(""));
}

TEST(IsHex, Forms) {
  struct Case {
    std::string_view s;
    bool hex;
  } cases[] = {{"00", true},  {"0123456789abcdefABCDEF", true}, {"", false},   {"abc", false},
               {"0g", false}, {"0 ", false},                     {"-1", false}, {"0x12", false}};
  for (const auto& c : cases) EXPECT_EQ(isHex(c.s), c.hex) << c.s;
}

TEST(VerifyEd25519, Rfc8032Vectors) {
  EXPECT_TRUE(verifyEd25519(keyFromHex(kRfcPub), "", unhex(kRfcSig)));
  EXPECT_TRUE(verifyEd25519(keyFromHex(kRfcPub2), unhex("72"), unhex(kRfcSig2)));

  EXPECT_FALSE(verifyEd25519(keyFromHex(kRfcPub), "x", unhex(kRfcSig)));       // other message
  EXPECT_FALSE(verifyEd25519(keyFromHex(kRfcPub2), "", unhex(kRfcSig)));       // other key
  EXPECT_FALSE(verifyEd25519(keyFromHex(kRfcPub), "", unhex(kRfcSig).substr(0, 63)));
  EXPECT_FALSE(verifyEd25519(keyFromHex(kRfcPub), "", unhex(kRfcSig) + '\0'));
  std::string flipped = unhex(kRfcSig);
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_FALSE(verifyEd25519(keyFromHex(kRfcPub), "", flipped));
}

TEST(VerifyEd25519, SignaturesOfThePublisher) {
  auto key = pki::makeSigningKey();
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->privatePem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  auto pub = parsePublicKey(key->publicPem);
  ASSERT_TRUE(pub) << pub.error().message();

  std::string doc = "{\"version\": 1}\n";
  auto sig = pki::sign(key->privatePem, doc);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(verifyEd25519(*pub, doc, *sig));
  EXPECT_FALSE(verifyEd25519(*pub, doc.substr(0, doc.size() - 1), *sig));

  auto other = pki::makeSigningKey();
  ASSERT_TRUE(other);
  EXPECT_NE(other->privatePem, key->privatePem);
  EXPECT_FALSE(verifyEd25519(*parsePublicKey(other->publicPem), doc, *sig));
}

TEST(Sign, RefusesWhatIsNotAnEd25519PrivateKey) {
  auto key = pki::makeSigningKey();
  ASSERT_TRUE(key);
  struct Case {
    std::string pem;
    std::string message;
  } cases[] = {
      {"", "clé privée illisible"},
      {key->publicPem, "clé privée illisible"},
      {key->privatePem.substr(0, key->privatePem.size() / 2), "clé privée illisible"},
  };
  for (const auto& c : cases) {
    auto sig = pki::sign(c.pem, "x");
    ASSERT_FALSE(sig) << c.pem;
    EXPECT_EQ(sig.error().message(), c.message);
  }
}

TEST(ParsePublicKey, GoodKeyAndItsThreeRefusals) {
  auto good = parsePublicKey(kRfcPubPem);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, keyFromHex(kRfcPub));
  // Text before the block is skipped, as PEM readers do.
  EXPECT_TRUE(parsePublicKey("clé de la classe\n" + std::string(kRfcPubPem)));

  const std::string block = "bloc PUBLIC KEY attendu";
  const std::string pkix = "structure PKIX illisible";
  const std::string type = "Ed25519 attendue";
  struct Case {
    std::string name, pem, message;
  } cases[] = {
      {"empty", "", block},
      {"no PEM", "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", block},
      {"other type first",
       "-----BEGIN RSA PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END RSA PUBLIC "
       "KEY-----\n" + std::string(kRfcPubPem),
       block},
      {"certificate", std::string(kCert1), block},
      {"not DER", "-----BEGIN PUBLIC KEY-----\naGVsbG8=\n-----END PUBLIC KEY-----\n", pkix},
      {"trailing byte",
       "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURoA\n-----END PUBLIC KEY-----\n",
       pkix},
      {"X25519", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEA22ACC8u0eY9wE0K06kchbd6V/X0ASTM+Vffk92YUMyk=\n-----END PUBLIC KEY-----\n",
       type},
      {"P-256",
       "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEVVzfaE8m3ZZgu2PCaTxVBWDJ4Ptv\n"
       "1KXqIjVBLtqrooB0F9ho+dkyiFZPrtYeWv4R77uRY7vfg84333c+9nJpag==\n-----END PUBLIC KEY-----\n",
       type},
  };
  for (const auto& c : cases) {
    auto r = parsePublicKey(c.pem);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "clé publique : " + c.message) << c.name;
  }
}

TEST(ParseRoots, EveryCertificateAndNothingElse) {
  auto one = parseRoots(kCert1);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->count, 1);
  EXPECT_EQ(one->pem, kCert1);

  std::string mixed = "préambule\n" + std::string(kCert1) + std::string(kRfcPubPem) + std::string(kCert2) + "fin\n";
  auto two = parseRoots(mixed);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->count, 2);
  EXPECT_EQ(two->pem, std::string(kCert1) + std::string(kCert2));

  // A damaged certificate before a good one costs only itself.
  std::string damaged = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n" + std::string(kCert2);
  auto last = parseRoots(damaged);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->count, 1);
  EXPECT_EQ(last->pem, kCert2);

  for (std::string_view none : {std::string_view(""), kRfcPubPem, std::string_view("pas de PEM ici"),
                                std::string_view("-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n")}) {
    auto r = parseRoots(none);
    ASSERT_FALSE(r) << none;
    EXPECT_EQ(r.error().message(), "AC embarquée illisible");
  }
}

}  // namespace
}  // namespace brindel
