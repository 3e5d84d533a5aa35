#pragma once
/// The signed transmission package of a gateway application: the package zip rebuilt from the
/// work folder, its digest in the header, the header archive and the two signatures made with
/// the server's smart card or software certificate; and the storing of work files.

#include <cstdint>
#include <memory>
#include <string>

namespace eqir {

class TLocalQuery;
class TPMSSOAPServerUser;

/// Base name of a kind-3 form application's files in the work folder.
inline constexpr const char* FormAppBaseName = "eqir";
/// The kind signed and rendered files are stored as.
inline constexpr int PMSSignedFileKind = 1005;

/// The application row (forms joined with patappl) of a sign or send, open on its record.
/// Raises 17 when there is none, when it lies in the trash or in a folder hidden from the user.
std::unique_ptr<TLocalQuery> OpenGatewayApplication(TPMSSOAPServerUser& session, int formId);
/// Raises 37 with the holder when another session holds the form's lock.
void CheckGatewayFormLock(TPMSSOAPServerUser& session, int formId);

/// Stores a work file with the request's application: replaces the stored file of its name (or
/// the one stored name containing it), else stores it anew as `kind`. Raises when the store
/// fails.
void StoreWorkFile(TPMSSOAPServerUser& session, const std::string& path, int kind);

/// Keeps the calling thread's crypto and token error modes and gives them back at the end of
/// the scope: a gateway worker serves other sessions afterwards.
class TKeepCryptoModes {
public:
    TKeepCryptoModes();
    ~TKeepCryptoModes();
    TKeepCryptoModes(const TKeepCryptoModes&) = delete;
    TKeepCryptoModes& operator=(const TKeepCryptoModes&) = delete;

private:
    bool raiseCrypto_;
    bool raisePkcs11_;
};

/// Readies this thread for smart-card signing: its crypto and token errors are recorded, not
/// raised (other threads keep their own modes), and the TLS context is made from "[General]
/// SSL Version" (27 when that fails).
void PrepareSSL(TPMSSOAPServerUser& session);

/// The index of the only certificate on the tokens of "[PKCS11] Module"; -1 for none or more.
int SmartcardCertIndex();

/// Builds and signs the transmission package in the work folder ("*.sg1", "*.zg1", for kind 3
/// also "eqir.hsh"). Raises code 0 "Not enabled", 50, 61, 62, 27 or 34 for the signing set-up
/// and the signature, 24 for a kind-3 application without stored package, and plain errors
/// for a package that cannot be unpacked or zipped.
void PreparePackage(TPMSSOAPServerUser& session, bool kind3);

} // namespace eqir
