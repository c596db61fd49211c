#pragma once
// The signed zip archive of the whole client, for fresh or badly damaged installations:
// its description (archive.json + archive.sig), the resumable download into one fixed local
// file beside the client folder, and the extraction of the missing files, each proven against
// the manifest before it takes its place. Every failure is soft for the caller (per-file
// downloads follow). Runs on the synchronisation thread while no download worker runs.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fields.h"
#include "content/manifest.h"
#include "content/source.h"
#include "content/state.h"

struct zip;  // libzip's archive handle

namespace brindel {

// "pas d'archive proposée": the server publishes no archive.json.
extern const Error errNoArchive;

struct ArchiveInfo {
  std::int64_t ManifestVersion = 0;
  std::string Path;  // relative to baseURL, "packs/....zip"
  std::int64_t Size = 0;
  std::string SHA256;
};

// archive.json's fields in writing order (base/fields.h), for its decoder and the publisher.
template <>
struct fields::Of<ArchiveInfo> {
  static constexpr auto table = fields::table(
      fields::field("manifest_version", &ArchiveInfo::ManifestVersion), fields::field("path", &ArchiveInfo::Path),
      fields::field("size", &ArchiveInfo::Size), fields::field("sha256", &ArchiveInfo::SHA256));
};

// Fetches and proves the description against the verified manifest.
Result<ArchiveInfo> archiveInfo(const Source& src, const Manifest& m);
Result<ArchiveInfo> verifyArchiveInfo(std::string_view doc, std::string_view sig, const PublicKey& pub,
                                      const Manifest& m);

inline constexpr std::string_view kArchiveName = "client-archive.zip.part";

// Beside the archive file, its record: the digest and size of the archive it belongs to
// (archiveRecord), created exclusively before the first byte of a new download.
inline constexpr std::string_view kArchiveRecordSuffix = ".sha256";

// Beside the archive file, the name it is set aside under while it is being removed.
inline constexpr std::string_view kArchiveAsideSuffix = ".suppr";

// The local archive file: "client-archive.zip.part" in the folder that holds the client folder.
std::string archiveFile(const std::string& clientDir);
// The record's content for a described archive.
std::string archiveRecord(const ArchiveInfo& info);
// Removes the local archive file (partial or whole) and its record, if any; a link there goes,
// not its target. Giving back the blocks of gigabytes can take a second on a file system that
// trims them as they are freed (ext4 mounted with discard), so the file is renamed aside at
// once, and removed under that name on a thread of its own while the launcher goes on: its
// name is free when this returns. The process's end waits for that removal; a file set aside
// by a process that ended first goes with the next call.
void removeArchiveFile(const std::string& clientDir);
// Waits until the removal started by removeArchiveFile, if any, is over.
void finishArchiveRemoval();

// Downloads (or resumes) the archive into `part`; onBytes gets the bytes held so far (on
// another thread than the caller's while the body arrives, never two calls at once). Returns
// the path of the complete archive, proven by size and digest (taken from the bytes as they are
// written, a resumed file's own bytes read first). Only a partial file whose
// record matches `info` is resumed; any other is removed with its record and the download
// starts over. A partial file stays for the next run, except when the server sends more than
// described or the result fails its check. A link at `part` is removed, never followed.
Result<std::string> downloadArchive(const Source& src, const std::string& part, const ArchiveInfo& info,
                                    const std::function<void(std::int64_t held)>& onBytes);

using InstalledFn = std::function<void(const ManifestFile&, const FileCacheEntry&)>;

// Installs every entry of `missing` that the archive holds under the same name and that
// matches the manifest, on up to kExtractWorkers threads with an archive handle each (folders
// entered without following links); returns the entries it did not install, in the order of
// missing. onInstalled is called once per installed entry, on the calling thread, in the order
// of missing, as soon as that entry and all before it are done.
Result<std::vector<ManifestFile>> extractFromArchive(const std::string& clientDir, const std::string& archive,
                                                     const std::vector<ManifestFile>& missing,
                                                     const InstalledFn& onInstalled);

struct ArchiveEntry {
  zip* archive = nullptr;
  std::uint64_t index = 0;
};

// Extracts one entry to local + ".part", proves size and digest, and renames it over local.
Status extractOne(const ArchiveEntry& entry, std::int64_t size, const std::string& digest, const std::string& local);

}  // namespace brindel
