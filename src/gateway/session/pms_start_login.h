#pragma once
/// The login a gateway request names at the start of its body, read before the rest has
/// arrived: the root of its request document ("meta") carries the user's name and password
/// and is followed by the action's element, and every client writes "meta" before the
/// attachment's part. For the gateway's rule of who may send a body past the listener's bound;
/// the reading of the whole request decides the request itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace eqir {

struct THttpRequest;

/// What the start of a request names.
struct TPMSStartLogin {
    std::string UserName;
    std::string Password;  ///< decoded from Base64; never logged
    std::uint8_t Mode = 0; ///< PMSModeDemo or PMSModeProduction
    int ActionType = -1;   ///< a TPMSActionType
};

/// The envelope's text at the start of a body: the body itself, or the first XML part of a
/// multipart body (its boundary from `contentType`, else from the body's first line); empty
/// when the start holds none.
std::string_view PMSEnvelopeAtStart(std::string_view contentType, std::string_view body);

/// The login named by the request document at the start of an envelope: for `mtom`, the
/// "meta" entry of its header; otherwise the "meta" parameter of the first element of its
/// body. The document's root must come with its "user_name" and "password" and its first
/// child element must name an action; otherwise none. Names inside comments, character data
/// or other elements name nothing.
std::optional<TPMSStartLogin> PMSLoginInEnvelope(std::string_view envelope, bool mtom);

/// PMSLoginInEnvelope of the envelope at the start of the request's body.
std::optional<TPMSStartLogin> PMSLoginAtStart(const THttpRequest& start, bool mtom);

} // namespace eqir
