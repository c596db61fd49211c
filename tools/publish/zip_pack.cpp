#include "zip_pack.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/text.h"
#include "platform/platform.h"

namespace brindel::publish {
namespace {

// Deflating these again costs time and gains nothing.
bool alreadyCompressed(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kinds = {
      ".zip", ".gz",  ".tgz", ".bz2", ".xz",  ".7z",  ".rar", ".cab", ".jar", ".png", ".jpg",
      ".jpeg", ".gif", ".webp", ".mp3", ".ogg", ".opus", ".mp4", ".webm", ".mkv", ".avi", ".swf"};
  const std::string lower = toLowerUnicode(name);
  return std::any_of(kinds.begin(), kinds.end(), [&](std::string_view ext) {
    return lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
  });
}

Error zipError(std::string_view what, zip_error_t* ze) {
  return errorf("archive {} : {}", what, zip_error_strerror(ze));
}

}  // namespace

Status packZip(const std::string& zipPath, const std::vector<PackEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error err = zipError(zipPath, &ze);
    zip_error_fini(&ze);
    return err;
  }
  for (const auto& e : entries) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_file_create(e.file.c_str(), 0, -1, &ze);
    if (!src) {
      Error err = zipError(e.file, &ze);
      zip_error_fini(&ze);
      zip_discard(za);
      return err;
    }
    zip_error_fini(&ze);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      Error err = errorf("archive : entrée {} : {}", quote(e.name), zip_strerror(za));
      zip_discard(za);
      return err;
    }
    const zip_int32_t method = alreadyCompressed(e.name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0) != 0) {
      Error err = errorf("archive : entrée {} : {}", quote(e.name), zip_strerror(za));
      zip_discard(za);
      return err;
    }
  }
  // The contents are read and written here; libzip writes a temporary file and renames it.
  if (zip_close(za) != 0) {
    Error err = errorf("archive {} : {}", zipPath, zip_strerror(za));
    zip_discard(za);
    (void)removeFile(zipPath);
    return err;
  }
  return {};
}

}  // namespace brindel::publish
