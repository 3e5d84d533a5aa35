#pragma once
/// The certificate chooser ("FMFrmCert"): when the client's signing component lists more than
/// one certificate, a grid shows each with its key usage, subject and issuer, and the row the
/// user picks becomes the executor's certificate index.
///
/// A certificate list is entries joined by "<|>", each of fields joined by "||": 0 the
/// component's index of the certificate, 1 its key usage, 2 subject, 3 issuer, 4 a note.

#include "server/grid/dg_data_list_server.h"
#include "server/session/server_form.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TUser;

/// The data list name the chooser's grid is registered under.
inline constexpr const char* CertificatesListName = "CertificatesList";

/// The non-empty entries of a certificate list, in order.
std::vector<std::string> CertificateEntries(std::string_view list);
/// Field `index` of an entry; empty when there is none.
std::string CertificateField(std::string_view entry, int index);
/// The component's index of an entry's certificate: field 0 as a number, 1 when it is none.
std::int32_t CertificateNumber(std::string_view entry);
/// The key-usage texts of a key-usage field (its low eight bits) in the session's language, in
/// display order and joined by ", "; empty when the field is no number.
std::string KeyUsageText(TUser& user, std::string_view field);

/// The chooser's grid: one row per certificate of the executor's list as it stood when the
/// grid was made or last set up.
class TCertificatesList : public TDGDataListServer {
public:
    explicit TCertificatesList(TUser& user);

    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;

    /// The entry of a row; null outside 0 <= row < RowCount().
    const std::string* Entry(std::int64_t row) const;
    std::int32_t RowCount() const { return static_cast<std::int32_t>(entries_.size()); }

private:
    TUser& user_;
    std::vector<std::string> entries_;
};

class TFormCert : public TServerForm {
public:
    TFormCert();

    static void OnCreate(TUser& user);
    static void OnDestroy(TUser& user);
    static void OnShow(TUser& user);
    /// The row of INPUT "sgdBrowse._Row" selects its certificate; anything but a row of the
    /// grid is ignored and the index stays.
    static void OnRowClick(TUser& user);
};

} // namespace eqir
