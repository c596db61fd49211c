#include "generation.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "publish_util.h"

namespace brindel::publish {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGenerationsSuffix = ".publications";
constexpr std::string_view kLockName = "verrou";
// Beside generation N, "N.remplacee" says since when N is no longer served (its time of change).
constexpr std::string_view kReplacedSuffix = ".remplacee";
// What a publisher leaves only when it is killed: an unfinished generation, a link not yet in place.
constexpr std::string_view kBuildingPrefix = ".en-cours-";
constexpr std::string_view kLinkPrefix = ".lien-";

// A generation's number, from a name of digits only.
std::optional<std::uint64_t> generationNumber(std::string_view name) {
  std::uint64_t n = 0;
  if (name.empty() || name.size() > 18) return std::nullopt;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

std::string generationName(std::uint64_t n) { return fmt::format("{:06}", n); }

std::string randomSuffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

std::string fsText(const std::error_code& ec) { return ec.message(); }

// Every entry of `from` made again below `to`: folders created, files hard-linked (copied where
// the file system has no hard links), links copied as links. Leftover ".part" files of older
// publishers are left out.
Status linkTree(const std::string& from, const std::string& to) {
  const fs::path root = fsPath(from), dest = fsPath(to);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (ec) return errorf("lecture de {} : {}", from, fsText(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return errorf("lecture de {} : {}", from, fsText(ec));
    const fs::path target = dest / it->path().lexically_relative(root);
    auto st = it->symlink_status(ec);
    if (ec) return errorf("état de {} : {}", utf8Path(it->path()), fsText(ec));
    if (fs::is_directory(st)) {
      fs::create_directory(target, ec);
      if (ec) return errorf("création de {} : {}", utf8Path(target), fsText(ec));
    } else if (fs::is_symlink(st)) {
      fs::copy_symlink(it->path(), target, ec);
      if (ec) return errorf("copie du lien {} : {}", utf8Path(it->path()), fsText(ec));
    } else if (fs::is_regular_file(st)) {
      if (utf8Path(it->path().filename()).ends_with(kTempSuffix)) continue;
      fs::create_hard_link(it->path(), target, ec);
      if (ec) {
        ec.clear();
        fs::copy_file(it->path(), target, ec);
        if (ec) return errorf("copie de {} : {}", utf8Path(it->path()), fsText(ec));
      }
    }
  }
  return {};
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(fsPath(path), ec);
  if (ec) return errorf("suppression de {} : {}", path, fsText(ec));
  return {};
}

// The output folder without trailing separators, made absolute; its own name must be usable.
Result<std::string> normalised(const std::string& out) {
  auto abs = absolutePath(out);
  if (!abs) return abs.error();
  std::string p = utf8Path(fsPath(*abs).lexically_normal());
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const std::string name = baseName(p);
  if (name.empty() || name == "." || name == ".." || parentDir(p) == p)
    return errorf("dossier de publication {} : un dossier qui a un parent est attendu", out);
  return fromSlashes(p);
}

}  // namespace

Publication::Publication(Publication&& o) noexcept
    : lock_(std::move(o.lock_)),
      out_(std::move(o.out_)),
      generations_(std::move(o.generations_)),
      current_(std::move(o.current_)),
      currentName_(std::move(o.currentName_)),
      migrating_(o.migrating_),
      aside_(std::move(o.aside_)),
      building_(std::move(o.building_)),
      name_(std::move(o.name_)),
      committed_(o.committed_) {
  o.building_.clear();
  o.committed_ = true;
}

Publication::~Publication() {
  if (!committed_ && !building_.empty()) (void)removeTree(building_);
}

Result<Publication> Publication::begin(const std::string& outArg, Millis lockWait) {
  auto out = normalised(outArg);
  if (!out) return out.error();
  Publication p;
  p.out_ = *out;
  p.generations_ = p.out_ + std::string(kGenerationsSuffix);
  if (auto err = makeDirs(p.generations_)) return *err;
  auto lock = FileLock::acquire(joinPath(p.generations_, kLockName), lockWait);
  if (!lock) {
    if (!lock.error().is(errLockBusy)) return lock.error();
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(lockWait).count();
    return errorf("une autre publication est en cours dans {} : rien n'est publié après {} s d'attente, réessayez "
                  "quand elle sera finie",
                  p.out_, waited);
  }
  p.lock_ = std::move(*lock);

  // What readers see now.
  switch (sys::kindOf(p.out_)) {
    case sys::Kind::Folder:
      if (sys::mountPoint(p.out_))
        return errorf("{} est un point de montage : il ne peut pas devenir un lien vers ses publications. Publiez "
                      "dans un dossier de ce volume (par exemple {}) et faites-le servir.",
                      p.out_, joinPath(p.out_, "www"));
      p.current_ = p.out_;
      p.migrating_ = true;
      break;
    case sys::Kind::Link:
      if (auto target = sys::resolveLink(p.out_)) p.current_ = *target;
      break;
    case sys::Kind::Absent:
      break;
    case sys::Kind::Other:
      return errorf("{} n'est pas un dossier : rien n'est publié", p.out_);
  }

  // The generations: their numbers, and which one is served.
  std::uint64_t highest = 0;
  std::optional<std::uint64_t> newest;  // the newest complete generation
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fsPath(p.generations_), ec)) {
    const std::string name = utf8Path(e.path().filename());
    const auto n = generationNumber(name);
    if (!n) continue;
    highest = std::max(highest, *n);
    if (sys::kindOf(utf8Path(e.path())) != sys::Kind::Folder) continue;
    if (!newest || *n > *newest) newest = *n;
    std::error_code same;
    if (!p.current_.empty() && !p.migrating_ && fs::equivalent(e.path(), fsPath(p.current_), same))
      p.currentName_ = name;
  }
  if (ec) return errorf("lecture de {} : {}", p.generations_, fsText(ec));
  // No link (the owner removed it, or a publisher was killed between moving a real folder and
  // putting the link in its place): the newest complete generation is the site.
  if (p.current_.empty() && newest) {
    p.currentName_ = generationName(*newest);
    p.current_ = joinPath(p.generations_, p.currentName_);
  }
  if (auto err = p.cleanLeftovers()) return *err;

  if (p.migrating_) p.aside_ = generationName(++highest);
  p.name_ = generationName(++highest);
  p.building_ = joinPath(p.generations_, std::string(kBuildingPrefix) + randomSuffix());
  if (auto err = makeDirs(p.building_)) return *err;
  if (!p.current_.empty())
    if (auto err = linkTree(p.current_, p.building_)) return *err;
  return p;
}

// Under the lock nothing else builds: unfinished generations, links not yet in place, and numbered
// entries that are not whole generations were left by killed publishers, and were never served.
Status Publication::cleanLeftovers() {
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (const auto& e : fs::directory_iterator(fsPath(generations_), ec)) {
    const std::string name = utf8Path(e.path().filename());
    const std::string path = utf8Path(e.path());
    if (name.starts_with(kBuildingPrefix) || name.starts_with(kLinkPrefix)) {
      doomed.push_back(e.path());
    } else if (generationNumber(name)) {
      if (sys::kindOf(path) != sys::Kind::Folder) {
        doomed.push_back(e.path());
      } else if (name != currentName_ && !fs::exists(fsPath(path + std::string(kReplacedSuffix)))) {
        doomed.push_back(e.path());  // named, never switched in
      }
    } else if (name.ends_with(kReplacedSuffix)) {
      const std::string of = name.substr(0, name.size() - kReplacedSuffix.size());
      if (!generationNumber(of) || sys::kindOf(joinPath(generations_, of)) != sys::Kind::Folder)
        doomed.push_back(e.path());
    }
  }
  if (ec) return errorf("lecture de {} : {}", generations_, fsText(ec));
  for (const auto& d : doomed)
    if (auto err = removeTree(utf8Path(d))) return err;
  return {};
}

Result<std::string> Publication::commit(std::chrono::seconds grace) {
  const std::string named = joinPath(generations_, name_);
  sys::flushBefore(building_);
  if (auto err = renameReplace(building_, named)) return *err;
  building_ = named;  // removed by the destructor if the switch fails
  // Written before the switch: a publisher killed after it leaves a marked generation, removed
  // in its time, never one that a reader may just have reached.
  const std::string served = currentName_.empty() ? aside_ : currentName_;
  if (!served.empty() && !current_.empty())
    if (auto err = writeAtomic(joinPath(generations_, served + std::string(kReplacedSuffix)), "")) return *err;

  const std::string fromParent = baseName(generations_) + "/" + name_;
  if (migrating_) {
    bool atomic = false;
    if (auto err = sys::replaceFolderByLink(out_, joinPath(generations_, aside_), named, fromParent, &atomic))
      return *err;
    if (!atomic)
      fmt::print(stderr, "attention : ce système n'échange pas deux noms en une fois ; {} a manqué un instant\n", out_);
  } else {
    const std::string scratch = joinPath(generations_, std::string(kLinkPrefix) + randomSuffix());
    if (auto err = sys::pointLink(out_, named, fromParent, scratch)) return *err;
  }
  committed_ = true;
  removeExpired(grace, name_);
  return name_;
}

// Generations replaced more than `grace` ago. Their files may still be read through descriptors
// opened before: the system keeps those until they are closed.
void Publication::removeExpired(std::chrono::seconds grace, const std::string& served) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> expired;
  for (const auto& e : fs::directory_iterator(fsPath(generations_), ec)) {
    const std::string name = utf8Path(e.path().filename());
    if (!name.ends_with(kReplacedSuffix)) continue;
    const std::string of = name.substr(0, name.size() - kReplacedSuffix.size());
    if (of == served || !generationNumber(of)) continue;
    std::error_code tec;
    const auto replacedAt = fs::last_write_time(e.path(), tec);
    if (!tec && now - replacedAt >= grace) expired.push_back(of);
  }
  for (const auto& of : expired) {
    const std::string path = joinPath(generations_, of);
    if (auto err = removeTree(path)) {
      fmt::print(stderr, "attention : ancienne publication non supprimée : {}\n", *err);
      continue;
    }
    (void)removeFile(path + std::string(kReplacedSuffix));
  }
}

}  // namespace brindel::publish
