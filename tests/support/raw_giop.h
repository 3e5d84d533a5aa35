#pragma once
/// GIOP 1.2 messages (little endian) to the factory's object key, as a raw client sends them:
/// for tests of what the CORBA listener does with bytes no broker client would send.

#include <cstddef>
#include <string>
#include <string_view>

namespace eqir::test {

/// A LocateRequest for the factory's key.
std::string FactoryLocateRequest();

/// The first `sentBytes` of a Request of `operation` on the factory's key whose whole message
/// (header included) is `messageBytes` long, the rest one string argument: half a message
/// whose header announces the rest, as a client that stops sending leaves it.
std::string FactoryRequestStart(std::string_view operation, std::size_t messageBytes,
                                std::size_t sentBytes);

} // namespace eqir::test
