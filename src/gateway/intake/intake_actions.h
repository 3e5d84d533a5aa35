#pragma once
/// The validate (with or without PDF preview) and import actions: a package is validated by
/// its form application into a validated draft, which a preview renders and an import turns
/// into an application of the state and folder asked for. Argument order: the session first.

#include "platform/string_list.h"

#include <functional>
#include <string>

namespace eqir {

class TPMSSOAPServerUser;

/// Writes the information document of the request's application; the flag selects validated
/// drafts. The gateway's information action, handed in by the registration.
using TPMSInformationWriter = std::function<void(TPMSSOAPServerUser&, bool validatedDraft)>;

/// The request's package as staged for a preview or an import, and its new validated draft.
struct TStagedPackage {
    /// The work folder's "Import", holding a copy of the package under its own name.
    std::string ImportFolder;
    /// The package renamed after the work folder; what the form application validated.
    std::string StagedName;
    /// The package carries signatures: they are in SignaturesFile, facsimiles in FaxFiles.
    bool Signed = false;
    std::string SignaturesFile;
    TStringList FaxFiles;
    int FormId = -1;
    int ApplSeqNo = -1;
    /// The form application is driven over CORBA.
    bool Kind3 = false;
    /// Red validations the form application's validation left on the draft.
    int Red = 0;
};

/// Called once the package's signatures are known, before anything is validated; raises to
/// refuse the package.
using TSignaturesCheck = std::function<void(const TStagedPackage&)>;

/// The package attached to the request in the work folder; empty without an attachment.
std::string RequestPackagePath(TPMSSOAPServerUser& session);

/// Stages the package: reads its signatures, copies it into "Import", renames it, validates it
/// into a new draft and makes that draft the request's application. `checkSignatures` runs
/// before the package is validated.
TStagedPackage StagePackage(TPMSSOAPServerUser& session, const std::string& packagePath,
                            const TSignaturesCheck& checkSignatures = {});

/// The validate action without preview: the package validated, its draft emptied; the answer
/// is the form application's document.
void Validate(TPMSSOAPServerUser& session, const std::string& packagePath);
/// The validate action with "pdf_preview": the package's PDFs (signed as it says) zipped with
/// the draft's information, or the refusal 72 when a blocking validation fired.
void PreviewPDF(TPMSSOAPServerUser& session, const TPMSInformationWriter& information);
/// The import action: the package validated again and its draft made a draft ("F"), ready to
/// sign ("S") or, signed for transmission, ready to send ("R") in the request's folder.
void Import(TPMSSOAPServerUser& session, const TPMSInformationWriter& information);

/// The validate action as the request asks (with or without preview).
void ValidateRequest(TPMSSOAPServerUser& session, const TPMSInformationWriter& information);

} // namespace eqir
