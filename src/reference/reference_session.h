#pragma once
/// The one place the reference-data screens keep per-session data. Made by the exchange
/// service at the client start-up of a file-manager session and freed at its logout.

#include "app/services/session_services.h"
#include "reference/address_book/address_book_state.h"
#include "reference/exchange/export_screen.h"
#include "reference/maintenance/mnt_viewer.h"

namespace eqir {

class TUser;

/// The address book's state (its lists, role editors and import) and, later, that of the
/// exchange, maintenance and fees screens.
class TReferenceSession final : public IReferenceState, public TAddressBookState {
public:
    explicit TReferenceSession(TUser& session)
        : TAddressBookState(session), Maintenance(session), Exports(session) {}

    /// The code-table viewer's state.
    TConstMntE Maintenance;
    /// The export screen's, export run's and restore's state.
    TConstExportsXml Exports;
};

/// The reference state of a file-manager session; null for any other session or before the
/// client start-up made it.
TReferenceSession* ReferenceOf(TServerUser& session);

} // namespace eqir
