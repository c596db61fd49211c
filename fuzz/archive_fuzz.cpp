// Zip extraction on any archive, into a scratch client folder. The missing list names the
// archive's own entries that a manifest could hold, with the digest of their content (or a
// wrong size, for some): every file installed matches the digest it was given, the files
// not installed are handed back, nothing is written outside the client folder, and no
// partial file stays, except where the final rename met a folder (its documented case). Then
// the same holds for the extraction that follows the archive while it downloads.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "content/archive.h"
#include "content/archive_stream.h"
#include "content/manifest.h"
#include "content/state.h"
#include "platform/platform.h"
#include "support.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;

constexpr zip_int64_t kMaxEntries = 64;
constexpr zip_uint64_t kMaxEntryBytes = 8u << 20;

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The whole content of entry i, or none when libzip cannot read it to its end.
std::optional<std::string> content(zip_t* za, zip_uint64_t i) {
  std::unique_ptr<zip_file_t, ZipClose> f(zip_fopen_index(za, i, 0));
  if (!f) return std::nullopt;
  std::string out;
  char buf[65'536];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxEntryBytes) return std::nullopt;
  }
}

// What a manifest could ask of this archive: its entries under safe names, each name once
// ignoring case, the last entry of a name giving the digest; every third one with a size
// one byte too large, which must never be installed; and one file the archive lacks.
std::vector<ManifestFile> missingList(std::string_view bytes) {
  std::vector<ManifestFile> missing;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  std::unique_ptr<zip_t, ZipDiscard> za(src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr);
  if (src && !za) zip_source_free(src);
  zip_error_fini(&ze);
  if (za) {
    std::map<std::string, zip_uint64_t> last;
    const zip_int64_t count = std::min(zip_get_num_entries(za.get(), 0), kMaxEntries);
    for (zip_int64_t i = 0; i < count; ++i)
      if (const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0); name && safePath(name))
        last[name] = static_cast<zip_uint64_t>(i);
    // In the archive's order, so that a file may come before or after a folder of its name.
    std::map<zip_uint64_t, std::string> order;
    for (const auto& [name, i] : last) order.emplace(i, name);
    std::set<std::string> lower;
    for (const auto& [i, name] : order) {
      if (!lower.insert(toLowerUnicode(name)).second) continue;
      ManifestFile f{name, 0, sha256Hex("")};
      if (auto c = content(za.get(), i)) {
        f.Size = static_cast<std::int64_t>(c->size()) + (i % 3 == 2 ? 1 : 0);
        f.SHA256 = sha256Hex(*c);
      }
      missing.push_back(f);
    }
  }
  missing.push_back({"absent/fichier.txt", 3, sha256Hex("abc")});
  return missing;
}

std::string describe(const std::vector<ManifestFile>& files) {
  std::string out;
  for (const auto& f : files) out += quote(f.Path) + " ";
  return out;
}

// Each installed file matches its manifest entry, and below root stand only the client's
// folders, the archive, those files, and a ".part" where the final rename met a folder.
void checkTree(const std::string& root, const std::string& client, const std::string& archive,
               const std::vector<ManifestFile>& installed, const std::string& what, std::string_view input) {
  std::set<std::string> expected{archive};
  for (const auto& f : installed) {
    const std::string local = joinPath(client, fromSlashes(f.Path));
    auto h = hashFile(local);
    fuzz::check(h && h->bytes == f.Size && h->hex == f.SHA256,
                what + "fichier installé différent du manifeste : " + quote(f.Path), input);
    expected.insert(local);
  }
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string s = it->path().string();
    if (it->is_symlink()) fuzz::fail(what + "lien créé : " + s, input);
    if (it->is_directory()) {
      fuzz::check(s == client || s.starts_with(client + "/"), what + "dossier hors du client : " + s, input);
      continue;
    }
    if (expected.count(s)) continue;
    const std::string target = s.ends_with(".part") ? s.substr(0, s.size() - 5) : std::string();
    fuzz::check(!target.empty() && fs::is_directory(target), what + "fichier laissé : " + s, input);
  }
}

// The same archive followed as it downloads, in pieces whose sizes come from its own bytes.
void follow(std::string_view input, const std::vector<ManifestFile>& missing) {
  const std::string root = joinPath(fuzz::scratch(), "suivi");
  const std::string client = joinPath(root, "client");
  fuzz::removeTree(root);
  if (auto err = makeDirs(client)) fuzz::fail(err->message(), input);
  const std::string archive = archiveFile(client);
  auto out = File::open(archive, File::Mode::Truncate);
  if (!out) fuzz::fail(out.error().message(), input);
  std::vector<std::optional<FileInfo>> got;
  {
    ArchiveFollower follower(client, archive, missing);
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + static_cast<unsigned char>(input[at]) * 97);
      if (auto err = out->write(input.substr(at, n))) fuzz::fail(err->message(), input);
      at += n;
      follower.held(static_cast<std::int64_t>(at));
    }
    got = follower.finish();
  }
  fuzz::check(got.size() == missing.size(), "suivi : résultats perdus", input);
  std::vector<ManifestFile> installed;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i]) installed.push_back(missing[i]);
  checkTree(root, client, archive, installed, "suivi : ", input);
  fuzz::removeTree(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const std::string root = joinPath(fuzz::scratch(), "archive");
  const std::string client = joinPath(root, "client");
  fuzz::removeTree(root);
  if (auto err = makeDirs(client)) fuzz::fail(err->message(), input);
  const std::string archive = archiveFile(client);
  if (auto err = writeFile(archive, input)) fuzz::fail(err->message(), input);

  const std::vector<ManifestFile> missing = missingList(input);
  std::map<std::string, ManifestFile> installed;
  auto kept = extractFromArchive(client, archive, missing, [&](const ManifestFile& f, const FileCacheEntry& e) {
    fuzz::check(e.Size == f.Size && e.SHA256 == f.SHA256, "entrée de cache fausse pour " + quote(f.Path), input);
    fuzz::check(installed.emplace(f.Path, f).second, "installé deux fois : " + quote(f.Path), input);
  });
  if (kept) {
    fuzz::check(kept->size() + installed.size() == missing.size(), "entrées perdues : " + describe(*kept), input);
    for (const auto& f : *kept)
      fuzz::check(!installed.count(f.Path), "entrée installée et rendue : " + quote(f.Path), input);
  }

  // Nothing but the archive, the client folder and what was installed in it.
  for (const auto& entry : fs::directory_iterator(fuzz::scratch()))
    fuzz::check(entry.path() == root, "écrit hors du dossier de travail : " + entry.path().string(), input);
  std::vector<ManifestFile> files;
  for (const auto& [path, f] : installed) files.push_back(f);
  checkTree(root, client, archive, files, "", input);
  follow(input, missing);
  return 0;
}
