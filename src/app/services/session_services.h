#pragma once
/// Services of the higher libraries (signing and filing, user administration, reference data
/// and exchange) as the file manager calls them. This library owns the interfaces; the program
/// fills one `TSessionServices` registry with the implementations, tests with recording fakes.
/// A service that is not registered answers neutral values, and a command that needs one shows
/// the "not available" box (`ShowNotAvailable`) and changes nothing.

#include "app/services/exec_main.h"
#include "platform/string_list.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eqir {

class IFilingLedger;
class TServerForm;
class TServerUser;
class TUserOptions;

/// The user-administration object of a session, made by the main window's administration
/// command and freed when its window closes.
class IAdmin {
public:
    virtual ~IAdmin() = default;
    /// Opens the administration window modally; its closing runs `closingEvent`.
    virtual void ShowAdministration(const std::string& closingEvent) = 0;
    /// Frees the administration frames and window on the client and withdraws their lists.
    virtual void CloseAdministration() = 0;
};

/// User administration and settings.
class IAdministration {
public:
    virtual ~IAdministration() = default;
    /// The administration object of the session over its database connection.
    virtual std::unique_ptr<IAdmin> CreateAdmin(TServerUser& session) = 0;
};

/// The fee-sheet list of the fees screen.
class IFeeFormList {
public:
    virtual ~IFeeFormList() = default;
};

/// The update controller of a session.
class IUpdateImport {
public:
    virtual ~IUpdateImport() = default;
    /// Collects the due update packages and, when there are any, applies them step by step.
    virtual void Start(TServerUser& session) = 0;
    /// The step behind the client event "case_InsertUpdate".
    virtual void Step(TServerUser& session) = 0;
};

/// The per-session state of the reference-data screens (address book, exchange, maintenance,
/// fees); opaque to the file manager, which only holds and frees it.
class IReferenceState {
public:
    virtual ~IReferenceState() = default;
};

/// Reference data, maintenance and exchange.
class IExchange {
public:
    virtual ~IExchange() = default;
    /// The state of one logged-in session; made at the client start-up, freed at its logout.
    virtual std::unique_ptr<IReferenceState> CreateSessionState(TServerUser& session) = 0;
    /// Writes the form as an XML package (a zip, or a folder when the path ends in "\"); an
    /// empty path writes the pending-request package; runs the completion event when given.
    /// False when the package could not be built or written.
    virtual bool ExportFormToFile(TServerUser& session, const std::string& targetPath,
                                  std::int32_t formID, const std::string& completionEvent) = 0;
    virtual std::unique_ptr<IFeeFormList> CreateFeeFormList(TServerUser& session,
                                                            const std::string& currencyControl,
                                                            const std::string& feeCodes) = 0;
    virtual std::unique_ptr<IUpdateImport> CreateUpdateImport(TServerUser& session) = 0;
};

/// The export and import lists that the main window reads and sets (held per session from its
/// creation to its logout).
struct TExportConstants {
    /// Names with FormIDs.
    TStringList ExportList;
    std::string ImportFileName;
    bool StartedFromMain = false;
    bool ToFolders = false;
};

/// The maintenance-table viewer's state that the maintenance screen reads.
struct TMntConstants {
    std::int32_t FormType = 0;
};

/// Makes one shared screen object; may raise, which stops the start.
using TScreenFactory = std::function<std::unique_ptr<TServerForm>()>;

/// The services the program wires. Each slot may stay empty.
struct TSessionServices {
    /// Makes the executor of one session.
    std::function<std::unique_ptr<IExecMain>(TServerUser& session, TExecMainState& state)>
        CreateExecMain;
    /// The one owner of a filing's durable state (filing_ledger_service.h).
    std::shared_ptr<IFilingLedger> FilingLedger;
    std::shared_ptr<IAdministration> Administration;
    std::shared_ptr<IExchange> Exchange;
    /// Screens of the higher libraries: form name (any case) and factory.
    std::vector<std::pair<std::string, TScreenFactory>> Screens;

    /// Registers or replaces the factory of a form name.
    void RegisterScreen(const std::string& formName, TScreenFactory factory);
    /// The factory of a form name; null when none is registered.
    const TScreenFactory* FindScreen(std::string_view formName) const;
};

/// Shows the box "This function is not available on this server." and logs
/// "<service>.<operation> not available" at level 2.
void ShowNotAvailable(TServerUser& session, std::string_view service, std::string_view operation);

/// The service when registered; otherwise shows the "not available" box for
/// `service`.`operation` and gives null, so that the caller changes nothing.
template <class Service>
Service* ServiceOrNotAvailable(TServerUser& session, Service* service, std::string_view name,
                               std::string_view operation) {
    if (!service)
        ShowNotAvailable(session, name, operation);
    return service;
}

/// The keys FormAppl × 100 + FormTyp of the installed form types joined by ", "; "0" when none
/// is installed.
std::string InstalledFormTypeCodes(const TUserOptions& options);

} // namespace eqir
