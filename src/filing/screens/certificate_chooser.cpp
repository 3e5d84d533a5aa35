/*
 * Serves the certificate chooser screen: a grid of the certificates in the session's list, and a
 * row pick that sets the session's certificate index. TFormCert's constructor binds the client's
 * screen events to static handlers that reach the executor through the session user. OnCreate
 * makes a TCertificatesList, keeps it in the executor and registers it as the grid control's data
 * list; OnDestroy undoes both. The grid splits the list into entries when it is made and again in
 * OnInitGrid, and GetCell formats each row's fields, turning key-usage bits into dictionary texts.
 * OnShow selects row 0, so an index is set even without a click.
 */
#include "filing/screens/certificate_chooser.h"

#include "app/session/user.h"
#include "filing/executor/exec_main.h"
#include "foundation/string_utils.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <array>

namespace eqir {

namespace {

constexpr const char* GridControl = "sgdBrowse";

// One key-usage flag: its bit value, its dictionary key and its fallback text.
struct TKeyUsageBit {
    int Bit;
    const char* Key;
    const char* Text;
};

/// The bits in the order their texts are shown.
constexpr std::array<TKeyUsageBit, 4> KeyUsageBits = {{
    {128, "FM3Cert.DrawCell.1", "Digital Signature"},
    {32, "FM3Cert.DrawCell.2", "Key encipherment"},
    {16, "FM3Cert.DrawCell.3", "Data encipherment"},
    {64, "FM3Cert.DrawCell.4", "Non repudiation"},
}};

// Null when the session has no executor or it is not a TExecMain; every handler then does nothing.
TExecMain* Executor(TUser& user) {
    return dynamic_cast<TExecMain*>(user.Executor.get());
}

// The executor's grid, or null when there is no executor, no grid or a grid of another type.
TCertificatesList* Grid(TUser& user) {
    TExecMain* executor = Executor(user);
    return executor ? dynamic_cast<TCertificatesList*>(executor->CertificatesGrid.get())
                    : nullptr;
}

/// Registers a handler that runs only for a file-manager session.
void Bind(TServerForm& form, std::string_view event, void (*handler)(TUser&)) {
    // Events from a session that is not a TUser are ignored.
    form.RegisterHandler(event, [handler](TServerUser& session) {
        if (auto* user = dynamic_cast<TUser*>(&session))
            handler(*user);
    });
}

} // namespace

std::vector<std::string> CertificateEntries(std::string_view list) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    for (;;) {
        // Empty pieces before, between or after separators are skipped: "a<|><|>b<|>" gives a and
        // b, and an empty list gives no entries.
        const std::size_t end = list.find("<|>", start);
        const std::size_t stop = end == std::string_view::npos ? list.size() : end;
        if (stop > start)
            entries.emplace_back(list.substr(start, stop - start));
        if (end == std::string_view::npos)
            return entries;
        // Skips the three characters of the separator.
        start = end + 3;
    }
}

std::string CertificateField(std::string_view entry, int index) {
    // Fields are counted from 0 between "||", so in "3||160||CN=A||CN=B" field 2 is CN=A.
    return GetToken(entry, index, "||");
}

std::int32_t CertificateNumber(std::string_view entry) {
    // A blank or non-numeric field 0 gives 1: " 2 " gives 2 and "x" gives 1.
    return StrToIntDef(Trim(CertificateField(entry, 0)), 1);
}

std::string KeyUsageText(TUser& user, std::string_view field) {
    const std::optional<std::int32_t> usage = TryStrToInt(Trim(field));
    if (!usage)
        return {};
    std::string text;
    for (const TKeyUsageBit& bit : KeyUsageBits) {
        // Only the low eight bits count, and texts follow the table order rather than bit order:
        // 160 (128 + 32) gives Digital Signature, Key encipherment; 192 gives Digital Signature,
        // Non repudiation; 256 gives nothing.
        if ((*usage & 0xFF & bit.Bit) == 0)
            continue;
        if (!text.empty())
            text += ", ";
        text += user.DictionaryWord(bit.Key, bit.Text);
    }
    return text;
}

// ---------------------------------------------------------------- the grid

TCertificatesList::TCertificatesList(TUser& user)
    : TDGDataListServer(user), user_(user),
      entries_(CertificateEntries(user.ExecState.CertificateList)) {}

// Sets up the grid's client properties: three titled columns with widths 4, 5 and 6.
void TCertificatesList::OnInitGrid() {
    const auto out = [this](const std::string& property, Variant value) {
        user_.AddOutput(Table + property, std::move(value));
    };
    out(".RowSelect", Variant(false));
    out(".ScaleCol", Variant(true));
    out(".ColCount", Variant(3));
    out(".TitleVisible", Variant(true));
    out(".Columns[0].Title.Caption",
        Variant(user_.DictionaryWord("FM3Cert.Columns[0].Title.Caption", "Key Usage")));
    out(".Columns[1].Title.Caption",
        Variant(user_.DictionaryWord("FM3Cert.Columns[1].Title.Caption", "Subject")));
    out(".Columns[2].Title.Caption",
        Variant(user_.DictionaryWord("FM3Cert.Columns[2].Title.Caption", "Issuer")));
    out(".Columns[0].Width", Variant(4));
    out(".Columns[1].Width", Variant(5));
    out(".Columns[2].Width", Variant(6));
    out("._ReDrawSize", Variant(true));
    // The list is read again here, so a grid set up after the session's list changed shows the new
    // list.
    entries_ = CertificateEntries(user_.ExecState.CertificateList);
    // IsEmpty and EmptyGrid are set on every setup; the row count is sent only when there are
    // rows.
    IsEmpty = entries_.empty();
    out(".EmptyGrid", Variant(IsEmpty));
    if (!entries_.empty())
        out("._RowCount", Variant(RowCount()));
}

void TCertificatesList::GetCell(std::int32_t column, std::int32_t row, std::int32_t& /*attr1*/,
                                std::int32_t& /*attr2*/, std::int32_t& /*attr3*/,
                                std::string& text) {
    // Rows outside the list and columns past 2 leave text unchanged, and the attribute outputs are
    // never set.
    const std::string* entry = Entry(row);
    if (!entry)
        return;
    switch (column) {
    case 0:
        text = KeyUsageText(user_, CertificateField(*entry, 1));
        break;
    case 1:
        text = CertificateField(*entry, 2);
        break;
    case 2:
        text = CertificateField(*entry, 3);
        break;
    default:
        break;
    }
}

const std::string* TCertificatesList::Entry(std::int64_t row) const {
    // The signed 64-bit row means negative input is rejected here instead of wrapping to a valid
    // index.
    if (row < 0 || row >= static_cast<std::int64_t>(entries_.size()))
        return nullptr;
    return &entries_[static_cast<std::size_t>(row)];
}

// ---------------------------------------------------------------- the screen

TFormCert::TFormCert() {
    Bind(*this, "FMFrmCert_OnCreate", OnCreate);
    Bind(*this, "FMFrmCert_OnDestroy", OnDestroy);
    Bind(*this, "FMFrmCert_OnShow", OnShow);
    Bind(*this, "FMFrmCert_sgdBrowse_OnDLClick", OnRowClick);
}

void TFormCert::OnCreate(TUser& user) {
    TExecMain* executor = Executor(user);
    if (!executor)
        return;
    // A chooser the client never destroyed gives its list up before the new one is made.
    if (executor->CertificatesGrid)
        OnDestroy(user);
    // The executor owns the list that the session's data list refers to, so OnDestroy must
    // unregister it before the reset.
    executor->CertificatesGrid = std::make_unique<TCertificatesList>(user);
    user.AddDGDataListServer(CertificatesListName, *executor->CertificatesGrid);
    // Points the grid control at the data list by name.
    user.AddOutput(std::string(GridControl) + ".DataList", Variant(CertificatesListName));
}

void TFormCert::OnDestroy(TUser& user) {
    TExecMain* executor = Executor(user);
    if (!executor || !executor->CertificatesGrid)
        return;
    // Unregistered before the reset, so the session never refers to a freed list.
    user.RemoveDGDataListServer(CertificatesListName);
    executor->CertificatesGrid.reset();
}

void TFormCert::OnShow(TUser& user) {
    // Row 0 is set as if the user had clicked it, so the first certificate is chosen by default;
    // with an empty list Entry gives null and the index stays.
    user.SetInput(std::string(GridControl) + "._Row", Variant(0));
    OnRowClick(user);
}

void TFormCert::OnRowClick(TUser& user) {
    const TCertificatesList* grid = Grid(user);
    if (!grid)
        return;
    // The row arrives as text; blank or non-decimal text leaves the index as it is.
    const std::optional<std::int32_t> row =
        TryDecimalToInt(Trim(user.GetInputStr(std::string(GridControl) + "._Row")));
    if (!row)
        return;
    // The stored index is the component's own number from field 0, not the row: row 0 holding an
    // entry that starts "3||" sets 3.
    if (const std::string* entry = grid->Entry(*row))
        user.ExecState.CertificateIndex = CertificateNumber(*entry);
}

} // namespace eqir
