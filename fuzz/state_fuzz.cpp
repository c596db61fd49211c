// The state file reader on any bytes: it never crashes; the fast reader of the writing form
// and the general lenient decoder read a file the same way; and what it reads, saved and
// read again, is the same state in the same bytes.
#include <string>

#include "content/state.h"
#include "platform/platform.h"
#include "support.h"

namespace {

using namespace brindel;

Result<State> load(const std::string& path, std::string_view bytes, std::string_view input) {
  if (auto err = writeFile(path, bytes)) fuzz::fail("écriture du fichier d'état de test : " + err->message(), input);
  return loadState(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  static const std::string path = joinPath(fuzz::scratch(), "state.json");

  auto read = load(path, input, input);
  // A leading space is no longer the writing form: only the general decoder reads this one.
  auto general = load(path, " " + std::string(input), input);
  fuzz::check(read.ok() == general.ok(), "le lecteur rapide accepte ce que le décodeur refuse", input);
  if (!read) {
    fuzz::check(read.error().message() == general.error().message(), "deux textes d'erreur pour un état", input);
    return 0;
  }
  fuzz::check(fields::same(*read, *general), "le lecteur rapide lit un autre état que le décodeur", input);

  if (auto err = saveState(path, *read)) fuzz::fail("enregistrement de l'état : " + err->message(), input);
  auto again = loadState(path);
  fuzz::check(again && fields::same(*again, *read), "l'état enregistré se relit autrement", input);
  fuzz::check(encodeState(*again) == encodeState(*read), "l'état relu s'écrit autrement", input);
  return 0;
}
