#include "net/net_error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace brindel::io {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::string tlsText(const error_code& ec) {
  const auto code = static_cast<unsigned long>(ec.value());
  switch (ERR_GET_REASON(code)) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED: return "certificat du serveur refusé";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_NO_PROTOCOLS_AVAILABLE: return "le serveur ne propose pas TLS 1.3";
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG: return "le serveur ne parle pas TLS";
    case SSL_R_TLSV1_UNRECOGNIZED_NAME:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_TLSV1_ALERT_INTERNAL_ERROR: return "le serveur a refusé la négociation TLS";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING: return "connexion fermée par le pair";
    default: break;
  }
  const char* reason = ERR_reason_error_string(code);
  return fmt::format("erreur TLS ({})", reason ? reason : ec.message());
}

}  // namespace

std::string netText(const error_code& ec) {
  namespace e = asio::error;
  if (ec.category() == e::get_ssl_category()) return tlsText(ec);
  if (ec == asio::ssl::error::stream_truncated) return "connexion fermée par le pair sans fin TLS";
  if (ec == e::eof) return "connexion fermée par le pair";
  if (ec == e::connection_refused) return "connexion refusée";
  if (ec == e::connection_reset) return "connexion réinitialisée par le pair";
  if (ec == e::connection_aborted) return "connexion interrompue";
  if (ec == e::broken_pipe) return "connexion rompue";
  if (ec == e::address_in_use) return "adresse déjà utilisée";
  if (ec == boost::system::errc::address_not_available) return "adresse non disponible sur cette machine";
  if (ec == e::access_denied || ec == e::no_permission) return "permission refusée";
  if (ec == e::timed_out) return "délai dépassé";
  if (ec == e::network_unreachable || ec == e::network_down) return "réseau inaccessible";
  if (ec == e::host_unreachable) return "hôte inaccessible";
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data)
    return "nom d'hôte introuvable";
  if (ec == e::service_not_found) return "service inconnu";
  if (ec == e::no_descriptors) return "trop de fichiers ouverts";
  if (ec == e::no_buffer_space || ec == e::no_memory) return "mémoire insuffisante";
  if (ec == e::operation_aborted) return "opération annulée";
  if (ec == e::bad_descriptor || ec == e::not_connected) return "connexion fermée";
  return fmt::format("erreur réseau {} ({})", ec.value(), ec.message());
}

Error netError(std::string_view op, std::string_view address, const error_code& ec) {
  return Error(fmt::format("{} {} : {}", op, address, netText(ec)));
}

std::string durationText(Millis d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

Error timeoutError(std::string_view op, std::string_view address, Millis limit) {
  return Error(fmt::format("{} {} : délai dépassé ({})", op, address, durationText(limit)));
}

}  // namespace brindel::io
