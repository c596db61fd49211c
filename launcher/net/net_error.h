#pragma once
// The French texts of network errors (system, resolver, Asio, TLS) and the messages built on
// them, in the shape of platform.h's systemError. Pure; safe from any thread.
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

#include "base/bounds.h"
#include "base/error.h"

namespace brindel::io {

// The French text of a network error code.
std::string netText(const boost::system::error_code& ec);
// "<op> <address> : <text>".
Error netError(std::string_view op, std::string_view address, const boost::system::error_code& ec);
// "<op> <address> : délai dépassé (10 s)".
Error timeoutError(std::string_view op, std::string_view address, Millis limit);
// "10 s", or "250 ms" when not whole seconds.
std::string durationText(Millis d);

}  // namespace brindel::io
