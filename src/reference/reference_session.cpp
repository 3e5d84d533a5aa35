#include "reference/reference_session.h"

#include "app/session/user.h"

namespace eqir {

/// Prefix of the address book's role collection.
constexpr const char* RoleCollectionPrefix = "colRole";

TReferenceSession::~TReferenceSession() {
    FreeAddressLists();
}

void TReferenceSession::CreateAddressLists() {
    FreeAddressLists();
    AddrList = std::make_unique<TAddrDataList>(Session);
    RoleList = std::make_unique<TRoleDataList>(Session, RoleCollectionPrefix, *AddrList, Names);
    Session.AddDGDataListServer(AddrDataListName, *AddrList);
}

void TReferenceSession::FreeAddressLists() {
    if (AddrList)
        Session.RemoveDGDataListServer(AddrDataListName);
    RoleList.reset();
    AddrList.reset();
}

TReferenceSession* ReferenceOf(TServerUser& session) {
    auto* user = dynamic_cast<TUser*>(&session);
    return user ? dynamic_cast<TReferenceSession*>(user->ReferenceState.get()) : nullptr;
}

} // namespace eqir
