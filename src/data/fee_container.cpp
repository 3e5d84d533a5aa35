/*
 * Keeps one fee schedule in memory, writes it back, and manages the schedule headers.
 * TFeeContainer::Load reads the schedule's fee row, builds one TFeeColumn per row of its kind's
 * fee-line table through LoadLines, takes the currencies from fstruct through SetStructure, then
 * fills the amounts from fdetail. Save replaces those fdetail rows from the lines. Each TFeeColumn
 * points back to its container, so SetValue can raise OnChange and set Modified. TFeeHeader
 * inserts, updates and deletes fee rows inside InEditTransaction, lists schedules with the kinds
 * bound as parameters, and caches the currency codes of the last kind asked for.
 */
#include "data/fee_container.h"

#include "data/fq_database.h"
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/string_utils.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <cmath>
#include <type_traits>

namespace eqir {

// Members are initialised in declaration order, and RefAmount1/RefAmount2 come before
// Amount1/Amount2. So the reference copies are taken from amount1/amount2 before those are moved
// into the current amounts.
TFeeColumn::TFeeColumn(std::string code, std::string lineName, std::string amount1,
                       std::string amount2)
    : Code(std::move(code)), LineName(std::move(lineName)), RefAmount1(amount1),
      RefAmount2(amount2), Amount1(std::move(amount1)), Amount2(std::move(amount2)) {}

void TFeeColumn::SetValue(std::string text) {
    Amount1 = std::move(text);
    // A line not added through AddLine has no container, so only its text changes.
    if (!Container)
        return;
    // OnChange runs before Modified is set, so the handler still sees the container's previous
    // Modified state.
    if (Container->OnChange)
        Container->OnChange(*Container);
    Container->Modified = true;
}

void TFeeColumn::ResetValue(std::string text) {
    // Copy first, move second: moving text into RefAmount1 first would leave Amount1 with the
    // moved-from string.
    Amount1 = text;
    RefAmount1 = std::move(text);
}

void TFeeColumn::SetAmount2(std::string text) {
    Amount2 = text;
    RefAmount2 = std::move(text);
}

TFeeContainer::TFeeContainer(TLocalDataSet* connection, TFQDataBase* fqDatabase)
    : Connection(connection), FQDatabase(fqDatabase) {
    // Only resets the flags here; Lines is already empty in a new container.
    Clear();
}

// CursorTable, CurrencyTable, Display and OnChange are left as they are. LoadLines overwrites both
// table names on the next Load.
void TFeeContainer::Clear() {
    Lines.clear();
    AppKind.clear();
    Currency1.clear();
    Currency2.clear();
    SchedID = 0;
    TwoCurrencies = false;
    Modified = false;
    Loaded = false;
    HasCurrency2 = false;
}

TFeeColumn* TFeeContainer::FindLine(std::string_view code) {
    // Linear search over all lines. The code must match exactly, and LoadLines trims codes so the
    // comparison is against trimmed codes.
    for (auto& line : Lines)
        if (line->Code == code)
            return line.get();
    return nullptr;
}

TFeeColumn& TFeeContainer::AddLine(std::string code, std::string lineName, std::string amount1,
                                   std::string amount2) {
    auto line = std::make_unique<TFeeColumn>(std::move(code), std::move(lineName),
                                             std::move(amount1), std::move(amount2));
    // The back pointer lets SetValue notify this container.
    line->Container = this;
    Lines.push_back(std::move(line));
    // The reference stays valid when Lines grows later, because the vector holds unique_ptrs and
    // the line itself never moves.
    return *Lines.back();
}

void TFeeContainer::Load(int schedID) {
    // Emptied first so lines and amounts of a previously loaded schedule never mix with the new
    // one.
    Clear();
    if (!Connection || !FQDatabase)
        throw Exception("FDatabase or FFQDatabase are not assigned");
    try {
        // SchedID is set before any query runs, but the catch below clears it back to 0 on
        // failure. Reload and LoadSchedule rely on that.
        SchedID = schedID;
        auto fee = Connection->NewQuery();
        fee->SetSQL("SELECT * FROM fee WHERE fsched_id = " + IntToStr(schedID));
        fee->Open();
        if (fee->Eof())
            throw Exception("Fee with fsched_id = " + IntToStr(schedID) + " is not found");
        AppKind = fee->FieldByName("fapp").AsString();
        const std::string structure = fee->FieldByName("fstruct").AsString();
        fee->Close();
        // LoadLines must run before SetStructure, because SetStructure branches on TwoCurrencies,
        // which LoadLines sets.
        LoadLines(AppKind);
        SetStructure(structure);

        auto detail = Connection->NewQuery();
        detail->SetSQL("SELECT * FROM fdetail WHERE fsched_id = " + IntToStr(schedID));
        detail->Open();
        for (; !detail->Eof(); detail->Next()) {
            // fseqno is matched against the line codes; detail rows for codes not in the kind's
            // fee-line table are dropped.
            TFeeColumn* line = FindLine(detail->FieldByName("fseqno").AsString());
            if (!line)
                continue;
            const std::string currency = detail->FieldByName("fcurr").AsString();
            const std::string sum = detail->FieldByName("fsum").AsString();
            // A row in Currency1 sets both the current and reference first amount. A row in
            // Currency2 sets the second amount. Rows in any other currency are skipped. For a
            // single-currency kind, Currency2 stays empty after Clear.
            const bool first = currency == Currency1;
            if (!first && currency != Currency2)
                continue;
            if (first)
                line->ResetValue(sum);
            else
                line->SetAmount2(sum);
            // Display is one value for the whole container, so the last matching detail row
            // decides it.
            Display = detail->FieldByName("fdisplay").AsInteger();
            line->Mode = detail->FieldByName("fmode").AsInteger();
        }
        Loaded = true;
    } catch (...) {
        // Leaves the container empty (SchedID 0, Loaded false) before the error propagates.
        Clear();
        throw;
    }
}

void TFeeContainer::LoadLines(std::string_view appKind) {
    auto kind = Connection->NewQuery();
    kind->SetSQL("SELECT DISTINCT id_parent, feeapp, feecursor, feecurr FROM localize "
                 "WHERE lo_type = '1' AND feeapp = :feeapp");
    kind->ParamByName("feeapp").SetAsString(std::string(appKind));
    kind->Open();
    if (kind->Eof())
        throw Exception("Can't find association for " + std::string(appKind));
    // Only the first matching localize row is read; its id_parent decides whether fstruct holds
    // two currencies.
    TwoCurrencies = kind->FieldByName("id_parent").AsInteger() == TwoCurrencyKindParent;
    CursorTable = kind->FieldByName("feecursor").AsString();
    CurrencyTable = kind->FieldByName("feecurr").AsString();
    kind->Close();

    TFullQuery* cursor = FQDatabase->OpenTableDataSet(CursorTable);
    if (!cursor)
        throw Exception("Cursor " + CursorTable + " not found");
    // Each row of the cursor table becomes a line with an empty second amount; Load fills in
    // amounts afterwards.
    for (cursor->First(); !cursor->Eof(); cursor->Next())
        AddLine(Trim(cursor->FieldByName("code").AsString()),
                cursor->FieldByName("name").AsString(), cursor->FieldByName("amount").AsString(),
                {});
}

void TFeeContainer::SetStructure(std::string_view structure) {
    if (TwoCurrencies) {
        // A two-currency fstruct is split on FeeStructSeparator, and the second and third tokens
        // are the two currencies. Otherwise the whole fstruct is the single currency.
        Currency1 = ExtractToken(structure, 2, FeeStructSeparator);
        Currency2 = ExtractToken(structure, 3, FeeStructSeparator);
        HasCurrency2 = !Trim(Currency2).empty();
    } else {
        Currency1 = std::string(structure);
    }
}

double TFeeContainer::AmountValue(std::string_view text) {
    // Example: " 12,34567 " becomes "12.34567", then 123456.7 after scaling by 10000, rounds to
    // 123457, and returns 12.3457. Unreadable, infinite or NaN text gives 0.
    const std::string number = StringReplace(Trim(text), ",", ".");
    const std::optional<double> value = TryStrToFloat(number);
    if (!value || !std::isfinite(*value))
        return 0;
    return std::round(*value * 10000.0) / 10000.0;
}

bool TFeeContainer::Save(int schedID) {
    if (!Connection)
        return false;
    // Joins a transaction the caller already runs; only a transaction started here is committed or
    // rolled back here.
    const bool started = !Connection->InTransaction();
    if (started)
        Connection->StartTransaction();
    try {
        auto remove = Connection->NewQuery();
        // All rows of the given id are removed and rewritten, so lines missing from Lines vanish
        // from fdetail. The id is the argument, which need not equal SchedID.
        remove->SetSQL("DELETE FROM fdetail WHERE FSched_ID = " + IntToStr(schedID));
        remove->ExecSQL();

        auto insert = Connection->NewQuery();
        insert->SetSQL("INSERT INTO FDetail (FSched_ID, FCurr, FSeqNo, FSum, FDisplay, FMode) "
                       "VALUES(:FSched_ID, :FCurr, :FSeqNo, :FSum, :FDisplay, :FMode)");
        // Without a second currency, only Currency1 rows are written and Amount2 is not stored.
        // Example: 5 lines with two currencies gives 10 inserts, Currency1 first.
        const int currencies = HasCurrency2 ? 2 : 1;
        for (int c = 0; c < currencies; ++c) {
            for (auto& line : Lines) {
                insert->ParamByName("FSched_ID").SetAsInteger(schedID);
                insert->ParamByName("FSeqNo").SetAsString(line->Code);
                insert->ParamByName("FCurr").SetAsString(c == 0 ? Currency1 : Currency2);
                // Stored as a number: text such as "1,5" becomes 1.5, and empty or unreadable text
                // becomes 0.
                insert->ParamByName("FSum").SetAsFloat(
                    AmountValue(c == 0 ? line->Amount1 : line->Amount2));
                insert->ParamByName("FDisplay").SetAsInteger(Display);
                insert->ParamByName("FMode").SetAsInteger(line->Mode);
                insert->ExecSQL();
            }
        }
        if (started)
            Connection->Commit();
        // Modified is cleared only after every insert succeeded; a failed save returns false with
        // Modified unchanged.
        Modified = false;
        return true;
    } catch (const std::exception&) {
        if (started && Connection->InTransaction())
            Connection->Rollback();
        return false;
    }
}

void TFeeContainer::Reload() {
    // After a failed Load, SchedID is 0, so Reload does nothing until a schedule loads.
    if (SchedID > 0)
        Load(SchedID);
}

void TFeeContainer::LoadSchedule(int id) {
    // Loads only when the id differs from the current one. After a failed Load (SchedID 0), any
    // nonzero id loads again.
    if (id != SchedID)
        Load(id);
}

namespace {

/// Runs `body` in the Edit transaction: the caller's when active, else one of its own that is
/// committed after `body` and rolled back when it raises.
template <class F> auto InEditTransaction(TLocalDataSet& connection, F&& body) {
    // Remembers whether this call owns the transaction, so a caller's transaction is never
    // committed or rolled back here.
    const bool started = !connection.InTransaction();
    if (started)
        connection.StartTransaction();
    try {
        // A void body has no result to hold, so this branch is chosen at compile time. In both
        // branches the commit runs inside the try, so a failing commit is rolled back too.
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            if (started)
                connection.Commit();
        } else {
            auto result = body();
            if (started)
                connection.Commit();
            return result;
        }
    } catch (...) {
        // Checks InTransaction because the failure may have come from Commit after the transaction
        // already ended.
        if (started && connection.InTransaction())
            connection.Rollback();
        throw;
    }
}

} // namespace

TFeeHeader::TFeeHeader(TLocalDataSet* connection, TFQDataBase* fqDatabase)
    : Connection(connection), FQDatabase(fqDatabase) {
    // Sorted so that KindCurrencies.Values can find a kind's currency table.
    KindCurrencies.SetSorted(true);
}

TFeeHeader::~TFeeHeader() = default;

int TFeeHeader::AddSchedule(std::string_view appKind, std::string_view structure, TDateTime date) {
    // The id is taken before and outside the insert's transaction; a negative id is treated as
    // failure.
    const int id = Connection->GetNextID("fee", "fsched_id");
    if (id < 0)
        throw Exception("Can't take a new id of table fee");
    InEditTransaction(*Connection, [&] {
        auto q = Connection->NewQuery();
        q->SetSQL("INSERT INTO fee(fsched_id, fapp, fdate, fstruct)  VALUES (:fsched_id, :fapp, "
                  ":fdate, :fstruct) ");
        q->ParamByName("fsched_id").SetAsInteger(id);
        q->ParamByName("fapp").SetAsString(std::string(appKind));
        q->ParamByName("fdate").SetAsDateTime(date);
        q->ParamByName("fstruct").SetAsString(std::string(structure));
        q->ExecSQL();
    });
    return id;
}

void TFeeHeader::UpdateSchedule(int id, std::string_view appKind, TDateTime date,
                                std::string_view structure) {
    // Changes kind, date and structure of an existing fee row; the fdetail amounts are left
    // untouched.
    InEditTransaction(*Connection, [&] {
        auto q = Connection->NewQuery();
        q->SetSQL("UPDATE fee SET fapp = :fapp, fdate = :fdate,  fstruct = :fstruct  WHERE "
                  "fsched_id = :fsched_id ");
        q->ParamByName("fapp").SetAsString(std::string(appKind));
        q->ParamByName("fdate").SetAsDateTime(date);
        q->ParamByName("fstruct").SetAsString(std::string(structure));
        q->ParamByName("fsched_id").SetAsInteger(id);
        q->ExecSQL();
    });
}

void TFeeHeader::DeleteSchedule(int id) {
    // The amounts go with their schedule, in one transaction.
    InEditTransaction(*Connection, [&] {
        // One query object serves both deletes; SetSQL replaces the first statement before the
        // second runs.
        auto q = Connection->NewQuery();
        q->SetSQL("DELETE FROM fdetail WHERE FSched_ID = " + IntToStr(id));
        q->ExecSQL();
        q->SetSQL("DELETE FROM fee WHERE FSched_ID = " + IntToStr(id));
        q->ExecSQL();
    });
}

// Example: "'A', 'B,C' , D,,'O''N'" gives A, "B,C", D and O'N. Pieces are trimmed, surrounding
// quotes and doubled quotes are undone, and empty pieces are dropped.
std::vector<std::string> SplitQuotedKinds(std::string_view kinds) {
    std::vector<std::string> out;
    std::string current;
    bool quoted = false;
    bool any = false;
    auto flush = [&]() {
        const std::string piece = Trim(current);
        if (piece.size() >= 2 && piece.front() == '\'' && piece.back() == '\'')
            out.push_back(StringReplace(piece.substr(1, piece.size() - 2), "''", "'"));
        else if (!piece.empty())
            out.push_back(piece);
        current.clear();
    };
    for (char c : kinds) {
        any = true;
        // A doubled quote toggles twice, so the piece stays quoted and its comma handling is
        // unchanged.
        if (c == '\'')
            quoted = !quoted;
        if (c == ',' && !quoted) {
            flush();
            continue;
        }
        current += c;
    }
    // Empty input never calls flush and returns an empty list.
    if (any)
        flush();
    return out;
}

std::unique_ptr<TLocalQuery> TFeeHeader::OpenSchedules(std::string_view kinds) {
    // The kinds are bound, one parameter each, never spliced into the statement.
    const std::vector<std::string> list = SplitQuotedKinds(kinds);
    // DISTINCT collapses the copies the join produces when localize has several rows for one
    // feeapp.
    std::string sql = " SELECT DISTINCT f.fsched_id, f.fdate, f.fapp, f.fstruct  FROM fee f  "
                      "JOIN localize l ON l.feeapp = f.fapp ";
    if (list.empty()) {
        // id_parent 3 matches TwoCurrencyKindParent, so two-currency kinds never appear in this
        // list.
        sql += " WHERE l.id_parent <> 3";
    } else {
        std::string names;
        for (std::size_t i = 0; i < list.size(); ++i)
            names += (i ? ", :kind" : ":kind") + IntToStr(static_cast<int>(i));
        sql += " WHERE f.fapp in (" + names + ")  AND l.id_parent <> 3";
    }
    sql += " ORDER BY f.fapp, f.fdate, f.fstruct ";
    auto q = Connection->NewQuery();
    q->SetSQL(sql);
    for (std::size_t i = 0; i < list.size(); ++i)
        q->ParamByName("kind" + IntToStr(static_cast<int>(i))).SetAsString(list[i]);
    q->Open();
    return q;
}

void TFeeHeader::GetCurrencies(std::string_view appKind, TStringList& list) {
    // Compared without case, so asking again for the same kind reuses CurrencyCodes without any
    // query.
    if (!SameText(appKind, LastKind)) {
        // The kind-to-table map is read from localize once per TFeeHeader and then reused for
        // every kind.
        if (!kindsLoaded_) {
            auto q = Connection->NewQuery();
            q->SetSQL("SELECT DISTINCT feeapp, feecurr FROM localize WHERE lo_type = '1' ");
            q->Open();
            for (; !q->Eof(); q->Next())
                KindCurrencies.Add(q->FieldByName("feeapp").AsString() + "=" +
                                   q->FieldByName("feecurr").AsString());
            kindsLoaded_ = true;
        }
        CurrencyCodes.Clear();
        // Each entry has the form "kind=table". An unknown kind, or a table that cannot be opened,
        // leaves the codes empty.
        const std::string table = KindCurrencies.Values(appKind);
        if (!table.empty()) {
            if (TFullQuery* codes = FQDatabase->OpenTableDataSet(table)) {
                for (codes->First(); !codes->Eof(); codes->Next())
                    CurrencyCodes.Add(codes->FieldByName("code").AsString());
                FQDatabase->CloseTable(table);
            }
        }
        // Remembered even when no codes were found, so an unknown kind is not looked up again on
        // the next call.
        LastKind = std::string(appKind);
    }
    list.Clear();
    list.AddStrings(CurrencyCodes);
}

} // namespace eqir
