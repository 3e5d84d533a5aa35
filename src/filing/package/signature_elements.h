#pragma once
/// Signatories as XML: the "signatory" elements of a request document (written before
/// rendering, read back by the gateway) and the signatories section of "internal.xml".

#include "filing/package/sign_person.h"

#include <string>

struct _xmlNode;

namespace eqir {

/// Empties every "signatories" element of the file and writes one "signatory" per person
/// (with `skipIncomplete`, not those without appname whose signature or file is empty), or
/// the placeholder when there is none. A person without a date gets today's. True, and the
/// file saved, when the file has a "signatories" element; otherwise false and untouched.
bool WriteSignaturesToXml(const std::string& xmlFile, TSignPersonList& persons,
                          bool skipIncomplete);
/// Fills the record from a "signatory" element of a request document.
void ReadSignatoryElement(_xmlNode* signatory, TSignPerson& person);
/// Appends a record per "signatory" of the root (when it is "signatories") or of its first
/// "signatories" child; true when at least one was read.
bool ReadSignatoriesXml(const std::string& xmlFile, TSignPersonList& persons);
/// Fills the record from the child elements of a "signatory" of "internal.xml" ("type" 1 when
/// it is no number; a "file" that is no bare name is dropped and logged).
void ReadInternalSignatory(_xmlNode* signatory, TSignPerson& person);
/// Appends a record per signature of the signatories section of "internal.xml"; with
/// "localize" "3" the capacity carries "|" and the signer's name.
void ReadInternalSignatories(const std::string& internalFile, TSignPersonList& persons);

/// Today as "yyyymmdd".
std::string TodayYMD();

} // namespace eqir
