#pragma once
/// Validity dates and names of X.509 certificates, and the UTC clock they are compared with.

#include "platform/clock.h"
#include "platform/datetime.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <string>

namespace eqir {

/// Results of CheckCertificateDates, in OpenSSL's verification error numbering.
enum TCertificateValidity : int {
    CertificateValid = 0,
    CertificateNotYetValid = 9,
    CertificateExpired = 10,
    CertificateNoNotBefore = 13,
    CertificateNoNotAfter = 14,
};

/// The clock's UTC date and time, with milliseconds.
TDateTime CurrentUTCTime();
/// The clock behind CurrentUTCTime and the date checks: the system clock unless a test set
/// another (nullptr restores it). The clock must outlive its use.
void SetCertificateClock(IClock* clock);

/// Date and time of an ASN.1 UTCTime (YYMMDDHHMM[SS]Z; YY below 50 is 20YY) or GeneralizedTime
/// (YYYYMMDDHHMM[SS]Z), taken as UTC. Raises EConvertError "Couldn't convert date" (too short
/// or missing), "Couldn't convert year" (a non-digit), "Couldn't convert month", or the date
/// encoder's error for a day, hour, minute or second out of range.
TDateTime UTCTimeToDateTime(const ASN1_TIME* time);

/// 0 valid now, 9 not yet valid, 10 expired, 13 no not-before date, 14 no not-after date;
/// compared at whole seconds. A malformed date raises as UTCTimeToDateTime does.
int CheckCertificateDates(const X509* certificate);

/// The one-line "/k=v/k=v" form of the subject (true) or issuer (false); at most
/// MaxCertificateNameLength characters; empty when anything fails.
std::string GetCertificateName(bool subject, const X509* certificate);
inline constexpr int MaxCertificateNameLength = 16383;

} // namespace eqir
