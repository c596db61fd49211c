#pragma once
// The one writer of every file whose bytes come from elsewhere: a client file downloaded or
// extracted from the archive, a launcher build, a publisher's copy. The bytes go to a
// temporary name created exclusively in its folder (never through a link), through SHA-256,
// at most the expected size + 1 of them (so a longer source shows without being stored);
// finish() proves size and digest; install() renames the file into place. The temporary file
// never outlives a failure. One writer belongs to one thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "net/httpc.h"
#include "platform/platform.h"

namespace brindel {

// The identity of every refusal of finish() for bytes other than expected (the file is not the
// one described), whatever its text: Update tells a file changed by a publication from a
// broken transfer by it.
extern const Error errNotAsExpected;

// What the written bytes must be. The texts are views: they outlive the writer.
struct Expected {
  std::int64_t size = -1;       // the exact size; -1: any size up to maxSize
  std::string_view digest;      // the exact lowercase digest; empty: none (the writer reports it)
  std::int64_t maxSize = 0;     // with size -1
  std::string_view refusal;     // the error when the bytes are not what was expected
};

class VerifiedFile {
 public:
  // Creates `temp` in folder, which outlives the writer (and stays where it is). install()
  // gives it the name `name`; temp == name keeps the proven file at its name (a launcher
  // build, swapped in later by renames of its own).
  static Result<VerifiedFile> create(const Folder& folder, std::string name, std::string temp, Expected expected,
                                     int perm = 0644);

  VerifiedFile(VerifiedFile&& o) noexcept;
  VerifiedFile& operator=(VerifiedFile&&) = delete;
  ~VerifiedFile();

  // Bytes still taken before the limit; 0 means that reading on is pointless.
  std::int64_t room() const { return limit_ - written_; }
  // Writes what fits in room().
  Status write(std::string_view chunk);
  // Copies `in` to its end (or the limit) through a fixed buffer.
  Status copyFrom(File& in);
  // Closes and proves the file. copyErr is the failure of the source, if any. On any failure
  // (the source's, the close's — both texts then on a line each — or bytes other than
  // expected, which returns the refusal) the temporary file is removed.
  Status finish(Status copyErr);
  // Renames the proven file over its name and returns the installed file's status. A failed
  // rename removes the temporary file.
  Result<FileInfo> install();

  std::int64_t size() const { return written_; }
  const std::string& digest() const { return digest_; }  // after a successful finish()
  const std::string& path() const { return file_.path(); }

 private:
  VerifiedFile(const Folder& folder, std::string name, std::string temp, Expected expected, File file);
  void discard();

  const Folder* folder_;
  std::string name_, temp_;
  Expected expected_;
  std::int64_t limit_, written_ = 0;
  File file_;
  std::unique_ptr<Sha256> sha_;
  std::string digest_;
  bool pending_ = true;  // the temporary file exists and is not installed or kept
};

// GET req into a VerifiedFile that `create` makes once the status is 200, up to the file's
// limit. Another status is the error statusPrefix + "HTTP %d", and no file is made.
// `create` runs on the transfer's thread; the file comes back unfinished, for finish().
struct Received {
  std::optional<VerifiedFile> file;  // absent: the request, the status or the creation failed
  Status err;                        // the transfer's failure, for finish()
};
Received receive(HTTPClient& http, const HTTPClient::Request& req, std::string_view statusPrefix,
                 const std::function<Result<VerifiedFile>()>& create);

}  // namespace brindel
