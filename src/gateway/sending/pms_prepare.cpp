/*
 * Builds a signed transmission package in a session's work folder and holds the checks that
 * gateway actions share. PreparePackage takes the first zip of the work folder. For kind 3 it
 * rebuilds the form application's own package; for any other kind it unpacks and repacks the zip
 * together with the work folder's documents. It then writes the zip's SHA-1 into the header, sets
 * up the signer from PmsMode, archives the header alone in a "Sent" folder and signs that archive
 * and the zip. PrepareSSL switches off the raising of crypto and PKCS#11 errors, and
 * TKeepCryptoModes puts back the modes it captured when its scope ends.
 */
#include "gateway/sending/pms_prepare.h"

#include "app/settings/user_options.h"
#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"
#include "filing/package/store_package_file.h"
#include "filing/sign/sign_component.h"
#include "filing/sign/smartcard_checker.h"
#include "data/local_query.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/mini_zip.h"
#include "foundation/sha1.h"
#include "foundation/xml_manager.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/package/pms_package.h"
#include "gateway/session/pms_session.h"
#include "net/ssl_context.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <libxml/tree.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace eqir {

namespace {

// Empties a sub-folder of the work folder (made when missing); its path with a trailing "/".
std::string EmptySubFolder(const std::string& folder) {
    // Removing the old tree first keeps files from an earlier run out of the zip made from this
    // folder.
    if (DirectoryExists(folder))
        DeleteFolderTree(folder, true);
    ForceDirectories(folder);
    return IncludeTrailingPathDelimiter(folder);
}

// Zips every file of the folder into a new zip (an older one is replaced).
bool ZipWholeFolder(const std::string& zip, const std::string& folder) {
    if (FileExists(zip))
        std::remove(zip.c_str());
    // The "*" mask takes every file of the folder.
    return ZipFolder(zip, folder, "*");
}

// Searches depth-first through the node, its following siblings and all their descendants, and
// returns the first match. For <a><b><c/></b><c/></a>, a search for "c" from a returns the c
// nested in b.
xmlNode* FirstElementNamed(xmlNode* node, const char* name) {
    for (; node; node = node->next) {
        if (node->type != XML_ELEMENT_NODE)
            continue;
        if (xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0)
            return node;
        if (xmlNode* found = FirstElementNamed(node->children, name))
            return found;
    }
    return nullptr;
}

std::string ContentOf(xmlNode* node) {
    // xmlNodeGetContent joins the text of all descendants; a null result becomes "" and the buffer
    // is freed here.
    xmlChar* text = xmlNodeGetContent(node);
    std::string value = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return value;
}

// The digest into the header's first "wad-message-digest" and ", PMS" after its software
// version; saved only when something changed.
void MarkHeader(const std::string& headerFile, const std::string& digest) {
    TXMLManager xml(headerFile);
    if (!xml.Document)
        throw Exception("The package header " + ExtractFileName(headerFile) + " cannot be read");
    xmlNode* root = xmlDocGetRootElement(xml.Document);
    bool changed = false;
    // Only the first such element is updated, and a header without one gets none added.
    if (xmlNode* node = FirstElementNamed(root, "wad-message-digest")) {
        if (ContentOf(node) != digest) {
            xmlNodeSetContent(node, reinterpret_cast<const xmlChar*>(digest.c_str()));
            changed = true;
        }
    }
    xmlNode* software = FirstElementNamed(root, "application-software");
    // The version is looked for only inside application-software, so a software-version elsewhere
    // is left alone.
    if (xmlNode* version = software ? FirstElementNamed(software->children, "software-version") : nullptr) {
        const std::string text = ContentOf(version);
        // Any "PMS" in the text stops the marking, so "5.2" becomes "5.2, PMS" once and stays that
        // way on later runs.
        if (text.find("PMS") == std::string::npos) {
            const std::string marked = text + ", PMS";
            // xmlNodeSetContent reads entity references in its text, so the version is escaped to
            // keep "&" or "<" literal.
            xmlChar* escaped = xmlEncodeSpecialChars(xml.Document, reinterpret_cast<const xmlChar*>(marked.c_str()));
            xmlNodeSetContent(version, escaped);
            xmlFree(escaped);
            changed = true;
        }
    }
    if (changed)
        xml.SaveToFile(headerFile);
}

// The form application's own package rebuilt in the work folder; the header file it carries.
std::string PrepareFormAppPackage(TPMSSOAPServerUser& session, const std::string& work,
                                  std::string headerFile) {
    ExtractStoredPackage(session, session.Request.GetAction().ApplicationId);
    const std::string base = work + FormAppBaseName;
    const std::string formZip = base + ".zip", formHeader = base + ".xml", archive = base + ".zi_";
    const TPMSPackageLimits limits = ReadPackageLimits();
    // The "work" sub-folder is emptied first, so only this package's entries are zipped.
    std::string sub = EmptySubFolder(work + "work");
    if (FileExists(formZip) && !UnpackMissingEntries(formZip, sub, limits))
        throw Exception("Unzip operation failed!");
    // The unpacked request.xml is stored with the application as a signed-kind file inside an edit
    // transaction.
    if (FileExists(sub + "request.xml"))
        InEditTransaction(session.Database,
                          [&] { StoreWorkFile(session, sub + "request.xml", PMSSignedFileKind); });
    // A header carried in the zip replaces the caller's path, which otherwise stays work +
    // "pkgheader.xml".
    if (FileExists(sub + "pkgheader.xml")) {
        CopyFileOver(sub + "pkgheader.xml", formHeader);
        headerFile = formHeader;
    }
    if (FileExists(archive)) {
        // With a ".zi_" archive the folder is emptied again, so the rebuilt zip comes from that
        // archive plus the work folder's images, not from the first zip. A failed unpack leaves
        // the folder empty.
        sub = EmptySubFolder(work + "work");
        if (UnpackMissingEntries(archive, sub, limits)) {
            DeleteFilesInFolder(sub, "*-pkgh.xml");
            DeleteFilesInFolder(sub, "Pct101.PDF");
            for (const char* mask : {"*.jpg", "*.tif", "*.jpeg", "*.tiff"})
                CopyFilesByMask(mask, work, sub, nullptr);
        }
    }
    // The form zip is written over with the folder's contents.
    if (!ZipWholeFolder(formZip, sub))
        throw Exception("Zip-operation failed!");
    return headerFile;
}

void PrepareOtherPackage(const std::string& work, const std::string& zip, const std::string& headerFile) {
    // The header is checked before anything is unpacked.
    if (!FileExists(headerFile))
        throw Exception("pkgheader.xml is not found!");
    const std::string unzip = EmptySubFolder(work + "Unzip");
    if (!UnpackMissingEntries(zip, unzip, ReadPackageLimits()))
        throw Exception("Unzip operation failed!");
    for (const char* mask : {"*.xml", "*.pdf", "*.tif", "*.jpg"})
        CopyFilesByMask(mask, work, unzip, nullptr);
    // Deletion runs after the copies, so a copied file matching these masks (sign.xml through
    // "*.xml") is removed too.
    for (const char* mask : {"sign.xml", "internal.xml", "*_bo.xml", "*.bin", "*.val", "*.p12"})
        DeleteFilesInFolder(unzip, mask);
    if (!ZipWholeFolder(zip, unzip))
        throw Exception("Zip-operation failed!");
}

// The signing component set up from "[PMS] PmsMode"; raises the set-up's refusals.
void SetUpSigner(TPMSSOAPServerUser& session, Te3Sign& signer) {
    const TUserOptions& options = *session.Options;
    // Mode 0 refuses, 1 signs with the smart card, 2 with a software certificate. Any other value
    // leaves the signer as constructed and signing still follows.
    switch (options.PmsMode) {
    case 0:
        throw EPMSException::WithText(0, "Not enabled");
    case 1:
        // A missing PIN raises 50 before the SSL context is touched.
        if (options.Pin.empty())
            throw EPMSException::Code(50);
        PrepareSSL(session);
        signer.SecurityPinLevel = 0;
        signer.EnterSecurityPin = true;
        signer.SecurityPin.Assign(options.Pin);
        signer.SecurityPasswordLevel = 0;
        signer.SetCertIndex(SmartcardCertIndex());
        break;
    case 2:
        // A missing or absent certificate file gives 61; only then is an empty password checked
        // (62).
        if (options.PmsSoftCertLoc.empty() || !FileExists(options.PmsSoftCertLoc))
            throw EPMSException::Code(61);
        if (options.PmsSoftPwd.empty())
            throw EPMSException::Code(62);
        signer.SecurityPasswordLevel = 0;
        signer.EnterSecurityPassword = true;
        signer.SoftwareKeyFileName = options.PmsSoftCertLoc;
        signer.SoftwareSecurity = true;
        signer.SecurityPassword.Assign(options.PmsSoftPwd);
        // A software certificate lists no token.
        signer.SetCertIndex(-1);
        break;
    default:
        break;
    }
}

// The component wipes the PIN once a smart-card signature used it: each signature gets it again.
void SignInto(Te3Sign& signer, const TSecretText& pin, const std::string& in, const std::string& out) {
    // SoftwareSecurity is set only in mode 2, so the PIN is restored for every smart-card
    // signature.
    if (!signer.SoftwareSecurity)
        signer.SecurityPin = pin;
    signer.InFileName = in;
    signer.OutFileName = out;
    // The output is written as a plain file, not as Base64.
    signer.Base64FileName.clear();
    signer.Base64 = false;
    signer.Sign();
    // The component reports through Error instead of throwing; its message becomes the parameter
    // of code 34.
    if (signer.Error)
        throw EPMSException::Code(34, {signer.ErrorMessage});
}

} // namespace

std::unique_ptr<TLocalQuery> OpenGatewayApplication(TPMSSOAPServerUser& session, int formId) {
    auto q = session.Database.NewQuery();
    q->SetSQL(" SELECT *  FROM forms f  JOIN patappl p ON f.applseqno = p.applseqno  WHERE f.formid = :formid ");
    q->ParamByName("formid").SetAsInteger(formId);
    q->Open();
    // The query is returned open on its record for the caller's fields. An absent row and a
    // forbidden or trash folder both give 17.
    if (q->Eof())
        throw EPMSException::Code(17);
    const int folder = q->FieldByName("folderid").AsInteger();
    if (folder == PMSTrashFolderId || !session.MayUseFolder(folder))
        throw EPMSException::Code(17);
    return q;
}

void CheckGatewayFormLock(TPMSSOAPServerUser& session, int formId) {
    std::string holder;
    // A false result means another session holds the lock; the trimmed holder goes with code 37.
    if (!session.Database.CheckFormLock(formId, holder))
        throw EPMSException::Code(37, {Trim(holder)});
}

void StoreWorkFile(TPMSSOAPServerUser& session, const std::string& path, int kind) {
    // The file is stored with the request's application, not with an id the caller passes.
    if (!StorePackageFile(session.Database, path, session.Request.GetAction().ApplicationId, kind))
        throw Exception("The file " + ExtractFileName(path) + " could not be stored");
}

TKeepCryptoModes::TKeepCryptoModes()
    : raiseCrypto_(CryptoErrors().RaiseCryptoErrors), raisePkcs11_(Pkcs11Errors().RaisePkcs11Errors) {}

TKeepCryptoModes::~TKeepCryptoModes() {
    CryptoErrors().RaiseCryptoErrors = raiseCrypto_;
    Pkcs11Errors().RaisePkcs11Errors = raisePkcs11_;
}

void PrepareSSL(TPMSSOAPServerUser& session) {
    // An empty SSLVersion falls back to "SSLv23".
    const std::string version = session.Options->SSLVersion.empty() ? "SSLv23" : session.Options->SSLVersion;
    // Crypto errors stop raising before the context is built, so a failing InitSSLContext gives
    // code 27. The PKCS#11 mode changes only after success.
    CryptoErrors().RaiseCryptoErrors = false;
    if (!InitSSLContext(version))
        throw EPMSException::Code(27);
    Pkcs11Errors().RaisePkcs11Errors = false;
}

int SmartcardCertIndex() { return CheckerSingleCertIndex(); }

void PreparePackage(TPMSSOAPServerUser& session, bool kind3) {
    const std::string work = session.GetWorkDir();
    const std::string zip = FirstZipIn(work);
    if (zip.empty())
        throw Exception("Zip is not found!");
    std::string headerFile = work + "pkgheader.xml";
    if (kind3)
        headerFile = PrepareFormAppPackage(session, work, headerFile);
    else
        PrepareOtherPackage(work, zip, headerFile);

    // The zip is hashed after it has been rebuilt, so the digest covers the bytes that are signed.
    const std::string digest = SHA1FileColonHex(zip);
    MarkHeader(headerFile, digest);
    const std::string base = work + FormAppBaseName;
    if (kind3) {
        // The ".hsh" file holds only the digest element, replaced on each run.
        std::ofstream hsh(base + ".hsh", std::ios::binary | std::ios::trunc);
        hsh << "<wad-message-digest>" << digest << "</wad-message-digest>";
        if (!hsh.flush())
            throw EInOutError("Cannot write " + base + ".hsh");
    }

    Te3Sign signer;
    SetUpSigner(session, signer);

    // The header always lies in the work folder, so the archive goes to its "Sent" sub-folder.
    const std::string sent = IncludeTrailingPathDelimiter(JoinPath(ExtractFileDir(headerFile), "Sent"));
    ForceDirectories(sent);
    std::string headerArchive, headerEntry;
    if (kind3) {
        headerEntry = base + "-pkgh.xml";
        std::error_code ec;
        // For kind 3 the header becomes "eqir-pkgh.xml" as the entry, and the archive is "eqir.z".
        // A failed rename is reported like a zip failure.
        std::filesystem::rename(headerFile, headerEntry, ec);
        if (ec)
            throw Exception("Zip-operation failed!");
        headerArchive = sent + FormAppBaseName + ".z";
    } else {
        headerEntry = headerFile;
        headerArchive = sent + "pkgheader.xml";
    }
    if (FileExists(headerArchive))
        std::remove(headerArchive.c_str());
    // The archive of the header may bear the header's own name, so it is written entry by entry.
    {
        TMiniZip archive;
        archive.SetZipFileName(headerArchive);
        const int added = archive.AddFile(headerEntry, ExtractFileName(headerEntry));
        archive.SetZipFileName({});
        // The archive must report 0 and exist on disk once its name is cleared.
        if (added != 0 || !FileExists(headerArchive))
            throw Exception("Zip-operation failed!");
    }

    // The PIN is copied before the first signature, because SignInto restores it before each one.
    const TSecretText pin = signer.SecurityPin;
    // The header archive is signed first. For app.zip the signatures are app.sg1 for the header
    // archive and app.zg1 for the zip.
    SignInto(signer, pin, headerArchive, ChangeFileExt(zip, ".sg1"));
    SignInto(signer, pin, zip, ChangeFileExt(zip, ".zg1"));
}

} // namespace eqir
