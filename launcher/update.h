#pragma once
// The content step: fetch and verify the signed manifest, load the local state, refuse
// rollbacks, bring the client folder in line with the manifest, save the state.
#include "launcher.h"
#include "state.h"

namespace brindel {

// Runs on the pipeline thread; uses up to 4 verification and 16 download workers.
Result<Manifest> Update(Launcher& l);

// Brings the client folder in line with a verified manifest: parallel verification, the
// archive when enough files are missing, then parallel downloads that stop at the first
// failure. Updates `cache` in place (also on failure); files the manifest does not list are
// never touched, only their cache entries dropped.
Status syncFiles(Launcher& l, const Manifest& m, FileCache& cache);

// Fetches one client file into local + ".part", proves its size and digest, and moves it over
// local. The stop signal aborts a transfer in flight; the ".part" file never outlives a failure.
Status download(Launcher& l, const StopSignal& stop, const std::string& path, std::int64_t size,
                const std::string& digest, const std::string& local);

}  // namespace brindel
