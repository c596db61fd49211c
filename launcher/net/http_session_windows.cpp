// Sending without waiting on Windows: send() on the non-blocking socket; a file's bytes are
// read at their offset into a buffer of the thread first.
#include <winsock2.h>
#include <windows.h>
#include <io.h>

#include "net/http_session.h"

namespace brindel::detail {

namespace {

Sent fromResult(int n) {
  Sent r;
  if (n >= 0) {
    r.sent = static_cast<std::size_t>(n);
  } else if (const int err = ::WSAGetLastError(); err == WSAEWOULDBLOCK) {
    r.wouldBlock = true;
  } else {
    r.ec = boost::system::error_code(err, boost::system::system_category());
  }
  return r;
}

}  // namespace

Sent sendNow(boost::asio::ip::tcp::socket& s, const char* data, std::size_t n, bool) {
  const int want = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
  return fromResult(::send(s.native_handle(), data, want, 0));
}

Sent sendFileNow(boost::asio::ip::tcp::socket& s, File& f, std::uint64_t offset, std::size_t n) {
  thread_local char buf[65536];
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(f.descriptor()));
  if (!::ReadFile(h, buf, static_cast<DWORD>(std::min(n, sizeof buf)), &got, &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF) return {};
    return {0, false, boost::system::error_code(static_cast<int>(err), boost::system::system_category())};
  }
  if (got == 0) return {};
  return sendNow(s, buf, got, false);
}

}  // namespace brindel::detail
