/*
 * Copies a signatory while keeping its own date, and maps sign types to signature kinds.
 */
#include "filing/package/sign_person.h"

namespace eqir {

// The date is saved first because the whole-object assignment overwrites it.
void TSignPerson::Assign(const TSignPerson& source) {
    const std::string date = Date;
    *this = source;
    Date = date;
}

// Smart card, soft certificate and any unknown type all map to pkcs7.
int SignatureKindOf(int signType) {
    switch (signType) {
    case SignTypedText:
        return SignatureTextString;
    case SignFacsimile:
        return SignatureFaxImage;
    default:
        return SignaturePkcs7;
    }
}

} // namespace eqir
