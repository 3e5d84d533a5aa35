/*
 * Owns one session's address list and the role list built over it, and registers the address list
 * with the session as a grid data server under AddrDataListName. Destruction also unregisters the
 * import grid and abandons any pending import.
 */
#include "reference/address_book/address_book_state.h"

#include "app/session/user.h"

namespace eqir {

namespace {

/// Prefix of the address book's role collection.
constexpr const char* RoleCollectionPrefix = "colRole";

} // namespace

TAddressBookState::~TAddressBookState() {
    if (Import.Grid)
        Session.RemoveDGDataListServer("ImportAGridList");
    Import.Abandon(Session);
    FreeAddressLists();
}

void TAddressBookState::CreateAddressLists() {
    FreeAddressLists();
    // The role list keeps a reference to *AddrList, so it is created after the address list.
    AddrList = std::make_unique<TAddrDataList>(Session);
    RoleList = std::make_unique<TRoleDataList>(Session, RoleCollectionPrefix, *AddrList, Names);
    Session.AddDGDataListServer(AddrDataListName, *AddrList);
}

void TAddressBookState::FreeAddressLists() {
    // The list is unregistered from the session before it is destroyed. The role list is freed
    // before the address list it refers to.
    if (AddrList)
        Session.RemoveDGDataListServer(AddrDataListName);
    RoleList.reset();
    AddrList.reset();
}

} // namespace eqir
