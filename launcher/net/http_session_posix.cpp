// Sending without waiting on POSIX: send() with MSG_MORE, and sendfile() where the system
// has it (Linux), else the file's bytes read into a buffer first.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include "net/http_session.h"

namespace brindel::detail {

namespace {

Sent fromResult(ssize_t n) {
  Sent r;
  if (n >= 0) {
    r.sent = static_cast<std::size_t>(n);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    r.wouldBlock = true;
  } else {
    r.ec = boost::system::error_code(errno, boost::system::system_category());
  }
  return r;
}

#ifdef MSG_NOSIGNAL
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;
#endif
#ifdef MSG_MORE
constexpr int kMore = MSG_MORE;
#else
constexpr int kMore = 0;
#endif

}  // namespace

Sent sendNow(boost::asio::ip::tcp::socket& s, const char* data, std::size_t n, bool more) {
  ssize_t r;
  do r = ::send(s.native_handle(), data, n, kNoSignal | (more ? kMore : 0));
  while (r < 0 && errno == EINTR);
  return fromResult(r);
}

Sent sendFileNow(boost::asio::ip::tcp::socket& s, File& f, std::uint64_t offset, std::size_t n) {
#ifdef __linux__
  off_t at = static_cast<off_t>(offset);
  ssize_t r;
  do r = ::sendfile(s.native_handle(), f.descriptor(), &at, n);
  while (r < 0 && errno == EINTR);
  return fromResult(r);
#else
  char buf[65536];
  const ssize_t got = ::pread(f.descriptor(), buf, std::min(n, sizeof buf), static_cast<off_t>(offset));
  if (got <= 0) return fromResult(got);
  return sendNow(s, buf, static_cast<std::size_t>(got), false);
#endif
}

}  // namespace brindel::detail
