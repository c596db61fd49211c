// Plain answers on POSIX: send() with MSG_MORE on the non-blocking socket, and sendfile()
// where the system has it (Linux), else the file's bytes read into a buffer first. The
// socket is only waited on when it is full.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include "net/http_session.h"

namespace brindel::detail {

namespace {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

struct Sent {
  std::size_t sent = 0;
  bool wouldBlock = false;
  error_code ec;
};

Sent fromResult(ssize_t n) {
  Sent r;
  if (n >= 0) {
    r.sent = static_cast<std::size_t>(n);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    r.wouldBlock = true;
  } else {
    r.ec = error_code(errno, boost::system::system_category());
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

// more: further bytes follow at once (no push of a partial segment).
Sent sendNow(tcp::socket& s, const char* data, std::size_t n, bool more) {
  ssize_t r;
  do r = ::send(s.native_handle(), data, n, kNoSignal | (more ? kMore : 0));
  while (r < 0 && errno == EINTR);
  return fromResult(r);
}

// Zero sent without wouldBlock means the file ended early.
Sent sendFileNow(tcp::socket& s, File& f, std::uint64_t offset, std::size_t n) {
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

void pump(tcp::socket& s, PlainSendState& st, std::string& head, StaticBody::value_type& body, WaitingFn waiting,
          SentFn done) {
  auto wait = [&] {
    waiting();
    s.async_wait(tcp::socket::wait_write, [&s, &st, &head, &body, waiting = std::move(waiting),
                                           done = std::move(done)](const error_code& ec) mutable {
      if (ec) return done(ec, st.bodySent);
      pump(s, st, head, body, std::move(waiting), std::move(done));
    });
  };
  while (st.headSent < head.size()) {
    const auto r = sendNow(s, head.data() + st.headSent, head.size() - st.headSent, st.fileLeft > 0);
    if (r.ec) return done(r.ec, 0);
    if (r.wouldBlock) return wait();
    st.headSent += r.sent;
  }
  while (st.fileLeft > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(st.fileLeft, 1u << 30));
    const auto r = sendFileNow(s, body.file, st.fileAt, want);
    if (r.ec) return done(r.ec, st.bodySent);
    if (r.wouldBlock) return wait();
    if (r.sent == 0) return done(boost::system::errc::make_error_code(boost::system::errc::io_error), st.bodySent);
    st.fileAt += r.sent;
    st.fileLeft -= r.sent;
    st.bodySent += r.sent;
  }
  done(error_code{}, body.file.isOpen() ? st.bodySent : body.text.size());
}

}  // namespace

void preparePlain(tcp::socket& s) {
  error_code ignored;
  s.non_blocking(true, ignored);
  s.set_option(tcp::no_delay(true), ignored);
}

void sendPlain(tcp::socket& s, PlainSendState& st, std::string& head, StaticBody::value_type& body, WaitingFn waiting,
               SentFn done) {
  if (body.file.isOpen()) {
    st.fileAt = body.offset;
    st.fileLeft = body.length;
  } else {
    // A short text leaves with its head, in one send.
    head += body.text;
  }
  pump(s, st, head, body, std::move(waiting), std::move(done));
}

}  // namespace brindel::detail
