#pragma once
/// The one place the reference-data screens keep per-session data: the address book's lists
/// and role editors. Made by the exchange service at the client start-up of a file-manager
/// session and freed at its logout.

#include "app/services/session_services.h"
#include "reference/address_book/addr_data_list.h"
#include "reference/address_book/const_names.h"
#include "reference/address_book/role_data_list.h"

#include <memory>

namespace eqir {

class TUser;

class TReferenceSession final : public IReferenceState {
public:
    explicit TReferenceSession(TUser& session) : Session(session) {}
    /// The lists go before the session they registered with.
    ~TReferenceSession() override;

    /// Makes the contact and role lists of the address book (the role list registers itself).
    void CreateAddressLists();
    /// Withdraws and frees them.
    void FreeAddressLists();

    TUser& Session;
    TConstNames Names;
    std::unique_ptr<TAddrDataList> AddrList;
    std::unique_ptr<TRoleDataList> RoleList;
};

/// The reference state of a file-manager session; null for any other session or before the
/// client start-up made it.
TReferenceSession* ReferenceOf(TServerUser& session);

} // namespace eqir
