#pragma once
// Packs published files into one zip archive with libzip: deflate for what compresses, stored
// for formats that are already compressed, zip64 where sizes or offsets need it. Entry
// contents are streamed from the files when the archive is written, never held in memory.
#include <string>
#include <vector>

#include "base/error.h"

namespace brindel::publish {

struct PackEntry {
  std::string name;  // the entry's name: the manifest path, "/"-separated
  std::string file;  // where its content lies
};

// Writes zipPath (replaced if present); on failure no archive is left at zipPath.
Status packZip(const std::string& zipPath, const std::vector<PackEntry>& entries);

}  // namespace brindel::publish
