#pragma once
/// How large one GIOP request may be: small before a login (anybody may send one to the
/// factory), as large as a SOAP envelope for a GUI engine with a login (its files travel in
/// Base64 inside one request). A request past its bound is read on in pieces and dropped, and
/// answered; the connection stays. The broker's own bound, past which it closes the
/// connection, lies above both.

#include <cstddef>
#include <string>

namespace omni {
class GIOP_S;
}

namespace eqir {

/// A request before a login: a Connect, the start-up's and the login screen's events are a few
/// KiB. The broker's default bound, as before there was a second one.
inline constexpr std::size_t kCorbaMessageBeforeLogin = std::size_t{2} << 20;
/// A request of an engine with a login: the largest envelope the SOAP listener reads (128 MiB,
/// a file of 96 MB in Base64), so a file goes over either transport alike.
inline constexpr std::size_t kCorbaMessageLoggedIn = std::size_t{128} << 20;
/// The broker's own bound on any message ("giopMaxMsgSize"): one announcing more is not read
/// and its connection is closed, as an HTTP body past "HttpMaxBodyMB" (256) is.
inline constexpr std::size_t kCorbaBrokerMessageBytes = std::size_t{256} << 20;

/// Holds the request whose header was just read on this thread to the bound before a login
/// (called by the request interceptor, before the target object sees it).
void BoundCorbaRequest(omni::GIOP_S& request);
/// The request on this thread has ended (its reply or exception is being sent).
void ForgetCorbaRequestBound();
/// The request on this thread is for an engine with a login: it may be as large as
/// kCorbaMessageLoggedIn.
void AllowLoggedInCorbaRequest();
/// The bound of the request on this thread when its announced size is past it; 0 when it is
/// within, or not known yet (a request in fragments is held to it as they come).
std::size_t CorbaRequestOverBound();
/// The bound of the request on this thread when reading its arguments failed with this MARSHAL
/// minor code because the request went past its bound; 0 for any other failure.
std::size_t CorbaRequestFailedAtBound(unsigned long minor);
/// Reads the rest of the request on this thread without keeping it and answers `text` as its
/// one string result. Only for a request whose arguments have not been read whole.
void AnswerCorbaRequestWithText(const std::string& text);
/// The answer to a request past `bound`, as SOAP's fault names its envelope bound.
std::string CorbaMessageTooLargeText(std::size_t bound);

} // namespace eqir
