#pragma once
// One publication into an output folder, complete or absent for every reader at every instant.
//
// The output folder (--out, the web server's root) is a link to one complete generation kept
// beside it, in "<out>.publications/NNNNNN". A publication
//   1. takes the lock "<out>.publications/verrou": one publication at a time per output folder,
//      the next one waiting a bounded time; the system releases it when its holder ends, however
//      it ends, so a killed publisher never blocks the next one;
//   2. builds the new generation in a folder of its own, folder(), which starts as a copy of the
//      current generation made of hard links, so that a publication costs what it changes;
//   3. commit(): switches the link to it in one step (a new link renamed over the old one, or on
//      Windows a junction whose target is replaced). Every request resolves the link anew, so a
//      reader sees the old generation or the new one, never a mix of both.
// The first publication over a real folder moves that folder among the generations in the same
// step as the link takes its place (Linux: renameat2 RENAME_EXCHANGE). Where the system cannot
// exchange two names, the folder is moved first and the link follows: for that instant the site
// is absent (readers get 404), and a publisher killed in between leaves it absent until the next
// publication, which finds the generations and starts from the newest.
// Old generations are removed by a later publication, kGenerationGrace after they stopped being
// served; what killed publishers left (unfinished folders, links) goes at once.
//
// Files of the current generation are shared with the new one: a file is changed by writing a
// new name and renaming it over the old (writeAtomic, copyHashing then renameReplace), never in
// place. Not thread-safe: one Publication per process at a time.
#include <chrono>
#include <optional>
#include <string>

#include "base/bounds.h"
#include "base/error.h"
#include "platform/platform.h"

namespace brindel::publish {

class Publication {
 public:
  // Locks out (waiting up to lockWait for another publication, then an error naming the folder)
  // and prepares the new generation from the one served now.
  static Result<Publication> begin(const std::string& out, Millis lockWait = kPublishLockWait);

  Publication(Publication&&) noexcept;
  Publication& operator=(Publication&&) = delete;
  ~Publication();  // without a commit, the new generation is removed: nothing was published

  // The folder where the new generation is built: what commit() makes the served tree. Everything
  // a publication writes goes here, and nowhere else.
  const std::string& folder() const { return building_; }
  // The output folder as the owner named it, made absolute.
  const std::string& out() const { return out_; }

  // Makes folder() the served generation in one step, then removes what the grace period lets
  // go (a failure there is only printed: the publication is done). Returns the generation's name.
  Result<std::string> commit(std::chrono::seconds grace = kGenerationGrace);

 private:
  Publication() = default;
  Status cleanLeftovers();
  void removeExpired(std::chrono::seconds grace, const std::string& served);

  FileLock lock_;
  std::string out_;          // the link (or, before the first publication, a real folder or nothing)
  std::string generations_;  // "<out>.publications"
  std::string current_;      // the generation served now (a real folder when migrating); empty: none
  std::string currentName_;  // its name among the generations; empty when it is not one of them
  bool migrating_ = false;   // out is a real folder: it becomes generation `aside_`
  std::string aside_;
  std::string building_;
  std::string name_;         // the new generation's name
  bool committed_ = false;
};

// The parts that depend on the system (generation_posix.cpp, generation_windows.cpp).
namespace sys {

// What stands at path: nothing, a link (symbolic link or junction), a real folder, or else.
enum class Kind { Absent, Link, Folder, Other };
Kind kindOf(const std::string& path);
// The folder that the link at path leads to, fully resolved; absent when it leads nowhere.
std::optional<std::string> resolveLink(const std::string& path);
// Whether another file system is mounted at path (it cannot then be renamed or linked from).
bool mountPoint(const std::string& path);
// Makes the link `link` (absent, or a link) lead to the folder `target` in one step; scratch is
// a free name in the same file system that the operation may use. targetFromParent is target
// relative to link's folder, for systems whose links may be relative.
Status pointLink(const std::string& link, const std::string& target, const std::string& targetFromParent,
                 const std::string& scratch);
// Puts a link to target where the real folder `folder` stands, moving the folder to `aside`.
// One step where the system exchanges two names (*atomic = true), else two.
Status replaceFolderByLink(const std::string& folder, const std::string& aside, const std::string& target,
                           const std::string& targetFromParent, bool* atomic);
// Writes to disk what the new generation holds before it is switched in, so that a power cut
// never leaves the link on files that never reached the disk. May be a no-op.
void flushBefore(const std::string& folder);

}  // namespace sys

}  // namespace brindel::publish
