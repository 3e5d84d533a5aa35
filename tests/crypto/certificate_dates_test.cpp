/*
 * Tests the certificate date helpers. These cover converting ASN.1 UTCTime and GeneralizedTime
 * values to TDateTime, including the two-digit year window and each malformed-text error message.
 * They also cover checking a certificate's validity against a simulated clock, reading the current
 * UTC time, and giving one-line subject and issuer names. Raw ASN.1 times are built straight from
 * text so that malformed values reach the converter. The date check fixture installs the simulated
 * clock before each test and removes it afterwards, and it sets the clock by converting a
 * TDateTime to Unix milliseconds.
 */
#include "crypto/certificate_dates.h"

#include "crypto/openssl_ptr.h"
#include "pki_fixture.h"
#include "platform/exception.h"
#include "support/simulated_clock.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <chrono>
#include <cmath>
#include <memory>

namespace eqir {
namespace {

// Deleter that lets unique_ptr free an ASN1_TIME built by RawTime.
struct Asn1TimeFree {
    void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
using Asn1TimePtr = std::unique_ptr<ASN1_TIME, Asn1TimeFree>;

// A time of the given type holding the text as it is, well-formed or not.
Asn1TimePtr RawTime(int type, const std::string& text) {
    Asn1TimePtr time(ASN1_STRING_type_new(type));
    // ASN1_STRING_set copies the bytes without checking them, which is how the malformed cases are
    // made.
    ASN1_STRING_set(time.get(), text.data(), static_cast<int>(text.size()));
    return time;
}

TDateTime At(int y, int mo, int d, int h, int mi, int s) {
    // TDateTime keeps the date as whole days and the time of day as the fraction, so the two parts
    // add.
    return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, 0);
}

X509Ptr ReadPem(const std::string& path) {
    BIOPtr bio(BIO_new_file(path.c_str(), "r"));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

struct TimeCase {
    const char* Name;
    int Type;
    const char* Text;
    TDateTime Expected;
};

TEST(UTCTimeToDateTime, ReadsUtcAndGeneralizedTimes) {
    const TimeCase cases[] = {
        {"last year read as 20YY", V_ASN1_UTCTIME, "491231235959Z", At(2049, 12, 31, 23, 59, 59)},
        {"first year read as 19YY", V_ASN1_UTCTIME, "500101000000Z", At(1950, 1, 1, 0, 0, 0)},
        {"no seconds", V_ASN1_UTCTIME, "0506071530Z", At(2005, 6, 7, 15, 30, 0)},
        {"no Z", V_ASN1_UTCTIME, "0506071530", At(2005, 6, 7, 15, 30, 0)},
        {"one seconds digit is ignored", V_ASN1_UTCTIME, "05060715304Z", At(2005, 6, 7, 15, 30, 0)},
        {"generalized past 2050", V_ASN1_GENERALIZEDTIME, "20510101000000Z",
         At(2051, 1, 1, 0, 0, 0)},
        {"generalized before 1950", V_ASN1_GENERALIZEDTIME, "19491231235958Z",
         At(1949, 12, 31, 23, 59, 58)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_NEAR(UTCTimeToDateTime(RawTime(c.Type, c.Text).get()), c.Expected, 1e-9);
    }
}

struct BadTimeCase {
    const char* Name;
    int Type;
    const char* Text;
    const char* Message;
};

TEST(UTCTimeToDateTime, RefusesMalformedTimesWithTheirTexts) {
    // The message names the check that fails. Too few characters gives the date message, and a
    // letter in the year or minute digits gives the year message. A month outside 1 to 12 gives
    // the month message, and an impossible day, hour or minute fails in the date or time encoding.
    const BadTimeCase cases[] = {
        {"nine characters", V_ASN1_UTCTIME, "050607153", "Couldn't convert date"},
        {"empty", V_ASN1_UTCTIME, "", "Couldn't convert date"},
        {"letter in the year", V_ASN1_UTCTIME, "0A06071530Z", "Couldn't convert year"},
        {"letter in the minute", V_ASN1_UTCTIME, "050607153xZ", "Couldn't convert year"},
        {"month 00", V_ASN1_UTCTIME, "0500071530Z", "Couldn't convert month"},
        {"month 13", V_ASN1_UTCTIME, "0513071530Z", "Couldn't convert month"},
        {"day 32", V_ASN1_UTCTIME, "0501321530Z", "Invalid argument to date encode"},
        {"February 30", V_ASN1_UTCTIME, "0502301530Z", "Invalid argument to date encode"},
        {"hour 24", V_ASN1_UTCTIME, "0501012430Z", "Invalid argument to time encode"},
        {"minute 60", V_ASN1_UTCTIME, "0501012360Z", "Invalid argument to time encode"},
        {"generalized eleven digits", V_ASN1_GENERALIZEDTIME, "20510101000",
         "Couldn't convert date"},
        {"generalized month 13", V_ASN1_GENERALIZEDTIME, "20511301000000Z",
         "Couldn't convert month"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            UTCTimeToDateTime(RawTime(c.Type, c.Text).get());
            ADD_FAILURE() << "no error";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), c.Message);
        }
    }
    // A null time is refused with the same exception type.
    EXPECT_THROW(UTCTimeToDateTime(nullptr), EConvertError);
}

class CheckCertificateDatesTest : public ::testing::Test {
protected:
    void SetUp() override { SetCertificateClock(&clock); }
    void TearDown() override { SetCertificateClock(nullptr); }
    void SetNow(TDateTime now) {
        // TDateTime counts days, so subtracting UnixDateDelta and multiplying by milliseconds per
        // day gives Unix time. A value one second past the Unix epoch is 1/86400 day, which
        // becomes 1000 ms.
        const auto ms = std::llround((now - UnixDateDelta) * MSecsPerDay);
        clock.SetSystemTime(IClock::SystemTime(std::chrono::milliseconds(ms)));
    }
    test::TSimulatedClock clock;
};

TEST_F(CheckCertificateDatesTest, GivesTheCodeOnEachSideOfBothDates) {
    // The root is valid from 2020-01-01 00:00:00 to 2051-01-01 00:00:00.
    const X509Ptr root = ReadPem(test::SharedPki().Pki.Pem("root"));
    ASSERT_TRUE(root);
    // The fractional cases show the clock is compared in whole seconds with the fraction dropped.
    // 0.4 s before not-before is still the second before, and 0.9 s past not-after is still the
    // not-after second.
    struct {
        const char* Name;
        TDateTime Now;
        int Expected;
    } cases[] = {
        {"a second before", At(2019, 12, 31, 23, 59, 59), CertificateNotYetValid},
        {"at not-before", At(2020, 1, 1, 0, 0, 0), CertificateValid},
        {"milliseconds before not-before count as that second",
         At(2020, 1, 1, 0, 0, 0) - 0.4 / SecsPerDay, CertificateNotYetValid},
        {"at not-after", At(2051, 1, 1, 0, 0, 0), CertificateValid},
        {"within the last second", At(2051, 1, 1, 0, 0, 0) + 0.9 / SecsPerDay, CertificateValid},
        {"a second after", At(2051, 1, 1, 0, 0, 1), CertificateExpired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetNow(c.Now);
        // Each case sets the simulated clock first, since CheckCertificateDates reads the time
        // from the installed clock.
        EXPECT_EQ(CheckCertificateDates(root.get()), c.Expected);
    }
}

TEST_F(CheckCertificateDatesTest, AnEmptyDateRaisesTheConversionError) {
    X509Ptr empty(X509_new());
    // A fresh certificate object has both dates, empty; an empty date does not convert.
    EXPECT_THROW(CheckCertificateDates(empty.get()), EConvertError);
}

TEST(CurrentUTCTime, FollowsTheSystemClockInUtc) {
    // Bounds from the precise clock the function reads: std::time reads a coarse one that can
    // still show the last second just after the turn.
    const auto unixSeconds = [] {
        using namespace std::chrono;
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    };
    // The lower bound truncates to a whole second and the upper bound adds one, so a reading
    // anywhere in the current second falls between them.
    const TDateTime before = UnixToDateTime(unixSeconds());
    const TDateTime now = CurrentUTCTime();
    const TDateTime after = UnixToDateTime(unixSeconds() + 1);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(GetCertificateName, GivesTheOneLineSubjectAndIssuer) {
    const X509Ptr signer = ReadPem(test::SharedPki().Pki.Pem("signer"));
    ASSERT_TRUE(signer);
    // true asks for the subject and false for the issuer; both come in the slash-separated
    // one-line form.
    EXPECT_EQ(GetCertificateName(true, signer.get()), "/C=PT/L=Lisboa/O=Filer Lda/CN=Test Signer");
    EXPECT_EQ(GetCertificateName(false, signer.get()), "/C=PT/CN=Test Intermediate CA");
    // A null certificate gives an empty name.
    EXPECT_EQ(GetCertificateName(true, nullptr), "");
}

} // namespace
} // namespace eqir
