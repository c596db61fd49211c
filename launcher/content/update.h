#pragma once
// The content step: fetch and verify the signed manifest, load the local state, refuse
// rollbacks, bring the client folder in line with the manifest, save the state.
#include "base/context.h"
#include "content/manifest.h"
#include "content/source.h"
#include "content/state.h"

namespace brindel {

// Runs on the pipeline thread; uses up to 4 verification and 16 download workers. dir is
// the client folder, stateFile the state file's path. A publication switching during the run is
// followed: the manifest comes through fetchSigned (signed_fetch.h), and a file other than the
// manifest says (errNotAsExpected) while the server now publishes a newer manifest restarts the
// synchronisation once, with that manifest. Any other failure is returned as it is.
Result<Manifest> Update(const Source& src, const std::string& dir, const std::string& stateFile);

// Brings the client folder in line with a verified manifest: parallel verification, the
// archive when enough files are missing, then parallel downloads that stop at the first
// failure. Updates `cache` in place (also on failure); files the manifest does not list are
// never touched, only their cache entries dropped. Folders are entered without following
// links: a link where the manifest expects a folder or a file is removed (never its target)
// and a real one takes its place. When the client ends complete, the local archive file is
// removed. *changed (if given) tells whether the cache was changed.
Status syncFiles(const Source& src, const std::string& dir, const Manifest& m, FileCache& cache,
                 bool* changed = nullptr);

// The client folder `dir`, entered from its parent without following a link; with create a
// link standing there is replaced by a real folder.
Result<Folder> openClient(const std::string& dir, bool create);

// Fetches the client file `path` into "<name>.part", created exclusively in its folder, proves
// its size and digest, and renames it over its name; returns the installed file's status.
// The stop signal aborts a transfer in flight; the ".part" file never outlives a failure.
Result<FileInfo> download(const Source& src, const StopSignal& stop, const Folder& client, const std::string& path,
                          std::int64_t size, const std::string& digest);

}  // namespace brindel
