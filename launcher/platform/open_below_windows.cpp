// Opening a served file below its folder without leaving it through a link. Links (symbolic links, junctions, other reparse points) are followed by
// the system; what counts is where the opened handle really is, compared with the folder's
// own final path, so no race between a check and the open can fool it.
#include <io.h>
#include <windows.h>

#include <fcntl.h>

#include <string>

#include "platform/handle_windows.h"
#include "platform/platform.h"
#include "platform/syscalls_windows.h"

namespace brindel {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring finalPath(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return {};
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
}

bool below(const std::wstring& file, std::wstring folder) {
  if (file.empty() || folder.empty()) return false;
  if (folder.back() != L'\\') folder += L'\\';
  return file.size() > folder.size() &&
         ::CompareStringOrdinal(file.data(), static_cast<int>(folder.size()), folder.data(),
                                static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<File> File::openBelow(const std::string& folder, std::string_view rel) {
  const std::string path = joinPath(folder, fromSlashes(rel));
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos)
    return systemError("ouverture de", path, ERROR_FILE_NOT_FOUND);
  auto wfolder = sys::toWide(folder);
  auto wpath = sys::toWide(path);
  if (!wfolder || !wpath) return systemError("ouverture de", path, ERROR_INVALID_NAME);

  sys::UniqueHandle dir(::CreateFileW(wfolder->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir) return systemError("ouverture de", folder, static_cast<int>(::GetLastError()));
  sys::UniqueHandle h(
      ::CreateFileW(wpath->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return systemError("ouverture de", path, static_cast<int>(::GetLastError()));
  if (!below(finalPath(h.get()), finalPath(dir.get()))) {
    Error e(fmt::format("ouverture de {} : lien qui sort du dossier servi", path));
    e.inherit(errNotExist);
    return e;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_BINARY | _O_RDONLY);
  if (fd < 0) return systemError("ouverture de", path, ERROR_TOO_MANY_OPEN_FILES);
  h.release();  // the descriptor owns it now
  return File(fd, path);
}

ServedFolder::ServedFolder(std::string path) : path_(std::move(path)) {}

ServedFolder::~ServedFolder() = default;

// A held handle would keep the folder from being renamed: each open looks it up.
Result<File> ServedFolder::open(std::string_view rel) const { return File::openBelow(path_, rel); }

}  // namespace brindel
