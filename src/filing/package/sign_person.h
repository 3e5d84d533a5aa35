#pragma once
/// One signatory of an application: for whom, in which capacity and how it was signed.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace eqir {

/// Sign types.
inline constexpr int SignSmartCard = 0;
inline constexpr int SignTypedText = 1;
inline constexpr int SignFacsimile = 2;
inline constexpr int SignSoftCertificate = 3;

/// Signature kinds written into a request document.
inline constexpr int SignatureTextString = 0;
inline constexpr int SignatureFaxImage = 1;
inline constexpr int SignaturePkcs7 = 2;

struct TSignPerson {
    /// 0 applicant, 1 representative or agent, 2 address for service.
    std::uint8_t CapacityKind = 0;
    bool Legal = false;
    bool ForCompany = false;
    std::int32_t NameType = 0;
    std::int32_t SignType = 0;
    std::int32_t SignatureKind = 0;
    std::string AppName;
    std::string Company;
    std::string Name;
    /// Typed signature ("/J. Smith/"); for a pkcs7 signature the certifying party.
    std::string Signature;
    /// "yyyymmdd".
    std::string Date;
    std::string Pin;
    /// Facsimile image or certificate file.
    std::string File;
    std::string Place;
    std::string Capacity;
    std::string Role;

    /// Copies every field but the date.
    void Assign(const TSignPerson& source);
};

/// The signature kind of a sign type: typed text 0, facsimile 1, any other 2.
int SignatureKindOf(int signType);

/// Signatories keyed by their appname, in the order read.
using TSignPersonList = std::vector<std::pair<std::string, std::unique_ptr<TSignPerson>>>;

} // namespace eqir
