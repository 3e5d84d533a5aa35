#pragma once
/// The gateway's sign action and the signatures of a package: the signatures file, its check,
/// and their application through the form application (kind 3) or the rebuilt package.

#include "platform/string_list.h"

#include <string>

namespace eqir {

class TPMSSOAPServerUser;

/// The signatures file of the work folder and the DTD it is checked against.
inline constexpr const char* SignaturesFileName = "PMSInputSignatures.xml";
inline constexpr const char* SignaturesDTDName = "PMS_Sign_xml.dtd";

/// Writes (or overwrites) the work folder's signatures file: the document type line directly
/// followed by `signatoriesXml`; its path.
std::string WriteSignaturesFile(TPMSSOAPServerUser& session, const std::string& signatoriesXml);

/// True when the signatures file validates against config/dtd's DTD (a copy in the work folder
/// that goes afterwards, also on failure); the file's own SYSTEM id is never followed.
bool ValidateSignaturesFile(TPMSSOAPServerUser& session, const std::string& signaturesFile);

/// The signatures the work folder's "package-data.xml" carries: undated signatories dropped,
/// the rest written as the signatures file (`signaturesFile`), each facsimile's work-folder path
/// added to `faxFiles`. False without any, without "package-data.xml", or for a signatory
/// without "electronic-signature" (logged); raises 57 for an enhanced signature and 67 for a
/// facsimile name that is not one plain file name.
bool CheckSignatoriesInPackageData(TPMSSOAPServerUser& session, std::string& signaturesFile,
                                   TStringList& faxFiles);

/// Applies the signatures file to the application and, when final, signs it for transmission
/// and makes it ready to send; stores the results.
void CompleteSignatures(TPMSSOAPServerUser& session, int applSeqNo, const std::string& signaturesFile,
                        bool kind3, bool final, const TStringList& faxFiles);
/// Merges the signatures file into "internal.xml" (54 when that fails) and rebuilds the package.
void MergeSignatories(TPMSSOAPServerUser& session, int applSeqNo, const std::string& signaturesFile,
                      TStringList& outputs);
/// Renders the application's package with its form type's settings (38 when the form type is
/// not found); the files written are added to `outputs`.
void RebuildPackage(TPMSSOAPServerUser& session, int applSeqNo, TStringList& outputs);
/// Writes the signatures into the kind-3 files and re-renders through the form application.
void ApplySignaturesByFormApplication(TPMSSOAPServerUser& session, const std::string& signaturesFile);
/// Writes the signatories into the form archive of the work folder and replaces its stored copy.
void UpdateFormArchive(TPMSSOAPServerUser& session, const std::string& workFolder,
                       const std::string& signaturesSource);
/// Stores "internal.xml", the outputs and facsimiles and, when final, the signed files, and
/// sets the status "R".
void StoreSignedFiles(TPMSSOAPServerUser& session, int applSeqNo, bool final, const TStringList& faxFiles,
                      const TStringList& outputs);

/// The sign action.
void Sign(TPMSSOAPServerUser& session);

} // namespace eqir
