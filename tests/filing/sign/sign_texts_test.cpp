#include "filing/sign/sign_remote_face.h"
#include "filing/sign/smartcard_checker.h"
#include "platform/exception.h"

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
    EXPECT_EQ(SignRemoteNames().size(), 21u);
    for (const std::string& name : SignRemoteNames())
        EXPECT_EQ(SignRemoteName(name), "FMFrmMain.Sign." + name);
    EXPECT_EQ(SignRemoteName("_GetCertificates"), "FMFrmMain.Sign._GetCertificates");
    EXPECT_EQ(SignRemoteName("tempName"), "FMFrmMain.Sign.tempName");
    for (const char* refused : {"TempName", "SecurityPKCS11Index", "Sign", "_sign", "", "CertList",
                                "InFileName ", "Error"})
        EXPECT_THROW(SignRemoteName(refused), Exception) << refused;
}

} // namespace
} // namespace eqir
