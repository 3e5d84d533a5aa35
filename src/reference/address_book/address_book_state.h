#pragma once
/// What the address book keeps per session: its lists, the role editors' items and the state
/// of a CSV import. The reference library's session state holds it; the screens find it with
/// `AddressBookOf`.

#include "reference/address_book/addr_data_list.h"
#include "reference/address_book/const_names.h"
#include "reference/address_book/csv_import.h"
#include "reference/address_book/role_data_list.h"

#include <memory>
#include <string>

namespace eqir {

class TServerUser;
class TUser;

class TAddressBookState {
public:
    explicit TAddressBookState(TUser& session) : Session(session) {}
    /// The lists go before the session they registered with; an unfinished import is rolled
    /// back.
    virtual ~TAddressBookState();

    /// Makes the contact and role lists and registers "AddrDataList" (the role list registers
    /// itself).
    void CreateAddressLists();
    /// Withdraws and frees them.
    void FreeAddressLists();

    TUser& Session;
    TConstNames Names;
    std::unique_ptr<TAddrDataList> AddrList;
    std::unique_ptr<TRoleDataList> RoleList;
    TConstImpA Import;
};

/// The address book state of a file-manager session; null for any other session or before
/// the client start-up made it. Defined by the reference library's session state.
TAddressBookState* AddressBookOf(TServerUser& session);

} // namespace eqir
