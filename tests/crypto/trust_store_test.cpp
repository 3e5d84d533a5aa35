/*
 * Tests the certificate-chain checks on PKCS#7 files. Each test signs a small file with a test
 * PKCS#12 identity and builds a fresh CA folder from chosen DER certificates. It then compares the
 * verdict and the last chain error kept in CryptoErrors(). One fixture counter gives every signed
 * file, folder and content file its own name in one temporary directory, so cases in a loop never
 * reuse each other's files. VerifyPkcs7Chain reads the file and the folder in one call, while
 * LoadTrustStore followed by VerifyPkcs7FileAndChain checks signatures and chain on one reading
 * and writes the content. The tests expect both paths to agree.
 */
#include "crypto/trust_store.h"

#include "crypto/crypto_errors.h"
#include "crypto/pkcs7_files.h"
#include "pki_fixture.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

namespace eqir {
namespace {

using test::SharedPki;
using test::TempDir;

class TrustStoreTest : public ::testing::Test {
protected:
    // CryptoErrors() is shared state: a test that turns RaiseCryptoErrors off or leaves a chain
    // error would otherwise carry it into the next test.
    void TearDown() override { CryptoErrors() = {}; }

    std::string SignedBy(const std::string& p12) {
        // Every signed file carries the same content, "receipt", which the content checks compare
        // against.
        dir.Write("in.bin", "receipt");
        // The counter makes each name unique, so the first call writes signed-1.p7 and a later
        // signing never overwrites a file still being checked.
        const std::string out = dir.File("signed-" + std::to_string(++count) + ".p7");
        EXPECT_TRUE(SignFileToPkcs7(p12, test::TSharedPki::Password, dir.File("in.bin"), out));
        return out;
    }
    // A CA folder holding copies of the named DER certificates.
    std::string Folder(const std::vector<std::string>& certificates) {
        // Shares the counter with SignedBy, so a folder name never collides with a signed file. An
        // empty list gives an empty folder.
        const std::string folder = dir.File("ca-" + std::to_string(++count));
        std::filesystem::create_directories(folder);
        for (const auto& c : certificates)
            std::filesystem::copy_file(SharedPki().Pki.Der(c), folder + "/" + c + ".der");
        return folder;
    }

    TempDir dir;
    int count = 0;
};

// One row of the chain table: the signing identity, the certificates put in the CA folder, the
// expected verdict, and the OpenSSL verify error expected in LastChainError (0 when the chain
// holds).
struct ChainCase {
    const char* Name;
    std::string P12;
    std::vector<std::string> Folder;
    int Expected;
    int LastChainError;
};

TEST_F(TrustStoreTest, ChainResultsFollowTheRules) {
    const auto& pki = SharedPki();
    // Only the expired signer gives ChainDateProblem. A not-yet-valid signer gives ChainFailed,
    // and so does a signer under an expired CA, whose case reports the issuer as unknown.
    const ChainCase cases[] = {
        {"chain through an intermediate to a root valid past 2050",
         pki.SignerP12,
         {"root", "intermediate"},
         ChainValid,
         0},
        {"intermediate missing",
         pki.SignerP12,
         {"root"},
         ChainFailed,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"self-signed unknown signer",
         pki.SelfSignedP12,
         {"root", "intermediate"},
         ChainFailed,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"expired signer", pki.ExpiredP12, {"root"}, ChainDateProblem, X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid signer",
         pki.NotYetP12,
         {"root"},
         ChainFailed,
         X509_V_ERR_CERT_NOT_YET_VALID},
        {"issuing CA expired, so never trusted",
         pki.OrphanP12,
         {"expiredca", "root"},
         ChainFailed,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"empty folder",
         pki.SignerP12,
         {},
         ChainFailed,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string p7 = SignedBy(c.P12);
        EXPECT_EQ(VerifyPkcs7Chain(p7, Folder(c.Folder)), c.Expected);
        EXPECT_EQ(CryptoErrors().LastChainError, c.LastChainError);
        // The same on one reading of the file, its signatures checked and its content written.
        const X509StorePtr store = LoadTrustStore(Folder(c.Folder));
        const std::string content = dir.File("content-" + std::to_string(++count));
        // Starts false so the check below shows the call set it: signatures verify and content is
        // written even when the chain fails.
        bool signatures = false;
        EXPECT_EQ(VerifyPkcs7FileAndChain(p7, content, store.get(), signatures), c.Expected);
        EXPECT_TRUE(signatures);
        EXPECT_EQ(CryptoErrors().LastChainError, c.LastChainError);
        EXPECT_EQ(test::ReadFileBytes(content), "receipt");
    }
}

TEST_F(TrustStoreTest, ABundleSavedAsDerIsUsed) {
    const std::string folder = dir.File("bundle");
    std::filesystem::create_directories(folder);
    SharedPki().Pki.MakeBundle({"root", "intermediate", "expiredca"}, folder + "/chain.der");
    // One DER file holding several certificates still supplies the root and intermediate the
    // signer needs.
    EXPECT_EQ(VerifyPkcs7Chain(SignedBy(SharedPki().SignerP12), folder), ChainValid);
    // The expired CA in the bundle was left out.
    EXPECT_EQ(VerifyPkcs7Chain(SignedBy(SharedPki().OrphanP12), folder), ChainFailed);
}

TEST_F(TrustStoreTest, JunkInTheFolderSkipsOnlyItself) {
    const std::string folder = Folder({});
    // Names sort so that the junk comes before the good certificates.
    std::filesystem::copy_file(SharedPki().Pki.Pem("root"), folder + "/a-pem-text.der");
    // The chain is valid only if each unreadable entry is passed over rather than ending the
    // folder's load: PEM text under a .der name, junk, an empty file and a directory. The usable
    // certificates come after these entries in name order.
    std::ofstream(folder + "/b-junk.der") << "junk";
    std::ofstream(folder + "/c-empty.der").close();
    std::filesystem::create_directories(folder + "/d-folder.der");
    std::filesystem::copy_file(SharedPki().Pki.Der("root"), folder + "/e-root.DER");
    std::filesystem::copy_file(SharedPki().Pki.Der("intermediate"), folder + "/f-inter.der");
    std::filesystem::copy_file(SharedPki().Pki.Der("intermediate"), folder + "/g-other.pem");
    EXPECT_EQ(VerifyPkcs7Chain(SignedBy(SharedPki().SignerP12), folder), ChainValid);
}

TEST_F(TrustStoreTest, AFileThatIsNoPkcs7ReportsItsText) {
    dir.Write("junk.p7", "junk");
    try {
        VerifyPkcs7Chain(dir.File("junk.p7"), Folder({"root"}));
        ADD_FAILURE() << "no error";
    } catch (const ECryptoError& e) {
        // With raising on, an unreadable file ends the call with ECryptoError naming the path.
        EXPECT_EQ(e.Message(), "Error loading the PKCS7 object from a file " + dir.File("junk.p7"));
    }
    // With raising off, the same input returns ChainFailed and only sets CryptoFailed. TearDown
    // resets both.
    CryptoErrors().RaiseCryptoErrors = false;
    EXPECT_EQ(VerifyPkcs7Chain(dir.File("junk.p7"), Folder({"root"})), ChainFailed);
    EXPECT_TRUE(CryptoErrors().CryptoFailed);
}

TEST_F(TrustStoreTest, ATamperedSignatureFailsTheChainCheck) {
    std::string bytes = test::ReadFileBytes(SignedBy(SharedPki().SignerP12));
    // Changes one byte of the embedded content, so the file still parses but its signature no
    // longer matches.
    bytes[bytes.find("receipt")] = 'R';
    dir.Write("tampered.p7", bytes);
    EXPECT_EQ(VerifyPkcs7Chain(dir.File("tampered.p7"), Folder({"root", "intermediate"})),
              ChainFailed);
    // Checked on one reading: the signatures fail first, with their text, and nothing is written.
    const X509StorePtr store = LoadTrustStore(Folder({"root", "intermediate"}));
    // Starts true so the test can see the call clear it.
    bool signatures = true;
    try {
        VerifyPkcs7FileAndChain(dir.File("tampered.p7"), dir.File("content"), store.get(), signatures);
        ADD_FAILURE() << "no error";
    } catch (const ECryptoError& e) {
        EXPECT_EQ(e.Message(), "Error signature in the PKCS7 file " + dir.File("tampered.p7"));
    }
    EXPECT_FALSE(signatures);
    CryptoErrors().RaiseCryptoErrors = false;
    // Once raising is off, a missing file gives the same result as a bad signature.
    for (const std::string file : {"tampered.p7", "missing.p7"}) {
        signatures = true;
        EXPECT_EQ(VerifyPkcs7FileAndChain(dir.File(file), dir.File("content"), store.get(), signatures), ChainFailed)
            << file;
        EXPECT_FALSE(signatures) << file;
        EXPECT_TRUE(CryptoErrors().CryptoFailed) << file;
    }
    // None of these failures leaves a content file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.File("content")));
}

// Returns a null pointer when the file does not parse as a DER certificate.
X509Ptr ReadDer(const std::string& path) {
    BIOPtr bio(BIO_new_file(path.c_str(), "rb"));
    return X509Ptr(d2i_X509_bio(bio.get(), nullptr));
}

// VerifyCertificateChain returns 1 for a complete, current chain and 0 for a missing intermediate,
// an expired certificate or a null certificate.
TEST_F(TrustStoreTest, CertificateChainUsesTheDefaultRules) {
    const X509Ptr signer = ReadDer(SharedPki().Pki.Der("signer"));
    EXPECT_EQ(VerifyCertificateChain(signer.get(), Folder({"root", "intermediate"})), 1);
    EXPECT_EQ(VerifyCertificateChain(signer.get(), Folder({"root"})), 0);
    const X509Ptr expired = ReadDer(SharedPki().Pki.Der("expired"));
    EXPECT_EQ(VerifyCertificateChain(expired.get(), Folder({"root"})), 0);
    EXPECT_EQ(VerifyCertificateChain(nullptr, Folder({"root"})), 0);
}

} // namespace
} // namespace eqir
