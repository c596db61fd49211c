#pragma once
// The content step: fetch and verify the signed manifest, load the local state, refuse
// rollbacks, bring the client folder in line with the manifest, save the state.
#include "base/context.h"
#include "content/manifest.h"
#include "content/source.h"
#include "content/state.h"

namespace brindel {

// Runs on the pipeline thread; uses up to 4 verification and 16 download workers. dir is
// the client folder, stateFile the state file's path.
Result<Manifest> Update(const Source& src, const std::string& dir, const std::string& stateFile);

// Brings the client folder in line with a verified manifest: parallel verification, the
// archive when enough files are missing, then parallel downloads that stop at the first
// failure. Updates `cache` in place (also on failure); files the manifest does not list are
// never touched, only their cache entries dropped.
Status syncFiles(const Source& src, const std::string& dir, const Manifest& m, FileCache& cache);

// Fetches one client file into local + ".part", proves its size and digest, and moves it over
// local. The stop signal aborts a transfer in flight; the ".part" file never outlives a failure.
Status download(const Source& src, const StopSignal& stop, const std::string& path, std::int64_t size,
                const std::string& digest, const std::string& local);

}  // namespace brindel
