#pragma once
/// The server options screen ("FMFrmOptions"): user and folder management in the database,
/// the live update, the gateway, the signing methods shown, the designated states, the
/// runtime variables and per form type the send route and CD-R settings.

#include "server/session/server_form.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

class TUser;

/// The right that opens the screen.
inline constexpr std::int32_t RightServerOptions = 20116;

/// How a test bind of a port ended.
enum class TPortBind { Free, Busy, Failed };

/// Binds an IPv4 TCP socket to 0.0.0.0:port with SO_REUSEADDR (as the listener does) and
/// closes it again.
TPortBind TryBindPort(std::uint16_t port);
/// The port of a port text: decimal digits only, 1..65535.
bool ParsePort(std::string_view text, std::uint16_t& port);

class TFormOptions : public TServerForm {
public:
    TFormOptions();

    /// Whether the gateway may use the port: the running web listener's own port passes, any
    /// other only when a test bind succeeds. With `messages` a refusal shows its box.
    static bool CheckPmsPort(TUser& session, const std::string& portText, bool messages);

    static void OnCreate(TUser& session);
    static void OnDestroy(TUser& session);
    static void OnShow(TUser& session);
    static void OnClose(TUser& session);
    static void Reset(TUser& session);
    static void SaveChanges(TUser& session);
};

} // namespace eqir
