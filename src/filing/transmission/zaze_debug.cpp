// Debug output of a run: the ".tmp" file beside the blob and the OnZAZEDebug event. Secrets
// never reach either: authorization values are masked wherever a header is shown.

#include "filing/transmission/zaze_protocol.h"

#include <ctime>
#include <mutex>

namespace eqir {
namespace {

/// Debug files of every component are written one at a time.
std::mutex& DebugMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string Stamp(IClock::SystemTime now) {
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[80];
    std::snprintf(text, sizeof text, "[%02d.%02d.%04d %02d:%02d:%02d:%03d]", local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis % 1000));
    return text;
}

} // namespace

std::string TCustomZAZEProtocol::DumpHeader(const TZazeHeader& header) {
    static const char* const labels[ZazeNamedFieldCount] = {
        "division_hash   ", "protocol_version", "transaction_type", "transaction_id  ",
        "reserved_use    ", "total_bytes     ", "division_length ", "division_offset ",
        "division_RC     ", "application_RC  "};
    std::string dump;
    for (std::size_t i = 0; i < ZazeNamedFieldCount; ++i) {
        if (i > 0)
            dump += "\r\n";
        dump += std::string(27, ' ') + labels[i] + ": " +
                std::string(header.Text(static_cast<TZazeField>(i)));
    }
    return dump;
}

void TCustomZAZEProtocol::WriteDebugFile(const std::string& text) {
    std::lock_guard<std::mutex> lock(DebugMutex());
    std::ofstream file(debugFile_, std::ios::binary | std::ios::app);
    file << "\r\n" << Stamp(Clock->SystemNow()) << "\r\n" << text;
    file.close();
    // The debug file only describes the run: a full disk or a removed folder must not end a
    // transmission that the office may already have taken. Said once a run.
    if (!file && !debugWriteFailed_) {
        debugWriteFailed_ = true;
        LogServer("g3ZAZE TCustomZAZEProtocol.WriteDebugFile: could not write to " + debugFile_ +
                  "; the transmission goes on without its debug file");
    }
}

void TCustomZAZEProtocol::Debug(const std::string& text) {
    const std::string shown = MaskAuthorization(text);
    if (debugOpen_)
        WriteDebugFile(shown);
    if (OnZAZEDebug) {
        std::string message = shown;
        OnZAZEDebug(*this, message);
    }
}

void TCustomZAZEProtocol::FlushHttpDebug() {
    if (!commandLines_.empty())
        Debug("<OnCommand:>\r\n" + commandLines_);
    if (!headerLines_.empty())
        Debug("<OnHeaderEnd:>\r\n" + headerLines_);
    commandLines_.clear();
    headerLines_.clear();
}

void TCustomZAZEProtocol::HookDebugEvents(bool on) {
    TSSLSocket& socket = http_->CtrlSocket();
    if (!on) {
        http_->OnSessionConnected = nullptr;
        http_->OnCommand = nullptr;
        http_->OnHeaderData = nullptr;
        http_->OnDisplay = nullptr;
        socket.OnTunnelProxyError = nullptr;
        socket.OnDebugDisplay = nullptr;
        return;
    }
    // The connection's outcome and the tunnel's refusal decide the error of a failed post.
    http_->OnSessionConnected = [this](THttpSCli&, std::uint16_t error) { sessionError_ = error; };
    socket.OnTunnelProxyError = [this](TTunnelProxySocket&, int code, const std::string& text) {
        Debug("<TunnelProxyError:>\r\nError Code: " + std::to_string(code) + "\r\n" + text +
              "\r\n</TunnelProxyError:>\r\n");
        tunnelError_ = true;
        SetError(ZazeErrorTunnel, text);
    };
    if (!debugOpen_ && !OnZAZEDebug)
        return;
    http_->OnCommand = [this](THttpSCli&, const std::string& line) {
        commandLines_ += MaskAuthorization(line) + "\r\n";
    };
    http_->OnHeaderData = [this](THttpSCli&, const std::string& line) {
        headerLines_ += line + "\r\n";
    };
    http_->OnDisplay = [this](THttpSCli&, const std::string& text) {
        Debug("<OnDisplayHTTPDump:>\r\n" + text);
    };
    socket.OnDebugDisplay = [this](TTunnelProxySocket&, const std::string& text) {
        Debug("<OnDisplay:>\r\n" + text);
    };
}

} // namespace eqir
