/*
 * Checks the small helpers behind signing: the error text for a smart-card code, the single index
 * from a certificate list, the certificate description, the names the sign face accepts, and the
 * Base64 copy of a file written in pieces. Most tests are tables run in a loop, and each row's
 * name or code is printed on failure. Boundaries are tested on both sides of every range. The
 * Base64 copy is compared both with EncodeFileBase64 and with the base64 program's output.
 */
#include "filing/sign/base64_copy.h"
#include "filing/sign/sign_remote_face.h"
#include "filing/sign/smartcard_checker.h"
#include "foundation/base64.h"
#include "platform/exception.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(SmartcardErrorTextTest, EachCodeRangeHasItsTextOnBothSidesOfItsBounds) {
    const std::string pin = "Incorrect PIN entered";
    const std::string locked = "PIN Locked";
    const std::string reader = "Please check that your SmartCard is correctly inserted into the reader";
    const std::string other = "SmartCard error";
    const std::string expired =
        "User certificate appears to have expired. Please contact VRO customer services.";
    const struct {
        std::uint32_t code;
        const std::string& text;
    } cases[] = {
        {0, other},          {159, other},  {160, pin},          {162, pin},
        {163, locked},       {164, locked}, {165, other},        {223, other},
        {224, reader},       {225, reader}, {226, other},        {0x80000000u, other},
        {0x80000001u, expired}, {0x80000002u, other}, {0x800000A0u, other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SmartcardErrorText(c.code), c.text) << c.code;
    // The executor's interface passes the code as a signed 32-bit number.
    const std::int32_t signedExpired = static_cast<std::int32_t>(0x80000001u);
    EXPECT_EQ(SmartcardErrorText(static_cast<std::uint32_t>(signedExpired)), expired);
}

TEST(SingleCertIndexTest, OnlyOneEntryWithANumberFirstGivesAnIndex) {
    const struct {
        const char* name;
        const char* list;
        int index;
    } cases[] = {
        {"one entry", "1||192||S||I||card", 1},
        {"one entry of another index", "7||x||S||I", 7},
        {"empty list", "", -1},
        {"separator alone", "<|>", -1},
        {"trailing separator is no second entry", "1||x||S||I<|>", 1},
        {"leading separator is no first entry", "<|>3||x||S||I", 3},
        {"two entries", "1||x||S||I<|>2||x||S2||I2", -1},
        {"blank before the index", " 2||x||S||I", -1},
        {"letter index", "x||x||S||I", -1},
        {"signed index", "-1||x||S||I", -1},
        {"empty index", "||x||S||I", -1},
        {"index alone", "4", 4},
        {"index too long for a number", "12345678901||x", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SingleCertIndex(c.list), c.index) << c.name;
}

TEST(CertificateDescriptionTest, NamesSubjectAndIssuer) {
    EXPECT_EQ(CertificateDescription("PT, Filer Lda, Test Signer", "PT, Test CA"),
              "(subject: PT, Filer Lda, Test Signer; issuer: PT, Test CA)");
}

TEST(SignRemoteFaceTest, ListedNamesGetThePrefixOthersAreRefused) {
    // Every listed name gets the prefix. Matching is exact and case-sensitive: "TempName" and a
    // trailing space are refused, while "tempName" passes.
    EXPECT_EQ(SignRemoteNames().size(), 21u);
    for (const std::string& name : SignRemoteNames())
        EXPECT_EQ(SignRemoteName(name), "FMFrmMain.Sign." + name);
    EXPECT_EQ(SignRemoteName("_GetCertificates"), "FMFrmMain.Sign._GetCertificates");
    EXPECT_EQ(SignRemoteName("tempName"), "FMFrmMain.Sign.tempName");
    for (const char* refused : {"TempName", "SecurityPKCS11Index", "Sign", "_sign", "", "CertList",
                                "InFileName ", "Error"})
        EXPECT_THROW(SignRemoteName(refused), Exception) << refused;
}

TEST(Base64CopyTest, PiecesJoinIntoTheWholeFilesText) {
    test::TempDir dir;
    const std::size_t piece = Base64CopyPiece;
    // The sizes fall just below, on and past a piece boundary, and across two boundaries. Size 0
    // covers an empty file.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                             piece - 1, piece, piece + 1, 2 * piece + 2}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 7919) >> 3);
        const std::string source = dir.Write("in.bin", bytes);
        std::string error;
        ASSERT_TRUE(WriteFileBase64(source, dir.File("out.b64"), error)) << size << " " << error;
        EXPECT_EQ(dir.Read("out.b64"), EncodeFileBase64(source)) << size;
    }
    // And as the command line writes it.
    test::RunProgram({"base64", "-w0", dir.File("in.bin")}, dir.File("cli.b64"));
    EXPECT_EQ(dir.Read("out.b64"), dir.Read("cli.b64"));
}

TEST(Base64CopyTest, AFailureLeavesNoTarget) {
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(WriteFileBase64(dir.File("missing"), dir.File("out.b64"), error));
    // A missing source gives the read text and creates no target. An unwritable target gives text
    // starting with the write message.
    EXPECT_EQ(error, "Could not read " + dir.File("missing"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.b64")));
    EXPECT_FALSE(WriteFileBase64(dir.Write("in.bin", "abc"), dir.File("no/out.b64"), error));
    EXPECT_EQ(error.rfind("Could not write to " + dir.File("no/out.b64"), 0), 0u) << error;
}

} // namespace
} // namespace eqir
