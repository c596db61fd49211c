#include "content/manifest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <iterator>
#include <memory>
#include <vector>

#include "base/bounds.h"
#include "base/slices.h"
#include "base/strict_json.h"
#include "base/text.h"

namespace brindel {
namespace {

// A path compared as the duplicate rule compares paths: lower-cased (Unicode simple
// lower-casing), into `buf` when ASCII, else as a text of its own.
std::string_view lowered(std::string_view p, char (&buf)[kMaxPathBytes + 1], std::string& other) {
  if (p.size() <= kMaxPathBytes && isAscii(p)) {
    std::transform(p.begin(), p.end(), buf, asciiLower);
    return {buf, p.size()};
  }
  other = toLowerUnicode(p);
  return other;
}

// Finds lower-cased paths seen before: an open-addressing table of entry indices keyed by the
// hash of each lower-cased path, sized for the entries, so that the check costs no allocation
// per entry; paths are compared only when their hashes are equal.
class SeenPaths {
 public:
  SeenPaths(const std::vector<ManifestFile>& files, const std::vector<std::uint64_t>& hashes)
      : files_(files), hashes_(hashes), slots_(std::bit_ceil(std::max<std::size_t>(2 * files.size(), 16)), 0) {}

  // False when entry i's path, lower-cased, is one of an entry inserted before.
  bool insert(std::size_t i) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hashes_[i] & mask;; at = (at + 1) & mask) {
      const std::uint32_t held = slots_[at];
      if (held == 0) {
        slots_[at] = static_cast<std::uint32_t>(i + 1);
        return true;
      }
      if (hashes_[held - 1] == hashes_[i] && same(held - 1, i)) return false;
    }
  }

 private:
  bool same(std::size_t a, std::size_t b) const {
    char bufA[kMaxPathBytes + 1], bufB[kMaxPathBytes + 1];
    std::string otherA, otherB;
    return lowered(files_[a].Path, bufA, otherA) == lowered(files_[b].Path, bufB, otherB);
  }

  const std::vector<ManifestFile>& files_;
  const std::vector<std::uint64_t>& hashes_;
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 for a free slot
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

namespace {

// Steps 4 to 7 of the verification: the rules on a decoded manifest.
Result<Manifest> checkRules(Manifest m) {
  if (m.Version < 1 || m.GeneratedAt.isZero() || m.Files.empty() || m.Files.size() > kMaxManifestFiles)
    return Error("manifeste incohérent (version, date ou liste de fichiers)");
  if (!safePath(m.ClientExe)) return Error("manifeste : exécutable du client invalide");

  // The rules on each entry alone are most of the cost: a few threads judge every entry first
  // (and hash its lower-cased path for the duplicate rule), then the loop reports the first
  // fault in the manifest's order, each entry's rules in their order.
  enum : std::uint8_t { kUnsafe = 1, kBadSize = 2, kNotHex = 4 };
  const std::size_t n = m.Files.size();
  std::vector<std::uint8_t> faults(n);
  std::vector<std::uint64_t> hashes(n);
  forEachSlice(n, sliceCount(n, kVerifyWorkers), [&](std::size_t, std::size_t from, std::size_t to) {
    char buf[kMaxPathBytes + 1];
    std::string other;
    for (std::size_t i = from; i < to; ++i) {
      const ManifestFile& f = m.Files[i];
      std::uint8_t fault = 0;
      if (!safePath(f.Path)) fault |= kUnsafe;
      if (f.Size < 0 || f.Size > kMaxFileSize || f.SHA256.size() != 64) fault |= kBadSize;
      else if (!isHex(f.SHA256)) fault |= kNotHex;
      faults[i] = fault;
      // An unsafe path (perhaps not UTF-8) stops the check before it would be compared.
      if (!(fault & kUnsafe)) hashes[i] = std::hash<std::string_view>{}(lowered(f.Path, buf, other));
    }
  });

  SeenPaths seen(m.Files, hashes);
  for (std::size_t i = 0; i < n; ++i) {
    const ManifestFile& f = m.Files[i];
    if (faults[i] & kUnsafe) return errorf("manifeste : chemin refusé {}", quote(f.Path));
    if (!seen.insert(i)) return errorf("manifeste : chemin en double {}", quote(f.Path));
    if (faults[i] & kBadSize) return errorf("manifeste : taille ou empreinte invalide pour {}", quote(f.Path));
    if (faults[i] & kNotHex) return errorf("manifeste : empreinte invalide pour {}", quote(f.Path));
  }
  if (std::none_of(m.Files.begin(), m.Files.end(), [&](const ManifestFile& f) { return f.Path == m.ClientExe; }))
    return Error("manifeste : l'exécutable du client n'y figure pas");
  return m;
}

}  // namespace

Result<Manifest> verifyManifest(std::string_view body, std::string_view signature, const PublicKey& pub) {
  if (signature.size() != kSignatureSize) {
    Error e = errorf("signature : {} octets au lieu de {}", signature.size(), kSignatureSize);
    e.inherit(errBadSignature);
    return e;
  }
  // The signature's check, one pass of SHA-512 over the body, runs beside the one-pass reading
  // of the body and its rules, and no answer is given before it holds. Of bytes not proven
  // yet, only the one-pass reader sees any, and only when they hold no more objects than a
  // manifest of the most entries: it keeps entries and their texts and nothing else, so it
  // costs no more than the largest manifest would. The general decoder waits for the signature.
  auto signedBody = std::async(std::launch::async, [&] {
    return checkSignature(pub, body, signature, "signature du manifeste invalide : fichiers refusés");
  });
  std::optional<Result<Manifest>> early;
  if (static_cast<std::size_t>(std::count(body.begin(), body.end(), '{')) <= kMaxManifestFiles + 1) {
    // An entry takes more than 64 bytes.
    Manifest m;
    m.Files.reserve(std::min(body.size() / 64, kMaxManifestFiles + 1));
    if (strictjson::scanDocument(body, m)) early = checkRules(std::move(m));
  }
  if (auto refused = signedBody.get()) return *refused;
  if (early) return std::move(*early);

  // Anything but the publisher's forms: the general decoder, whose answer or error is the exact one.
  Manifest m;
  if (auto st = strictjson::decode(body, strictjson::bind(m))) return errorf("manifeste illisible : {}", *st);
  return checkRules(std::move(m));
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
