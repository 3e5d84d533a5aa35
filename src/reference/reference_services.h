#pragma once
/// The reference-data services the file manager reaches through `IExchange`, and the one call
/// with which the program registers them.

#include "app/services/session_services.h"

namespace eqir {

class TReferenceServices final : public IExchange {
public:
    std::unique_ptr<IReferenceState> CreateSessionState(TServerUser& session) override;
    /// The export package of one form; false outside a file-manager session.
    bool ExportFormToFile(TServerUser& session, const std::string& targetPath, std::int32_t formID,
                          const std::string& completionEvent) override;
    /// The fee-sheet list of the fees screen; null outside a file-manager session.
    std::unique_ptr<IFeeFormList> CreateFeeFormList(TServerUser& session,
                                                    const std::string& currencyControl,
                                                    const std::string& feeCodes) override;
    /// The session's update driver; null outside a file-manager session.
    std::unique_ptr<IUpdateImport> CreateUpdateImport(TServerUser& session) override;
};

/// Puts the reference services into the registry the program hands to its sessions.
void RegisterReferenceServices(TSessionServices& services);

} // namespace eqir
