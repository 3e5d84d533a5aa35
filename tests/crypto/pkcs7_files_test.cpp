/*
 * Tests PKCS#7 signing and verification of files. Signatures made here are checked by the openssl
 * command line, and command-line signatures are checked by VerifyPkcs7File, across digest
 * settings, PKCS#12 formats and content sizes around the extraction piece size. Failure tests
 * check each error text twice: once as a thrown ECryptoError, and again in recording mode as
 * CryptoFailed and CryptoLastError. They also check that no output file is left behind. The error
 * mode and last error are kept per thread, and the fixture clears them and restores the SHA-256
 * digest after each test. A final test checks that the OpenSSL error text is bounded and that
 * reading it empties the queue.
 */
#include "crypto/pkcs7_files.h"

#include "crypto/crypto_errors.h"
#include "pki_fixture.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <thread>

namespace eqir {
namespace {

using test::SharedPki;
using test::TempDir;

class Pkcs7FilesTest : public ::testing::Test {
protected:
    void TearDown() override {
        CryptoErrors() = {};
        SetPkcs7Digest("SHA256");
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir.File(name)); }
    // Counts the entries in the temp folder, to show that a failed call left no extra file.
    std::size_t FileCount() const {
        return static_cast<std::size_t>(
            std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()));
    }
    // From here on, failures are recorded in CryptoErrors and the call returns false instead of
    // throwing.
    void RecordErrors() { CryptoErrors().RaiseCryptoErrors = false; }
    // Writes the content to in.bin and signs it into out.p7, using the shared signer's PKCS#12
    // unless another is given, and returns the signed file's path.
    std::string Sign(const std::string& content, const std::string& p12 = SharedPki().SignerP12) {
        dir.Write("in.bin", content);
        EXPECT_TRUE(SignFileToPkcs7(p12, test::TSharedPki::Password, dir.File("in.bin"),
                                    dir.File("out.p7")));
        return dir.File("out.p7");
    }

    TempDir dir;
};

// The digest algorithm named in the first signer info of a DER PKCS#7 file.
int SignerDigest(const std::string& path) {
    // Returns 0 when the file does not parse as DER PKCS#7. It returns -1 when there is no first
    // signer info or when that signer info carries signed attributes. So a positive result also
    // shows the signature was made without attributes.
    BIOPtr file(BIO_new_file(path.c_str(), "rb"));
    PKCS7Ptr p7(d2i_PKCS7_bio(file.get(), nullptr));
    if (!p7)
        return 0;
    PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    if (!info || PKCS7_get_signed_attributes(info))
        return -1;
    X509_ALGOR* digest = nullptr;
    PKCS7_SIGNER_INFO_get0_algs(info, nullptr, &digest, nullptr);
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, digest);
    return OBJ_obj2nid(object);
}

TEST_F(Pkcs7FilesTest, OurSignaturePassesTheCommandLineCheckWithTheContentInside) {
    static const char bytes[] = "application package\r\n\x00\xff binary";
    // sizeof counts the terminating NUL, so one is taken off; the length constructor keeps the
    // embedded NUL.
    const std::string content(bytes, sizeof bytes - 1);
    const std::string signedFile = Sign(content);
    // The trust file holds the root and the intermediate. The command line is given no signer
    // certificate, so it takes the signer from the signed file.
    dir.Write("chain.pem", test::ReadFileBytes(SharedPki().Pki.Pem("root")) +
                               test::ReadFileBytes(SharedPki().Pki.Pem("intermediate")));
    std::string output;
    ASSERT_EQ(
        test::RunOpenSslOutput({"cms", "-verify", "-binary", "-inform", "DER", "-in", signedFile,
                                "-CAfile", dir.File("chain.pem"), "-out", dir.File("content.bin")},
                               output),
        0)
        << output;
    // -out writes the content held inside the signature, which must equal the bytes that were
    // signed.
    EXPECT_EQ(dir.Read("content.bin"), content);
    EXPECT_EQ(SignerDigest(signedFile), NID_sha256);
}

TEST_F(Pkcs7FilesTest, TheDigestSettingMaySaySha1) {
    EXPECT_EQ(Pkcs7Digest(), "SHA256");
    // An unknown digest name is refused and the setting stays as it was.
    EXPECT_FALSE(SetPkcs7Digest("NO-SUCH-DIGEST"));
    EXPECT_EQ(Pkcs7Digest(), "SHA256");
    ASSERT_TRUE(SetPkcs7Digest("SHA1"));
    EXPECT_EQ(SignerDigest(Sign("data")), NID_sha1);
}

TEST_F(Pkcs7FilesTest, ALegacyPkcs12FileSignsToo) {
    // The legacy-format PKCS#12 file is read and used like the current one.
    const std::string signedFile = Sign("old card file", SharedPki().SignerLegacyP12);
    ASSERT_TRUE(VerifyPkcs7File(signedFile, dir.File("content.bin"), true));
    EXPECT_EQ(dir.Read("content.bin"), "old card file");
}

TEST_F(Pkcs7FilesTest, TheCommandLinesSignaturePassesOursAndGivesTheContent) {
    const std::string content(200000, 'x');
    dir.Write("in.bin", content);
    // -nodetach keeps the content inside the file, and -noattr leaves out signed attributes.
    test::RunOpenSsl({"cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER", "-in",
                      dir.File("in.bin"), "-signer", SharedPki().Pki.Pem("signer"), "-inkey",
                      SharedPki().Pki.KeyOf("signer"), "-out", dir.File("cli.p7")});
    ASSERT_TRUE(VerifyPkcs7File(dir.File("cli.p7"), dir.File("content.bin"), true));
    EXPECT_EQ(dir.Read("content.bin"), content);
}

TEST_F(Pkcs7FilesTest, ContentIsExtractedWholeOnEachSideOfThePieceSize) {
    // Sizes 0, 1, one piece, one piece plus one, and three pieces plus seven cover an empty file
    // and each edge where extraction moves on to another piece.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, Pkcs7ExtractPieceSize,
                             Pkcs7ExtractPieceSize + 1, 3 * Pkcs7ExtractPieceSize + 7}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 7 + i / 256);
        const std::string signedFile = Sign(content);
        ASSERT_TRUE(VerifyPkcs7File(signedFile, dir.File("content.bin"), true));
        EXPECT_EQ(dir.Read("content.bin"), content);
    }
}

TEST_F(Pkcs7FilesTest, VerifyingWithoutExtractWritesNothing) {
    const std::string signedFile = Sign("data");
    // With extraction off, only the signature is checked and content.bin is never created.
    EXPECT_TRUE(VerifyPkcs7File(signedFile, dir.File("content.bin"), false));
    EXPECT_FALSE(Exists("content.bin"));
}

TEST_F(Pkcs7FilesTest, AWrongPasswordReportsTheFileAndCreatesNoOutput) {
    dir.Write("in.bin", "data");
    const std::string p12 = SharedPki().SignerP12;
    try {
        SignFileToPkcs7(p12, "wrong", dir.File("in.bin"), dir.File("out.p7"));
        ADD_FAILURE() << "no error";
    } catch (const ECryptoError& e) {
        // The message names the PKCS#12 file, not the input.
        EXPECT_EQ(e.Message(), "Could not read certificate from " + p12);
    }
    RecordErrors();
    // In recording mode the same failure returns false and sets CryptoFailed and CryptoLastError,
    // with the same text.
    EXPECT_FALSE(SignFileToPkcs7(p12, "wrong", dir.File("in.bin"), dir.File("out.p7")));
    EXPECT_TRUE(CryptoErrors().CryptoFailed);
    EXPECT_EQ(CryptoErrors().CryptoLastError, "Could not read certificate from " + p12);
    // Only in.bin is in the folder: neither call created out.p7.
    EXPECT_EQ(FileCount(), 1u);
}

struct SignErrorCase {
    const char* Name;
    std::string P12;
    std::string Input;
    std::string Output;
    std::string Message;
};

TEST_F(Pkcs7FilesTest, SigningFailuresGiveTheirTextsAndLeaveNoFile) {
    dir.Write("in.bin", "data");
    dir.Write("junk.p12", "not a pkcs12 file");
    const SignErrorCase cases[] = {
        {"missing PKCS#12 file", dir.File("none.p12"), dir.File("in.bin"), dir.File("out.p7"),
         "Could not read certificate from " + dir.File("none.p12")},
        {"damaged PKCS#12 file", dir.File("junk.p12"), dir.File("in.bin"), dir.File("out.p7"),
         "Could not read certificate from " + dir.File("junk.p12")},
        {"missing input", SharedPki().SignerP12, dir.File("none.bin"), dir.File("out.p7"),
         "PKCS7 file not generate "},
        {"output folder missing", SharedPki().SignerP12, dir.File("in.bin"), dir.File("no/out.p7"),
         "Could not write to " + dir.File("no/out.p7")},
    };
    // Each case runs first raising, then recording. The EXPECT_FALSE inside the try only runs when
    // nothing is thrown, that is, in recording mode.
    for (bool raise : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (raise ? " raised" : " recorded"));
            // Errors are cleared so each case reads only its own text.
            CryptoErrors() = {};
            CryptoErrors().RaiseCryptoErrors = raise;
            std::string message;
            try {
                EXPECT_FALSE(SignFileToPkcs7(c.P12, test::TSharedPki::Password, c.Input, c.Output));
                message = CryptoErrors().CryptoLastError;
            } catch (const ECryptoError& e) {
                message = e.Message();
            }
            EXPECT_EQ(message, c.Message);
            // in.bin and junk.p12 are the only files, so no case, not even the missing-folder one,
            // left output behind.
            EXPECT_EQ(FileCount(), 2u);
        }
    }
}

TEST_F(Pkcs7FilesTest, AnEmptyInputGivesSignedDataWithEmptyContent) {
    // Signing empty input still writes a non-empty signed file.
    const std::string signedFile = Sign("");
    EXPECT_GT(std::filesystem::file_size(signedFile), 0u);
    // content.bin is first filled with old bytes, so an empty result shows the file was rewritten
    // and not just left alone.
    dir.Write("content.bin", "old");
    ASSERT_TRUE(VerifyPkcs7File(signedFile, dir.File("content.bin"), true));
    EXPECT_EQ(dir.Read("content.bin"), "");
}

TEST_F(Pkcs7FilesTest, AnUnknownSelfSignedSignerStillVerifies) {
    // The self-signed signer is in no chain the test supplies, yet the check passes and the
    // content is extracted.
    const std::string signedFile = Sign("data", SharedPki().SelfSignedP12);
    EXPECT_TRUE(VerifyPkcs7File(signedFile, dir.File("content.bin"), true));
    EXPECT_EQ(dir.Read("content.bin"), "data");
}

// The signed file with one byte of its content changed.
std::string Tampered(const std::string& signedBytes, const std::string& content) {
    // The content is stored in the DER file as plain bytes, so find locates it. Flipping the low
    // bit of its first byte changes the content but not the structure. If the content is not
    // found, the bytes come back unchanged.
    std::string bytes = signedBytes;
    const std::size_t at = bytes.find(content);
    if (at != std::string::npos)
        bytes[at] ^= 0x01;
    return bytes;
}

TEST_F(Pkcs7FilesTest, DamagedFilesGiveTheirTextsAndNoContent) {
    const std::string good = test::ReadFileBytes(Sign("the content of the package"));
    dir.Write("tampered.p7", Tampered(good, "the content of the package"));
    // Half of the bytes cut the DER structure short, so the file fails to load rather than failing
    // the signature check.
    dir.Write("truncated.p7", good.substr(0, good.size() / 2));
    dir.Write("junk.p7", "junk");
    dir.Write("empty.p7", "");
    struct {
        const char* File;
        const char* Text;
    } cases[] = {
        {"tampered.p7", "Error signature in the PKCS7 file "},
        {"truncated.p7", "Error loading the PKCS7 object from a file "},
        {"junk.p7", "Error loading the PKCS7 object from a file "},
        {"empty.p7", "Error loading the PKCS7 object from a file "},
        {"missing.p7", "Error loading the PKCS7 object from a file "},
    };
    // Each file is checked first raising and then recording, and the error text is the fixed
    // prefix followed by the file path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        // Set back to raising on each round, because RecordErrors below switched this thread to
        // recording.
        CryptoErrors().RaiseCryptoErrors = true;
        try {
            VerifyPkcs7File(dir.File(c.File), dir.File("content.bin"), true);
            ADD_FAILURE() << "no error";
        } catch (const ECryptoError& e) {
            EXPECT_EQ(e.Message(), c.Text + dir.File(c.File));
        }
        RecordErrors();
        EXPECT_FALSE(VerifyPkcs7File(dir.File(c.File), dir.File("content.bin"), true));
        EXPECT_EQ(CryptoErrors().CryptoLastError, c.Text + dir.File(c.File));
        // No failing case creates content.bin, in either mode.
        EXPECT_FALSE(Exists("content.bin"));
    }
}

TEST_F(Pkcs7FilesTest, KeysAtHandSignTheSameWay) {
    auto keys = LoadPkcs12(SharedPki().SignerP12, test::TSharedPki::Password);
    ASSERT_TRUE(keys->Certificate && keys->PrivateKey);
    dir.Write("in.bin", "data");
    ASSERT_TRUE(SignFileWithKeys(*keys, dir.File("in.bin"), dir.File("out.p7")));
    ASSERT_TRUE(VerifyPkcs7File(dir.File("out.p7"), dir.File("content.bin"), true));
    EXPECT_EQ(dir.Read("content.bin"), "data");
    // FreeCertificateKeys releases the record and sets the pointer to null; the second call, on
    // the null pointer, is accepted.
    FreeCertificateKeys(keys);
    EXPECT_EQ(keys, nullptr);
    FreeCertificateKeys(keys);

    // A fresh record from NewCertificateKeys has no certificate or key, so signing with it fails
    // with the generic PKCS7 text and writes no file.
    auto empty = NewCertificateKeys();
    RecordErrors();
    EXPECT_FALSE(SignFileWithKeys(*empty, dir.File("in.bin"), dir.File("out2.p7")));
    EXPECT_EQ(CryptoErrors().CryptoLastError, "PKCS7 file not generate ");
    EXPECT_FALSE(Exists("out2.p7"));
}

TEST(LoadPkcs12, LeavesTheRecordEmptyOnFailure) {
    // A wrong password still gives a record, just with no certificate and no private key.
    auto keys = LoadPkcs12(SharedPki().SignerP12, "wrong");
    ASSERT_TRUE(keys);
    EXPECT_FALSE(keys->Certificate);
    EXPECT_FALSE(keys->PrivateKey);
    keys = LoadPkcs12("/nonexistent/file.p12", "x");
    EXPECT_FALSE(keys->Certificate);
    keys = LoadPkcs12(SharedPki().SignerLegacyP12, test::TSharedPki::Password);
    // The legacy file gives a certificate and a private key but leaves PublicKey empty.
    EXPECT_TRUE(keys->Certificate && keys->PrivateKey && !keys->PublicKey);
}

TEST(CryptoErrorModes, TwoThreadsKeepTheirOwnModeAndError) {
    TempDir dir;
    dir.Write("in.bin", "data");
    const std::string p12 = SharedPki().SignerP12;
    // The barrier holds the raiser back until the recorder has switched its own thread to
    // recording, so the two loops run together.
    std::barrier both(2);
    std::string raised, recordedText;
    bool recordedResult = true, raiserFailedFlag = true;
    std::thread raiser([&] {
        both.arrive_and_wait();
        for (int i = 0; i < 20; ++i) {
            try {
                // A wrong password throws in the raiser's thread, which keeps the default raising
                // mode.
                SignFileToPkcs7(p12, "wrong", dir.File("in.bin"), dir.File("a.p7"));
            } catch (const ECryptoError& e) {
                raised = e.Message();
            }
        }
        // Raising mode throws instead of recording, so CryptoFailed stays false on this thread.
        raiserFailedFlag = CryptoErrors().CryptoFailed;
    });
    std::thread recorder([&] {
        CryptoErrors().RaiseCryptoErrors = false;
        both.arrive_and_wait();
        // With both a wrong password and a missing input, the recorded text names the PKCS#12
        // file, so the certificate is read before the input is opened.
        for (int i = 0; i < 20; ++i)
            recordedResult =
                SignFileToPkcs7(p12, "other", dir.File("missing.bin"), dir.File("b.p7"));
        recordedText = CryptoErrors().CryptoLastError;
    });
    raiser.join();
    recorder.join();
    EXPECT_EQ(raised, "Could not read certificate from " + p12);
    EXPECT_FALSE(raiserFailedFlag);
    EXPECT_FALSE(recordedResult);
    EXPECT_EQ(recordedText, "Could not read certificate from " + p12);
    // Neither thread touched the main thread's own state, which is still raising and not failed.
    EXPECT_TRUE(CryptoErrors().RaiseCryptoErrors);
    EXPECT_FALSE(CryptoErrors().CryptoFailed);
}

TEST(GetOpenSSLErrors, PrintsAndEmptiesTheQueueWithinItsBound) {
    // Two hundred failed loads leave many entries in this thread's OpenSSL error queue, enough to
    // test the bound.
    for (int i = 0; i < 200; ++i)
        LoadPkcs12("/nonexistent/" + std::to_string(i) + ".p12", "x");
    const std::string errors = GetOpenSSLErrors();
    EXPECT_FALSE(errors.empty());
    // The printed text never exceeds MaxOpenSSLErrorText, however many errors are queued.
    EXPECT_LE(errors.size(), MaxOpenSSLErrorText);
    // Reading the errors also clears the queue, so a second call gives an empty string.
    EXPECT_EQ(GetOpenSSLErrors(), "");
}

} // namespace
} // namespace eqir
