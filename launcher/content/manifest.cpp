#include "content/manifest.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <vector>

#include "base/bounds.h"
#include "base/slices.h"
#include "base/strict_json.h"
#include "base/text.h"

namespace brindel {
namespace {

// The lower-cased paths seen so far. They are kept in blocks that never move, so that the
// set holds views and a path costs no allocation of its own.
class LowerPaths {
 public:
  explicit LowerPaths(std::size_t count) { set_.reserve(count); }

  // False when p, lower-cased, was seen before.
  bool insert(std::string_view p) {
    if (isAscii(p)) {
      char* out = room(p.size());
      std::transform(p.begin(), p.end(), out, asciiLower);
      return keep(out, p.size());
    }
    const std::string lower = toLowerUnicode(p);
    char* out = room(lower.size());
    std::copy(lower.begin(), lower.end(), out);
    return keep(out, lower.size());
  }

 private:
  static constexpr std::size_t kBlock = 65'536;
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t used = 0, size = 0;
  };

  char* room(std::size_t n) {
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < n) {
      const std::size_t size = std::max(kBlock, n);
      blocks_.push_back({std::make_unique<char[]>(size), 0, size});
    }
    return blocks_.back().data.get() + blocks_.back().used;
  }
  bool keep(const char* s, std::size_t n) {
    if (!set_.emplace(s, n).second) return false;
    blocks_.back().used += n;
    return true;
  }

  std::vector<Block> blocks_;
  std::unordered_set<std::string_view> set_;
};

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::size_t characters(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return !continuation(c); }));
}

std::string_view lastCharacters(std::string_view s, std::size_t n) {
  std::size_t i = s.size();
  while (i > 0 && n > 0)
    if (!continuation(s[--i])) --n;
  return s.substr(i);
}

// Windows opens a device instead of a file for these names, in any folder and whatever
// follows the first dot; trailing spaces of the name are ignored, and the superscript
// digits ¹ ² ³ count as digits after COM and LPT.
bool reservedDevice(std::string_view component, bool isAscii) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Case mapping keeps the number of characters, and no name has more than CONOUT$.
  if ((isAscii ? base.size() : characters(base)) > 7) return false;
  std::string up;
  if (isAscii) std::transform(base.begin(), base.end(), std::back_inserter(up), asciiUpper);
  else up = toUpperUnicode(base);
  static constexpr std::array<std::string_view, 6> fixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(fixed.begin(), fixed.end(), up) != fixed.end()) return true;
  if (up.size() < 4 || (up.compare(0, 3, "COM") != 0 && up.compare(0, 3, "LPT") != 0)) return false;
  std::string_view digit = std::string_view(up).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
         digit == "\u00b3";
}

// Whether the component's lower-cased form ends with ".part". Characters map one by one and
// an ASCII byte is always a character of its own, so only the last five characters count.
bool temporaryName(std::string_view c, bool isAscii) {
  if (!isAscii) return toLowerUnicode(lastCharacters(c, 5)) == ".part";
  if (c.size() < 5) return false;
  char tail[5];
  std::transform(c.end() - 5, c.end(), tail, asciiLower);
  return std::string_view(tail, 5) == ".part";
}

bool safeComponent(std::string_view c, bool isAscii) {
  if (c.empty() || c.back() == '.' || c.back() == ' ') return false;  // also "." and ".."
  if (temporaryName(c, isAscii)) return false;
  for (char ch : c) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) return false;
    switch (ch) {
      case '<': case '>': case ':': case '"': case '\\': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return !reservedDevice(c, isAscii);
}

}  // namespace

bool safePath(std::string_view p) {
  if (p.empty() || p.size() > kMaxPathBytes || !validUtf8(p)) return false;
  if (p.front() == '/') return false;
  if (static_cast<std::size_t>(std::count(p.begin(), p.end(), '/')) + 1 > kMaxPathComponents) return false;
  for (std::size_t start = 0;;) {
    std::size_t end = p.find('/', start);
    std::string_view c = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!safeComponent(c, isAscii(c))) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<Manifest> verifyManifest(std::string_view body, std::string_view signature, const PublicKey& pub) {
  if (signature.size() != kSignatureSize)
    return errorf("signature : {} octets au lieu de {}", signature.size(), kSignatureSize);
  if (!verifyEd25519(pub, body, signature)) return Error("signature du manifeste invalide : fichiers refusés");

  // The manifest as the publisher writes it is read in one pass straight into m, without
  // building a document first (50,000 entries are 6 MB); anything else goes to the general
  // decoder, whose answer or error is the exact one. An entry takes more than 64 bytes.
  Manifest m;
  m.Files.reserve(std::min(body.size() / 64, kMaxManifestFiles + 1));
  if (!strictjson::scanDocument(body, m)) {
    m = Manifest{};
    if (auto st = strictjson::decode(body, strictjson::bind(m))) return errorf("manifeste illisible : {}", *st);
  }

  if (m.Version < 1 || m.GeneratedAt.isZero() || m.Files.empty() || m.Files.size() > kMaxManifestFiles)
    return Error("manifeste incohérent (version, date ou liste de fichiers)");
  if (!safePath(m.ClientExe)) return Error("manifeste : exécutable du client invalide");

  // The path rules are most of the cost and need nothing but the path: a few threads judge
  // every path first, then the loop reports the first fault in the manifest's order.
  const std::size_t n = m.Files.size();
  std::vector<char> safe(n);
  forEachSlice(n, sliceCount(n, kVerifyWorkers), [&](std::size_t, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) safe[i] = safePath(m.Files[i].Path);
  });

  LowerPaths seen(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ManifestFile& f = m.Files[i];
    if (!safe[i]) return errorf("manifeste : chemin refusé {}", quote(f.Path));
    if (!seen.insert(f.Path)) return errorf("manifeste : chemin en double {}", quote(f.Path));
    if (f.Size < 0 || f.Size > kMaxFileSize || f.SHA256.size() != 64)
      return errorf("manifeste : taille ou empreinte invalide pour {}", quote(f.Path));
    if (!isHex(f.SHA256)) return errorf("manifeste : empreinte invalide pour {}", quote(f.Path));
  }
  if (std::none_of(m.Files.begin(), m.Files.end(), [&](const ManifestFile& f) { return f.Path == m.ClientExe; }))
    return Error("manifeste : l'exécutable du client n'y figure pas");
  return m;
}

Status checkRollback(std::int64_t installedVersion, const Timestamp& installedAt, const Manifest& m) {
  if (m.Version < installedVersion)
    return errorf("version {} plus ancienne que la version {} déjà installée : refusée (retour arrière)", m.Version,
                  installedVersion);
  if (m.Version == installedVersion && !installedAt.isZero() && m.GeneratedAt < installedAt)
    return Error("manifeste antidaté pour la même version : refusé (retour arrière)");
  return {};
}

}  // namespace brindel
