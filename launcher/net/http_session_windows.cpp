// Plain answers on Windows: a file answer is one overlapped TransmitFile (the head as its
// leading buffer, the range read by the system straight from the file's cache) completed
// through the runtime's completion port; a text answer is one gathered write. TransmitFile
// comes from the socket's own provider (WSAIoctl), as Microsoft asks, not from an import.
#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <array>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/write.hpp>

#include "net/http_session.h"

namespace brindel::detail {

namespace {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// One call sends at most 2,147,483,646 bytes; a larger range goes in several.
constexpr std::uint64_t kLargestTransmit = 1u << 30;

error_code systemCode(DWORD err) { return error_code(static_cast<int>(err), boost::system::system_category()); }

LPFN_TRANSMITFILE transmitFileOf(SOCKET s, error_code& ec) {
  GUID id = WSAID_TRANSMITFILE;
  LPFN_TRANSMITFILE fn = nullptr;
  DWORD got = 0;
  if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &got, nullptr, nullptr) != 0) {
    ec = systemCode(static_cast<DWORD>(::WSAGetLastError()));
    return nullptr;
  }
  return fn;
}

void transmit(tcp::socket& s, PlainSendState& st, std::string& head, StaticBody::value_type& body, WaitingFn waiting,
              SentFn done) {
  error_code ec;
  // Every TCP socket of the process comes from the same provider: looked up once.
  static const LPFN_TRANSMITFILE transmitFile = transmitFileOf(s.native_handle(), ec);
  if (!transmitFile) return done(ec ? ec : systemCode(ERROR_PROC_NOT_FOUND), 0);
  const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(body.file.descriptor()));
  const bool headToGo = st.headSent < head.size();
  const auto n = static_cast<DWORD>(std::min(st.fileLeft, kLargestTransmit));
  waiting();
  boost::asio::windows::overlapped_ptr op(
      s.get_executor(), [&s, &st, &head, &body, waiting, done, headToGo, n](const error_code& e, std::size_t moved) mutable {
        if (e) return done(e, st.bodySent);
        if (headToGo) {
          st.headSent = head.size();
          moved -= std::min<std::size_t>(moved, head.size());
        }
        // A completed transmit that moved less than its range met the end of the file.
        if (moved < n) return done(boost::system::errc::make_error_code(boost::system::errc::io_error), st.bodySent);
        st.fileAt += n;
        st.fileLeft -= n;
        st.bodySent += n;
        if (st.fileLeft == 0) return done(error_code{}, st.bodySent);
        transmit(s, st, head, body, std::move(waiting), std::move(done));
      });
  OVERLAPPED* ov = op.get();
  ov->Offset = static_cast<DWORD>(st.fileAt);
  ov->OffsetHigh = static_cast<DWORD>(st.fileAt >> 32);
  TRANSMIT_FILE_BUFFERS buffers{};
  if (headToGo) {
    buffers.Head = head.data();
    buffers.HeadLength = static_cast<DWORD>(head.size());
  }
  const BOOL ok = transmitFile(s.native_handle(), file, n, 0, ov, headToGo ? &buffers : nullptr, 0);
  const DWORD err = ::WSAGetLastError();
  if (!ok && err != ERROR_IO_PENDING && err != WSA_IO_PENDING) {
    op.complete(systemCode(err), 0);
    return;
  }
  op.release();
}

}  // namespace

void preparePlain(tcp::socket& s) {
  // Every send here goes through the completion port, so the socket keeps its default mode.
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

void sendPlain(tcp::socket& s, PlainSendState& st, std::string& head, StaticBody::value_type& body, WaitingFn waiting,
               SentFn done) {
  if (!body.file.isOpen()) {
    waiting();
    const std::array<boost::asio::const_buffer, 2> pieces = {boost::asio::buffer(head), boost::asio::buffer(body.text)};
    boost::asio::async_write(s, pieces, [&body, done = std::move(done)](const error_code& ec, std::size_t) {
      done(ec, ec ? 0 : body.text.size());
    });
    return;
  }
  st.fileAt = body.offset;
  st.fileLeft = body.length;
  transmit(s, st, head, body, std::move(waiting), std::move(done));
}

}  // namespace brindel::detail
