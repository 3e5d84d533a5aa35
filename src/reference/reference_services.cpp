/*
 * Builds the reference-data objects a session asks for through the exchange interface, and
 * registers the reference screens by name. Each service first narrows the generic server session
 * to a file-manager session with dynamic_cast; any other session gets null or false instead of an
 * object. RegisterReferenceServices fills the registry that sessions later use, both the exchange
 * itself and one factory per screen name.
 */
#include "reference/reference_services.h"

#include "app/session/user.h"
#include "reference/address_book/address_book_form.h"
#include "reference/address_book/csv_import.h"
#include "reference/exchange/export_package.h"
#include "reference/exchange/export_screen.h"
#include "reference/fees/fee_lists.h"
#include "reference/fees/fees_screen.h"
#include "reference/maintenance/ins_update.h"
#include "reference/maintenance/mnt_edit_form.h"
#include "reference/reference_session.h"

namespace eqir {

std::unique_ptr<IReferenceState> TReferenceServices::CreateSessionState(TServerUser& session) {
    // dynamic_cast gives null for a session that is not a TUser, so such a session gets no
    // reference state.
    auto* user = dynamic_cast<TUser*>(&session);
    if (!user)
        return nullptr;
    return std::make_unique<TReferenceSession>(*user);
}

bool TReferenceServices::ExportFormToFile(TServerUser& session, const std::string& targetPath,
                                          std::int32_t formID, const std::string& completionEvent) {
    auto* user = dynamic_cast<TUser*>(&session);
    // The eqir:: qualification is needed: an unqualified name inside this member would find the
    // member itself rather than the free function.
    return user && eqir::ExportFormToFile(*user, targetPath, formID, completionEvent);
}

std::unique_ptr<IFeeFormList> TReferenceServices::CreateFeeFormList(
    TServerUser& session, const std::string& currencyControl, const std::string& feeCodes) {
    auto* user = dynamic_cast<TUser*>(&session);
    // The fee list also needs the session's database; a session without one gets null.
    if (!user || !user->Database)
        return nullptr;
    return std::make_unique<TQZFeeFormList>(*user, currencyControl, feeCodes);
}

std::unique_ptr<IUpdateImport> TReferenceServices::CreateUpdateImport(TServerUser& session) {
    auto* user = dynamic_cast<TUser*>(&session);
    if (!user)
        return nullptr;
    return std::make_unique<TInsUpdate>(*user);
}

void RegisterReferenceServices(TSessionServices& services) {
    services.Exchange = std::make_shared<TReferenceServices>();
    // Each factory makes a new form on every call; the screen name "FMFrmCountryInfo" is served by
    // the maintenance edit form.
    services.RegisterScreen("FMFrmAddrBook", [] { return std::make_unique<TFormAddressBook>(); });
    services.RegisterScreen("FMFrmCountryInfo", [] { return std::make_unique<TFormMntEdit>(); });
    services.RegisterScreen("FMFrmImportA", [] { return std::make_unique<TFormImportA>(); });
    services.RegisterScreen("FMFrmFees", [] { return std::make_unique<TFormFees>(); });
    services.RegisterScreen("FrmInsUpdate", [] { return std::make_unique<TFormInsUpdate>(); });
    services.RegisterScreen("FMFrmExportsXml", [] { return std::make_unique<TFormExportsXml>(); });
}

} // namespace eqir
