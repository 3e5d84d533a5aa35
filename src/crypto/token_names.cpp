/*
 * Turns raw token attribute bytes into display text and describes token certificates for the
 * listing. TokenText cuts the bytes at the first zero byte, converts them through the legacy code
 * page (falling back to Latin-1), limits the character count and trims. NamePart feeds OpenSSL's
 * UTF-8 name entries through TokenText. TokenNameSummary and CertificateKeyUsage build the short
 * name summary and the usage bits that DescribeTokenCertificate stores in a CERT_INFO.
 */
#include "crypto/token_names.h"

#include "crypto/certificate_dates.h"
#include "crypto/openssl_ptr.h"
#include "crypto/token_certificates.h"
#include "platform/encoding.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <openssl/x509v3.h>

namespace eqir {
namespace {

std::string AsUtf8(std::string_view bytes) {
    try {
        return LegacyToUtf8(bytes);
    } catch (const EEncodingError&) {
        // Bytes the legacy code page leaves undefined are kept as Latin-1.
        std::string text;
        for (unsigned char c : bytes)
            AppendUtf8(text, c);
        return text;
    }
}

// Counts characters by their UTF-8 lead bytes, which are the bytes not of the form 10xxxxxx, and
// cuts just before lead byte number maxLength+1, so continuation bytes stay with their character.
// For "aé" (61 C3 A9) with maxLength 1, byte 0 raises the count to 1, byte 1 is a lead byte with
// the count already 1, and the result is "a".
std::string CutToCharacters(const std::string& utf8, std::size_t maxLength) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && characters++ == maxLength)
            return utf8.substr(0, i);
    }
    return utf8;
}

// Uses only the first entry with this NID. Its value is converted by ASN1_STRING_to_UTF8, the
// OpenSSL buffer is freed with OPENSSL_free, and the text is then passed through TokenText.
std::string NamePart(X509_NAME* name, int nid) {
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return {};
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return TokenText(text, MaxTokenTextLength);
}

X509Ptr DecodeCertificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

} // namespace

std::string TokenText(std::string_view bytes, std::size_t maxLength) {
    // When no zero byte is present, find answers npos and substr keeps every byte.
    bytes = bytes.substr(0, bytes.find('\0'));
    return Trim(CutToCharacters(AsUtf8(bytes), maxLength));
}

std::string TokenNameSummary(std::string_view derName) {
    const auto* p = reinterpret_cast<const unsigned char*>(derName.data());
    X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(derName.size())));
    if (!name)
        return {};
    std::string summary = NamePart(name.get(), NID_countryName);
    for (int nid : {NID_localityName, NID_organizationName}) {
        const std::string part = NamePart(name.get(), nid);
        if (part.empty())
            continue;
        // The comma goes in only between parts that are present, so a missing country does not
        // leave a leading separator.
        summary = summary.empty() ? part : summary + ", " + part;
    }
    const std::string commonName = NamePart(name.get(), NID_commonName);
    if (!commonName.empty())
        summary += ", " + commonName;
    return summary;
}

// The bit string's bytes are taken in DER order, so digitalSignature is 0x80 and nonRepudiation is
// 0x40 of the first byte. With both bits set the first byte is 0xC0 and the value is 192; a second
// byte of 0x80 (decipherOnly) adds 32768.
std::uint32_t CertificateKeyUsage(X509* certificate) {
    auto* usage = static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr));
    if (!usage)
        return 0;
    const int length = ASN1_STRING_length(usage);
    const unsigned char* bits = ASN1_STRING_get0_data(usage);
    std::uint32_t value = 0;
    if (length > 0)
        value = bits[0];
    if (length > 1)
        value += 256u * bits[1];
    ASN1_BIT_STRING_free(usage);
    return value;
}

void DescribeTokenCertificate(CERT_INFO& info, std::string_view derSubject,
                              std::string_view derIssuer, std::string_view derValue) {
    info.Subject = TokenNameSummary(derSubject);
    info.Issuer = TokenNameSummary(derIssuer);
    const X509Ptr certificate = DecodeCertificate(derValue);
    // On a failed decode KeyUsage keeps whatever value it had before, while the three name fields
    // are emptied.
    if (!certificate) {
        info.Subject.clear();
        info.Issuer.clear();
        info.IssuerLine.clear();
        return;
    }
    info.IssuerLine = GetCertificateName(false, certificate.get());
    info.KeyUsage = CertificateKeyUsage(certificate.get());
}

} // namespace eqir
