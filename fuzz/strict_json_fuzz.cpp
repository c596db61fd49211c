// The manifest's one-pass reader against the general strict decoder. Whatever body the
// publisher signs, verifyManifest must answer exactly as if the general decoder alone had
// read it: the same manifest, the same rule refusal, or the decoder's own error text.
#include <string>

#include "base/strict_json.h"
#include "content/manifest.h"
#include "support.h"

namespace {

using namespace brindel;

// The manifest's field table, as the general decoder reads it.
Status decodeGeneral(std::string_view body, Manifest& m) { return strictjson::decode(body, strictjson::bind(m)); }

// The one-pass reader stops at a byte order mark and the general reader skips it, so a
// marked body reaches the rules through the general decoder only, with the same values.
const std::string kMark = "\xef\xbb\xbf";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Manifest m;
  if (decodeGeneral(kMark + R"({"version":2})", m) || m.Version != 2)
    fuzz::fail("le lecteur JSON ne saute plus la marque d'ordre des octets : la comparaison ne tient plus", {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::bytes(data, size);
  const auto answer = verifyManifest(body, fuzz::sign(body), fuzz::testKey());

  Manifest general;
  if (auto st = decodeGeneral(body, general)) {
    fuzz::check(!answer && answer.error().message() == "manifeste illisible : " + st->message(),
                "le lecteur en une passe accepte ce que le décodeur refuse (" + st->message() + ")", body);
    return 0;
  }
  if (answer) {
    fuzz::check(fields::same(*answer, general), "le lecteur en une passe lit d'autres valeurs que le décodeur", body);
    return 0;
  }
  const std::string marked = kMark + std::string(body);
  const auto reference = verifyManifest(marked, fuzz::sign(marked), fuzz::testKey());
  fuzz::check(!reference && reference.error().message() == answer.error().message(),
              "refus différent selon le lecteur : « " + answer.error().message() + " » contre « " +
                  (reference ? std::string("accepté") : reference.error().message()) + " »",
              body);
  return 0;
}
