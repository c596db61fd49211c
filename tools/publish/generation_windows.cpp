// The generation switch on Windows: the output folder is a junction (no privilege needed, unlike
// a symbolic link), and a switch replaces its target in place with FSCTL_SET_REPARSE_POINT, one
// operation of the file system. A folder cannot be renamed over another, so making the first
// junction in place of a real folder takes two steps.
#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "generation.h"

namespace brindel::publish::sys {
namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

Error lastError(std::string_view op, const std::string& path) {
  return systemError(op, path, static_cast<int>(::GetLastError()));
}

// The reparse data of a junction to target (an absolute folder path), as the file system takes it.
std::vector<std::byte> junctionData(const std::wstring& target) {
  const std::wstring substitute = L"\\??\\" + target;
  const std::size_t subBytes = substitute.size() * sizeof(wchar_t), printBytes = target.size() * sizeof(wchar_t);
  // Tag, length, reserved; then four offsets and lengths; then both names, each with its NUL.
  const std::size_t header = 8, names = 8;
  const std::size_t dataLength = names + subBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
  std::vector<std::byte> buf(header + dataLength);
  auto put32 = [&](std::size_t at, DWORD v) { std::memcpy(buf.data() + at, &v, 4); };
  auto put16 = [&](std::size_t at, std::size_t v) {
    const WORD w = static_cast<WORD>(v);
    std::memcpy(buf.data() + at, &w, 2);
  };
  put32(0, IO_REPARSE_TAG_MOUNT_POINT);
  put16(4, dataLength);
  put16(8, 0);                                  // substitute name offset
  put16(10, subBytes);                          // its length, without the NUL
  put16(12, subBytes + sizeof(wchar_t));        // print name offset
  put16(14, printBytes);
  std::memcpy(buf.data() + header + names, substitute.data(), subBytes);
  std::memcpy(buf.data() + header + names + subBytes + sizeof(wchar_t), target.data(), printBytes);
  return buf;
}

// Sets (or replaces) the junction on the folder at path.
Status setJunction(const std::string& path, const std::string& target) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("ouverture de", path);
  auto data = junctionData(wide(target));
  DWORD unused = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr,
                                    0, &unused, nullptr);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return systemError("jonction", path, static_cast<int>(err));
  return {};
}

Status newJunction(const std::string& path, const std::string& target) {
  if (!::CreateDirectoryW(wide(path).c_str(), nullptr)) return lastError("création de", path);
  if (auto err = setJunction(path, target)) {
    ::RemoveDirectoryW(wide(path).c_str());
    return err;
  }
  return {};
}

}  // namespace

Kind kindOf(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(wide(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? Kind::Absent : Kind::Other;
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Kind::Folder;
  return Kind::Other;
}

std::optional<std::string> resolveLink(const std::string& path) {
  HANDLE h = ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.resize(n + 1);
    n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool dir = ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  ::CloseHandle(h);
  if (n == 0 || n >= out.size() || !dir) return std::nullopt;
  out.resize(n);
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) out = L"\\\\" + out.substr(8);
  else if (out.rfind(L"\\\\?\\", 0) == 0) out = out.substr(4);
  return narrow(out);
}

bool mountPoint(const std::string&) { return false; }

Status pointLink(const std::string& link, const std::string& target, const std::string&, const std::string& scratch) {
  if (kindOf(link) == Kind::Link) {
    // A junction of ours: its target changes in one operation. Anything else there (a symbolic
    // link made by hand) is removed and replaced, which leaves an instant without a site.
    if (!setJunction(link, target)) return {};
    if (!::RemoveDirectoryW(wide(link).c_str()) && !::DeleteFileW(wide(link).c_str()))
      return lastError("suppression du lien", link);
  }
  if (auto err = newJunction(scratch, target)) return err;
  if (!::MoveFileExW(wide(scratch).c_str(), wide(link).c_str(), 0)) {
    auto err = lastError("mise en place du lien", link);
    ::RemoveDirectoryW(wide(scratch).c_str());
    return err;
  }
  return {};
}

Status replaceFolderByLink(const std::string& folder, const std::string& aside, const std::string& target,
                           const std::string&, bool* atomic) {
  *atomic = false;
  if (!::MoveFileExW(wide(folder).c_str(), wide(aside).c_str(), 0)) return lastError("déplacement de", folder);
  if (auto err = newJunction(folder, target)) {
    if (::MoveFileExW(wide(aside).c_str(), wide(folder).c_str(), 0)) return err;
    return errorf("{} ; {} n'a pas pu reprendre sa place", *err, aside);
  }
  return {};
}

void flushBefore(const std::string&) {}

}  // namespace brindel::publish::sys
