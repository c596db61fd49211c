#include "content/verified_file.h"

#include <memory>

#include "base/bounds.h"

namespace brindel {

const Error errNotAsExpected = Error::sentinel("contenu différent de celui attendu");

namespace {

// Returned by the body callback once the limit is reached: the rest is not worth reading.
const Error errEnough = Error::sentinel("assez d'octets reçus");

}  // namespace

Result<VerifiedFile> VerifiedFile::create(const Folder& folder, std::string name, std::string temp, Expected expected,
                                          int perm) {
  auto f = folder.createNew(temp, perm);
  if (!f) return f.error();
  return VerifiedFile(folder, std::move(name), std::move(temp), std::move(expected), std::move(*f));
}

VerifiedFile::VerifiedFile(const Folder& folder, std::string name, std::string temp, Expected expected, File file)
    : folder_(&folder),
      name_(std::move(name)),
      temp_(std::move(temp)),
      expected_(std::move(expected)),
      limit_((expected_.size >= 0 ? expected_.size : expected_.maxSize) + 1),
      file_(std::move(file)),
      sha_(std::make_unique<Sha256>()) {}

VerifiedFile::VerifiedFile(VerifiedFile&& o) noexcept
    : folder_(o.folder_),
      name_(std::move(o.name_)),
      temp_(std::move(o.temp_)),
      expected_(std::move(o.expected_)),
      limit_(o.limit_),
      written_(o.written_),
      file_(std::move(o.file_)),
      sha_(std::move(o.sha_)),
      digest_(std::move(o.digest_)),
      pending_(o.pending_) {
  o.pending_ = false;
}

VerifiedFile::~VerifiedFile() {
  // A writer dropped before its end (an exception, an early return) leaves nothing behind.
  if (pending_) discard();
}

void VerifiedFile::discard() {
  (void)file_.close();
  (void)folder_->remove(temp_);
  pending_ = false;
}

Status VerifiedFile::write(std::string_view chunk) {
  if (chunk.size() > static_cast<std::size_t>(room())) chunk = chunk.substr(0, static_cast<std::size_t>(room()));
  if (auto e = file_.write(chunk)) return e;
  sha_->update(chunk);
  written_ += static_cast<std::int64_t>(chunk.size());
  return {};
}

Status VerifiedFile::copyFrom(File& in) {
  thread_local std::unique_ptr<char[]> buf(new char[kHashBuffer]);
  while (room() > 0) {
    auto n = in.read(buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(room(), kHashBuffer)));
    if (!n) return n.error();
    if (*n == 0) break;
    if (auto e = write(std::string_view(buf.get(), *n))) return e;
  }
  return {};
}

Status VerifiedFile::finish(Status copyErr) {
  Status closed = file_.close();
  if (copyErr || closed) {
    discard();
    if (copyErr && closed) return errorf("{}\n{}", *copyErr, *closed);
    return copyErr ? copyErr : closed;
  }
  digest_ = sha_->hexDigest();
  const bool tooLong = written_ >= limit_;
  const bool wrongSize = expected_.size >= 0 && written_ != expected_.size;
  const bool wrongDigest = !expected_.digest.empty() && digest_ != expected_.digest;
  if (tooLong || wrongSize || wrongDigest) {
    discard();
    Error refused{std::string(expected_.refusal)};
    refused.inherit(errNotAsExpected);
    return refused;
  }
  if (temp_ == name_) pending_ = false;  // kept at its name: the caller owns it now
  return {};
}

Result<FileInfo> VerifiedFile::install() {
  if (pending_) {
    if (auto moved = folder_->rename(temp_, name_)) {
      discard();
      return *moved;
    }
    pending_ = false;
  }
  return folder_->status(name_);
}

Received receive(HTTPClient& http, const HTTPClient::Request& req, std::string_view statusPrefix,
                 const std::function<Result<VerifiedFile>()>& create) {
  Received r;
  r.err = http.get(
      req,
      [&](int status) -> Status {
        if (status != 200) return errorf("{}HTTP {}", statusPrefix, status);
        auto f = create();
        if (!f) return f.error();
        r.file.emplace(std::move(*f));
        return {};
      },
      [&](std::string_view chunk) -> Status {
        if (!r.file) return Error("corps reçu avant le statut");
        if (auto e = r.file->write(chunk)) return e;
        return r.file->room() == 0 ? Status(errEnough) : Status();
      });
  if (r.err && r.err->is(errEnough)) r.err.reset();
  if (!r.file && !r.err) r.err = Error("aucune réponse du serveur");
  return r;
}

}  // namespace brindel
