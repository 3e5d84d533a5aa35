#pragma once
/// What the file grid's parts share inside the app library: the join of the grid's statements,
/// the view's row conditions and the reading of an application row. Not for other users.

#include "app/grid/form_list.h"
#include "app/session/user.h"
#include "app/settings/short_date_format.h"
#include "app/settings/user_options.h"
#include "data/local_query.h"
#include "foundation/string_utils.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace eqir::form_list_detail {

/// The inner join of every key and row statement of the grid.
inline constexpr const char* ApplicationJoin =
    " FROM PatAppl p, Forms f, EUsers e WHERE f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID";

/// A condition with its bound values.
struct TCondition {
    std::string Text;
    TSQLParams Params;
};

inline void Bind(TCustomLocalQuery& query, const TSQLParams& params) {
    for (const auto& [name, value] : params)
        query.ParamByName(name).Value = value;
}

/// The installed form types' keys (FormAppl*100 + FormTyp); one 0 when none is installed.
inline std::vector<std::int32_t> InstalledKeys(const TUserOptions& options) {
    std::vector<std::int32_t> keys;
    for (const auto& item : options.FormItems)
        keys.push_back(item->Key());
    if (keys.empty())
        keys.push_back(0);
    return keys;
}

/// " IN (:K0, :K1, ...)" over the installed form types' keys.
inline void AppendInstalledKeys(TCondition& w, const std::vector<std::int32_t>& keys) {
    w.Text += " AND p.FormAppl*100 + f.FormTyp IN (";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string name = "K" + std::to_string(i);
        w.Text += (i ? ", :" : ":") + name;
        w.Params.emplace_back(name, Variant(keys[i]));
    }
    w.Text += ")";
}

/// Only the trash of a restricted user is filtered by owner.
inline bool OwnerFiltered(TUser& session) {
    return session.Options->FolderManager && session.TVROUser::UserID != AdministratorUserId;
}

inline std::vector<std::string> SplitString(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(separator, start);
        pieces.emplace_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos)
            return pieces;
        start = at + separator.size();
    }
}

inline std::string DateCell(double date) {
    return date == 0 ? std::string() : ShortDateText(date);
}

/// The columns of an application row, in the order PageSelect reads them.
enum class TRowColumn {
    FormID,
    ApplSeqNo,
    FormAppl,
    FormTyp,
    FormValid,
    FolderID,
    Retry,
    AppStatus,
    RefNo,
    LicNo,
    PersNamLegal,
    PersNamQual,
    FilLang,
    AttachCount,
    Sender,
    LastSaved,
    SentDate,
    ApplRecNo,
    UName,
    Green,
    Yellow,
    Red,
    Description,
    Count
};

/// Makes a row from its values; `value(column)` gives the Variant of a column.
template <class Value> TFormListRow ReadFormRow(Value&& value) {
    using C = TRowColumn;
    auto text = [&](C c) { return value(c).AsString(); };
    auto number = [&](C c) {
        const Variant& v = value(c);
        return v.IsEmptyOrNull() ? 0 : v.AsInteger();
    };
    auto date = [&](C c) {
        const Variant& v = value(c);
        return v.IsEmptyOrNull() ? 0.0 : static_cast<double>(v.AsDateTime());
    };
    TFormListRow r;
    r.FormID = number(C::FormID);
    r.ApplSeqNo = number(C::ApplSeqNo);
    r.FormAppl = number(C::FormAppl);
    r.FormTyp = number(C::FormTyp);
    r.FormValid = number(C::FormValid);
    r.FolderID = number(C::FolderID);
    r.Retry = number(C::Retry);
    r.AppStatus = text(C::AppStatus);
    r.RefNo = text(C::RefNo);
    r.LicNo = text(C::LicNo);
    r.PersNamLegal = text(C::PersNamLegal);
    r.PersNamQual = text(C::PersNamQual);
    r.FilLang = text(C::FilLang);
    r.AttachCount = text(C::AttachCount);
    r.Sender = text(C::Sender);
    r.LastSaved = date(C::LastSaved);
    r.SentDate = date(C::SentDate);
    r.ApplRecNo = text(C::ApplRecNo);
    r.UName = text(C::UName);
    r.GreenCount = text(C::Green);
    r.YellowCount = text(C::Yellow);
    r.RedCount = text(C::Red);
    r.Description = text(C::Description);
    return r;
}

/// Reads application rows from a data set, its columns looked up by name once.
class TFormRowReader {
public:
    explicit TFormRowReader(TCustomLocalQuery& q) {
        for (std::size_t i = 0; i < Names.size(); ++i)
            index_[i] = q.FieldByName(Names[i]).Index();
    }
    TFormListRow Read(TCustomLocalQuery& q) const {
        return ReadFormRow([&](TRowColumn c) -> const Variant& {
            return q.CurrentValue(index_[static_cast<std::size_t>(c)]);
        });
    }

    static constexpr std::array<const char*, static_cast<std::size_t>(TRowColumn::Count)> Names{
        "FORMID",           "APPLSEQNO",     "FORMAPPL",   "FORMTYP",     "FORMVALID",
        "FOLDERID",         "RETRY",         "APPSTATUS",  "REFNO",       "LICNO",
        "PERSNAMLEGAL",     "PERSNAMQUAL",   "FILLANG",    "ATTACHCOUNT", "SENDER",
        "LASTSAVED",        "SENTDATE",      "APPLRECNO",  "UNAME",       "GREENVALIDCOUNT",
        "YELLOWVALIDCOUNT", "REDVALIDCOUNT", "DESCRIPTION"};

private:
    std::array<int, static_cast<std::size_t>(TRowColumn::Count)> index_{};
};

/// The columns a page reads: those TFormRowReader takes, and no more.
inline constexpr const char* PageSelect =
    "SELECT f.FormID, f.ApplSeqNo, p.FormAppl, f.FormTyp, f.FormValid, f.FolderID, f.Retry, "
    "p.AppStatus, p.RefNo, p.LicNo, f.PersNamLegal, f.PersNamQual, f.FilLang, f.AttachCount, "
    "f.Sender, f.LastSaved, f.SentDate, f.ApplRecNo, e.UName, f.GreenValidCount, "
    "f.YellowValidCount, f.RedValidCount, f.Description";

/// The same rows reached from Forms by key: the outer joins keep Forms first, so the FormIDs
/// are looked up by the primary key instead of a scan of every application; the last two
/// conditions keep the inner join's rows only.
inline constexpr const char* PageJoin =
    " FROM Forms f LEFT JOIN PatAppl p ON f.ApplSeqNo=p.ApplSeqNo LEFT JOIN EUsers e ON "
    "f.UID=e.UID WHERE p.ApplSeqNo IS NOT NULL AND e.UID IS NOT NULL";

inline char StatusLetter(const std::string& appStatus) {
    return appStatus.empty() ? ' ' : appStatus[0];
}

/// The grid's name in the client's outputs.
inline std::string GridName(const TDGDataListServer& grid) {
    return grid.Table.empty() ? std::string("sgdFileList") : grid.Table;
}

} // namespace eqir::form_list_detail
