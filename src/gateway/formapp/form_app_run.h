#pragma once
/// Driving a form-editing application as its GUI engine: where it is reached, the
/// initialisation string and command line it is given, the event that makes it validate or
/// render a package, and the one item of its answer the gateway reads.

#include "gateway/clients/gui_engine_client.h"
#include "gateway/clients/server_sender.h"

#include <chrono>
#include <string>
#include <vector>

namespace eqir {

class IClock;
class TPMSSOAPServerUser;

/// The kind of form application reached over CORBA as "PCTGUIEngine" ("Localize" 3).
inline constexpr int CorbaFormAppLocalize = 3;
/// "[PMS] FormAppTimeoutSeconds": the longest a form application may take over the event
/// that makes it validate or render (a hung one must not hold the gateway's worker).
inline constexpr std::chrono::seconds DefaultFormAppTimeout{900};

/// Where a form application's server is and as which engine it is driven.
struct TFormAppTarget {
    bool Corba = false;
    std::string EngineName;
    std::string Host;
    int Port = 0;
    /// "inet:" host ":" port.
    std::string Address() const;
};

/// The "[General]" keys of a form application's own configuration file that say where it
/// listens; a port it does not set is 0.
struct TFormAppSettings {
    std::string TemplateName{};
    std::string IPAddress{};
    int Localize = 0;
    int FormType = 0;
    int CorbaPort = 0;
    int SOAPPort = 0;
};
TFormAppSettings ReadFormAppSettings(const std::string& iniFile);

/// The target of a form application (`corba` for a form type of Localize 3): the program's
/// own CORBA or SOAP port plus 100 × Localize + FormType unless the application sets its own
/// port; its "IPAddress", else `defaultHost`.
TFormAppTarget FormAppTarget(const TFormAppSettings& formApp, bool corba, int ownCorbaPort,
                             int ownSoapPort, const std::string& defaultHost);

/// The "||"-joined items of a form application's initialisation string. Each name is set
/// once (any case): an item that would set a name again raises, so no item from a request
/// can replace one of the server's.
class TFormAppInitString {
public:
    /// Appends "name=value"; raises for an empty or repeated name.
    void Add(const std::string& name, const std::string& value);
    /// Appends an item given as "name=value" (an office-specific parameter), unchanged.
    void AddItem(const std::string& item);
    /// The items joined by "||".
    std::string Text() const;

private:
    std::vector<std::string> names_;
    std::vector<std::string> items_;
};

/// The command line a form application is given: the program's path, the engine and address,
/// and the initialisation string, each in double quotes.
std::string FormAppCommandLine(const std::string& programPath, const TFormAppTarget& target,
                               const std::string& initString);

/// The writer of an event for a form application, kept with the gateway session it serves.
class TPMSServerSender : public TServerSender {
public:
    TPMSServerSender(TPMSSOAPServerUser& session, std::string eventName, TIdentitySource identity = {});

    /// The value of the item "PMSClient._Message" (any case) of an answer token text; empty
    /// when the answer has none or is no token text.
    static std::string ReadOutput(const std::string& answer);

    TPMSSOAPServerUser& Session;
};

/// What a run takes from outside the session: the bound of each call (the event is never
/// posted twice), and for tests the clock and identity.
struct TFormAppRunOptions {
    std::chrono::seconds Timeout = DefaultFormAppTimeout;
    /// The clock the default clients wait their retry delays on (the system's when null).
    IClock* Clock = nullptr;
    TServerSender::TIdentitySource Identity;
};

/// "[PMS] FormAppTimeoutSeconds" from the configuration file (at least 1 s).
std::chrono::seconds ReadFormAppTimeout();

/// The form-application step of the configuration: the path of the form type's own
/// configuration file, from "eQIR Applications" by its FormCode. Raises 60 with the code for
/// an empty code, a code of no installed form type, or (except over CORBA) no entry.
std::string GetFormAppIniFile(TPMSSOAPServerUser& session, const std::string& formTypeCode);

/// One run of the form application of a package's form type: connect, "InitStr", the opening
/// event with the command line, "Client.OnDestroy". `formStatus` goes only with "-vd";
/// `folderId` is the folder of a new draft. Answers the "PMSClient._Message" of the event's
/// answer. Raises 60, "Operation failed!" when the connection fails, or the client's error.
std::string RunFormApplication(TPMSSOAPServerUser& session, const std::string& formTypeCode,
                               const std::string& mode, const std::string& formStatus,
                               const std::string& file, const std::string& folderId,
                               const TFormAppRunOptions& options = {});

} // namespace eqir
