// The send tests' PKI made once per program: each test's copy must work as a PKI made for it
// alone would, and leave the made one as it was.
#include "office_send_fixture.h"

#include "support/run_program.h"

namespace eqir::test {
namespace {

/// The file `openssl ca` lists what the PKI issued in.
std::string PkisIndex(const TTestPKI& pki) {
    return (std::filesystem::path(pki.CA().Certificate).parent_path() / "index.txt").string();
}

/// What `openssl verify` says of `certificate` under the CA file `ca`.
std::string PkisVerify(const std::string& ca, const std::string& certificate) {
    std::string output;
    RunOpenSslOutput({"verify", "-CAfile", ca, "-purpose", "any", certificate}, output);
    return output;
}

/// The certificate's serial number as `openssl x509` prints it.
std::string PkisSerial(const std::string& certificate) {
    std::string output;
    RunOpenSslOutput({"x509", "-noout", "-serial", "-in", certificate}, output);
    return output;
}

/// The public key of a certificate or of a private key file, in PEM.
std::string PkisPublicKey(const std::string& file, bool isCertificate) {
    std::string output;
    if (isCertificate)
        RunOpenSslOutput({"x509", "-noout", "-pubkey", "-in", file}, output);
    else
        RunOpenSslOutput({"pkey", "-pubout", "-in", file}, output);
    return output;
}

TEST(OfficeSendPkis, TwoCopiesIssueOnFromTheMadeStateAndLeaveItAsItWas) {
    const TOfficeSendPkis& made = TOfficeSendPkis::Made();
    TempDir dir;
    const std::string madeIndex = ReadFileBytes(PkisIndex(made.Tls));
    TTestPKI first(made.Tls, dir.File("first"));
    TTestPKI second(made.Tls, dir.File("second"));

    // What the made PKI issued is there in each copy and verifies under the copy's own CA.
    for (const TTestPKI* copy : {&first, &second}) {
        EXPECT_EQ(PkisVerify(copy->CA().Certificate, copy->Files("office").Certificate),
                  copy->Files("office").Certificate + ": OK\n");
        EXPECT_EQ(PkisVerify(copy->CA().Certificate, copy->Files("client").Certificate),
                  copy->Files("client").Certificate + ": OK\n");
    }

    // Each copy issues the serial that follows the made ones (1000 the office's, 1001 the
    // client's), in its own folder, whatever the other copy issued.
    const TCertificateFiles a = first.Issue("next", "Next One", {});
    const TCertificateFiles b = second.Issue("next", "Next One", {});
    EXPECT_EQ(PkisSerial(a.Certificate), "serial=1002\n");
    EXPECT_EQ(PkisSerial(b.Certificate), "serial=1002\n");
    EXPECT_EQ(a.Certificate, dir.File("first/next.pem"));
    EXPECT_EQ(PkisVerify(first.CA().Certificate, a.Certificate), a.Certificate + ": OK\n");

    // The made PKI issued nothing of it.
    EXPECT_EQ(ReadFileBytes(PkisIndex(made.Tls)), madeIndex);
    EXPECT_FALSE(std::filesystem::exists(made.Tls.Files("next").Certificate));
}

TEST(OfficeSendPkis, ACertificateOfAGivenKeyCarriesThatKey) {
    const TOfficeSendPkis& made = TOfficeSendPkis::Made();
    TempDir dir;
    TTestPKI copy(made.Tls, dir.File("pki"));
    TCertificateRequest request;
    request.Name = "filer";
    request.CommonName = "Filer";
    request.Key = made.FilerKey;
    const TCertificateFiles filer = copy.Issue(request);

    const std::string key = PkisPublicKey(made.FilerKey, false);
    ASSERT_NE(key.find("BEGIN PUBLIC KEY"), std::string::npos) << key;
    EXPECT_EQ(PkisPublicKey(filer.Certificate, true), key);
    // The pair lies beside the certificate, as with a key made for it.
    EXPECT_EQ(PkisPublicKey(filer.Key, false), key);
    EXPECT_EQ(PkisVerify(copy.CA().Certificate, filer.Certificate), filer.Certificate + ": OK\n");
}

} // namespace
} // namespace eqir::test
