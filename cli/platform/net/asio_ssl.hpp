// <boost/asio/ssl.hpp> without the static object by which Asio initialises
// OpenSSL before main. Internal to the Boost files of cli/platform/net (and the
// fake service linked beside them); include it before anything else of Asio's
// SSL, as every file that compiles Asio's SSL into a binary with these must.
//
// That object runs at the start of every command, https or not, and its
// clean-up at every exit: a few page faults for nothing, since OpenSSL 1.1 and
// later initialise themselves on first use, safely across threads, and Asio's
// own part for them is empty. Its constructor is specialised here not to name
// the object, so the object is never made; the library state it shares is
// still made by the first SSL context. The compiler refuses the
// specialisation in a file that has used the constructor before it.
#pragma once

#include <openssl/opensslv.h>

#include <boost/asio/ssl/detail/openssl_init.hpp>

static_assert(OPENSSL_VERSION_NUMBER >= 0x10100000L, "OpenSSL initialises itself only from 1.1 on");

template <>
inline boost::asio::ssl::detail::openssl_init<true>::openssl_init() : ref_(instance()) {}

#include <boost/asio/ssl.hpp>
