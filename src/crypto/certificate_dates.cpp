/*
 * Turns certificate validity dates from ASN.1 text into TDateTime values and compares them with a
 * replaceable UTC clock. CheckCertificateDates reads notBefore and notAfter, parses each with
 * UTCTimeToDateTime, and compares them with the current time as whole Unix seconds through
 * WholeSeconds. SetCertificateClock swaps the clock that CurrentUTCTime reads; the clock is held
 * in an atomic pointer.
 */
#include "crypto/certificate_dates.h"

#include "platform/exception.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

namespace eqir {
namespace {

// Null means the system clock.
std::atomic<IClock*> certificateClock{nullptr};

// Reads the first `count` characters with no bounds check, so callers must check the length first.
bool AllDigits(const std::string& text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// Two ASCII digits starting at `at`, for example "0712" at 2 gives 12. The digits are not checked
// here.
int Number(const std::string& text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

std::int64_t WholeSeconds(TDateTime dt) {
    // The small bias keeps a value built from whole seconds from falling one second short.
    return static_cast<std::int64_t>(std::floor((dt - UnixDateDelta) * SecsPerDay + 1e-4));
}

} // namespace

TDateTime CurrentUTCTime() {
    IClock* clock = certificateClock.load();
    const auto now = clock ? clock->SystemNow() : SystemClock().SystemNow();
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    // Milliseconds are divided by MSecsPerDay because TDateTime counts in days.
    return UnixDateDelta + static_cast<double>(ms) / MSecsPerDay;
}

void SetCertificateClock(IClock* clock) {
    certificateClock = clock;
}

TDateTime UTCTimeToDateTime(const ASN1_TIME* time) {
    if (!time)
        throw EConvertError("Couldn't convert date");
    const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                           static_cast<std::size_t>(ASN1_STRING_length(time)));
    // GeneralizedTime carries four digits of year; from 2050 on certificates must use it.
    const bool generalized = ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME;
    const std::size_t yearDigits = generalized ? 4 : 2;
    // Month, day, hour and minute take two digits each; UTCTime "2403151230Z" therefore needs 10
    // fixed digits.
    const std::size_t fixedDigits = yearDigits + 8;
    if (text.size() < fixedDigits)
        throw EConvertError("Couldn't convert date");
    if (!AllDigits(text, fixedDigits))
        throw EConvertError("Couldn't convert year");
    int year = 0;
    if (generalized) {
        year = Number(text, 0) * 100 + Number(text, 2);
    } else {
        const int yy = Number(text, 0);
        // 49 gives 2049 and 50 gives 1950.
        year = yy < 50 ? 2000 + yy : 1900 + yy;
    }
    const std::size_t at = yearDigits;
    const int month = Number(text, at);
    if (month < 1 || month > 12)
        throw EConvertError("Couldn't convert month");
    const int day = Number(text, at + 2);
    const int hour = Number(text, at + 4);
    const int minute = Number(text, at + 6);
    int second = 0;
    // Seconds are optional: when the two characters after the minutes are not both digits (for
    // example a "Z"), second stays 0, so "2403151230Z" gives 2024-03-15 12:30:00.
    if (text.size() >= fixedDigits + 2 && AllDigits(text.substr(fixedDigits, 2), 2))
        second = Number(text, fixedDigits);
    return EncodeDate(year, month, day) + EncodeTime(hour, minute, second, 0);
}

int CheckCertificateDates(const X509* certificate) {
    const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
    if (!notBefore)
        return CertificateNoNotBefore;
    const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
    if (!notAfter)
        return CertificateNoNotAfter;
    const std::int64_t from = WholeSeconds(UTCTimeToDateTime(notBefore));
    const std::int64_t until = WholeSeconds(UTCTimeToDateTime(notAfter));
    const std::int64_t now = WholeSeconds(CurrentUTCTime());
    // Both bounds are inclusive: a time equal to from or until, to the second, counts as valid.
    if (now < from)
        return CertificateNotYetValid;
    if (now > until)
        return CertificateExpired;
    return CertificateValid;
}

std::string GetCertificateName(bool subject, const X509* certificate) {
    if (!certificate)
        return {};
    const X509_NAME* name =
        subject ? X509_get_subject_name(certificate) : X509_get_issuer_name(certificate);
    if (!name)
        return {};
    // One extra byte for the terminator; X509_NAME_oneline writes at most size minus one
    // characters and then a NUL.
    std::vector<char> buffer(MaxCertificateNameLength + 1, '\0');
    if (!X509_NAME_oneline(name, buffer.data(), static_cast<int>(buffer.size())))
        return {};
    return std::string(buffer.data());
}

} // namespace eqir
