/*
 * Narrows a session to a file-manager session, then to its stored reference state; a failure at
 * either step gives null.
 */
#include "reference/reference_session.h"

#include "app/session/user.h"

namespace eqir {

TReferenceSession* ReferenceOf(TServerUser& session) {
    auto* user = dynamic_cast<TUser*>(&session);
    return user ? dynamic_cast<TReferenceSession*>(user->ReferenceState.get()) : nullptr;
}

TAddressBookState* AddressBookOf(TServerUser& session) {
    return ReferenceOf(session);
}

} // namespace eqir
