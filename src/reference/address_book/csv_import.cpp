/*
 * Drives the address book's CSV import as a state machine kept in TConstImpA.State. Each client
 * callback to the dialog's OK event re-enters OkClick, which acts on the current state. OnShow
 * reads the header, lists its columns and preselects the mapping grid by matching header names,
 * and the editor events change that mapping. State 0 starts the import: it reads the file and
 * opens a transaction of the import's own. State 1 runs bounded passes of TImportPass that stop on
 * a duplicate or nameless record until an answer handler sets the reply flags, and state 2 closes
 * the dialog and rolls back anything left open.
 */
#include "reference/address_book/csv_import.h"

#include "app/session/user.h"
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "reference/address_book/addr_data_list.h"
#include "reference/address_book/address_book_state.h"
#include "reference/address_book/csv_text.h"
#include "server/session/client_commands.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace eqir {

// A row's position is its index in the grid and in TImportAGridList::Selection. OnShow matches
// rows to header names without regard to case, so this order need not follow the export's column
// order.
const std::array<std::pair<const char*, const char*>, ImportMappingRows> ImportMapping{{
    {"Person Type", "CNamTyp"},
    {"First Name", "CNamQual"},
    {"Last Name", "CNamLegl"},
    {"Middle Name", "CNameMiddle"},
    {"Title", "CNamPref"},
    {"Country", "CCountry"},
    {"Region", "CRegion"},
    {"Address1", "CKeyWord"},
    {"Address2", "CKeyWord"},
    {"District", "CAdd3"},
    {"Street", "CStreetDtls"},
    {"City", "CCity"},
    {"Postal Code", "CPCode"},
    {"Last Name (National)", "JNamLast"},
    {"First Name (National)", "JNamFirst"},
    {"Address (National)", "JAddrAtt"},
    {"Street (National)", "JAddrStr"},
    {"City (National)", "JAddrCity"},
    {"State of Nationality", "CNatio"},
    {"State of Residence", "CResid"},
    {"Corporate body Country of incorporation", "CCountryInc"},
    {"Corporate body State of incorporation", "CStateInc"},
    {"Telephone", "CPhoNo"},
    {"Facsimile", "CFaxNo"},
    {"E-mail", "CEMail"},
    {"Role", "CROLE"},
    {"Category", "CCategory"},
}};

namespace {

// These indexes must stay equal to the positions of those names in ImportMapping.
constexpr std::size_t PersonTypeRow = 0, FirstNameRow = 1, LastNameRow = 2, CountryRow = 5;
constexpr const char* GridListName = "ImportAGridList";
// This is the OK button's own event, so each Client._Callback comes back into OkClick, which then
// acts on imp.State.
constexpr const char* ContinueEvent = "FMFrmImportA_BtnOk_OnClick";

/// A property or command of the dialog itself.
std::string ImportFormCommand(const char* member) {
    return std::string(ImportFormName) + member;
}

// Needs an exact upper-case match with no trimming. An empty result leaves a region value as it
// stands.
std::string CsvImportStateTableOf(const std::string& country) {
    const std::string code = UpperCase(country);
    for (const auto& [c, table] : {std::pair{"GB", "fmGBSt"},
                                   {"AU", "fmAuSt"},
                                   {"US", "fmUSSt"},
                                   {"CA", "fmCaSt"},
                                   {"JP", "fmJpSt"}})
        if (code == c)
            return table;
    return {};
}

// Empty when the input is not a number, so callers treat it like a missing value.
std::optional<std::int32_t> CsvInputNumber(TServerUser& session, const std::string& name) {
    return TryStrToInt(Trim(session.GetInputStr(name)));
}

/// A file the import does not read, with the message box that tells the user why.
class EImportRefused : public Exception {
public:
    // The key selects the dictionary message; the English text is its fallback, and its %s slots
    // are filled from Args.
    EImportRefused(std::string key, const std::string& english, std::vector<Variant> args)
        : Exception(english), Key(std::move(key)), Args(std::move(args)) {}
    std::string Key;
    std::vector<Variant> Args;
};

/// The file's bytes; raises EImportRefused when it holds more than `limit` bytes, and
/// EInOutError when it cannot be read.
std::string ReadWholeFile(const std::string& path, std::uintmax_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw EInOutError("Cannot open " + path);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    if (error)
        throw EInOutError("Cannot read the size of " + path);
    // The size is checked before any byte is read, so a file that is too large is refused without
    // being loaded.
    if (size > limit)
        throw EImportRefused("FM3ImportA.ShowMessage.6",
                             "The source file is too large to import: %s bytes, at most %s "
                             "bytes.",
                             {Variant(std::to_string(size)), Variant(std::to_string(limit))});
    std::string bytes;
    // One byte to spare: the reader may end a last record with a line end of its own.
    bytes.reserve(static_cast<std::size_t>(size) + 1);
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // Shrinks to the bytes actually read, in case the file got shorter after its size was taken.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

/// The records of the session's import file.
TCsvRecords ReadImportFile(const TConstImpA& imp) {
    // Only parse and encoding errors become refusals with messages of their own; EInOutError and
    // other exceptions go up to the caller's general handler.
    try {
        return TCsvRecords::Parse(ReadWholeFile(imp.FileName, imp.MaxFileBytes));
    } catch (const ECsvUnclosedQuote& e) {
        throw EImportRefused("FM3ImportA.ShowMessage.7",
                             "The source file cannot be imported: the quoted value that starts "
                             "on line %s is never closed.",
                             {Variant(std::to_string(e.Line))});
    } catch (const EEncodingError&) {
        throw EImportRefused("FM3ImportA.ShowMessage.9",
                             "The source file cannot be imported: its text is neither UTF-8 nor "
                             "%s.",
                             {Variant(LegacyCodePage())});
    }
}

void ShowRefusal(TServerUser& session, const char* where, const EImportRefused& e) {
    // The log gets the English text with its arguments filled in; the user gets the keyed message
    // in the session's language.
    session.Log(2, std::string(where) + " : " + FormatDictionaryText(e.what(), e.Args), {});
    // Format flag 2: the arguments go into the text.
    session.ShowMessageFmt(e.Key, "Warning", 2, "", e.Args, "&OK", "0", e.what());
}

std::unique_ptr<TFullQuery> NewImportQuery(TLocalDataSet& db) {
    return NewContactStatements(db, false);
}

/// Replaces contacts' roles by those of Role fields; its two statements are prepared once.
class TRoleWriter {
public:
    // Both statements are prepared here once, so a single writer serves every contact of a pass.
    TRoleWriter(TUser& session, const TRoleDataList& roles)
        : roles_(roles), remove_(session.Database->NewQuery()),
          insert_(session.Database->NewQuery()) {
        remove_->SetSQL("Delete From CREGINFO Where CPERS_ID = :CPERS_ID");
        insert_->SetSQL("INSERT INTO CREGINFO (CPERS_ID, CREGNO_ID, CROUTE, CROLE, CREGNO) "
                        "VALUES (:CPERS_ID, :CREGNO_ID, :CROUTE, :CROLE, :CREGNO ) ");
    }

    void Write(std::int32_t id, std::string field);

private:
    const TRoleDataList& roles_;
    std::unique_ptr<TLocalQuery> remove_;
    std::unique_ptr<TLocalQuery> insert_;
};

/// One pass over the records of an import; stops at a question, after a step of records, or
/// at the end.
class TImportPass {
public:
    TImportPass(TUser& session, TAddressBookState& book)
        : session_(session), book_(book), imp_(book.Import), grid_(*book.Import.Grid) {
        // A negative ColumnOf counts as 0. columns_ ends as the widest column any row maps, so
        // that is where each record is cut.
        for (std::size_t row = 0; row < ImportMappingRows; ++row)
            columns_ =
                std::max(columns_, static_cast<std::size_t>(std::max(0, grid_.ColumnOf(row))));
    }

    void Run();

private:
    using TFields = std::vector<std::string_view>;

    std::string Raw(const TFields& fields, std::size_t row) const {
        const int column = grid_.ColumnOf(row);
        // Columns are 1-based and 0 means unmapped. Column 3 reads fields[2]; a column beyond the
        // record's fields gives an empty value.
        return column > 0 && static_cast<std::size_t>(column) <= fields.size()
                   ? std::string(fields[static_cast<std::size_t>(column) - 1])
                   : std::string();
    }
    std::string Value(const TFields& fields, std::size_t row) const {
        return CsvDequote(Raw(fields, row));
    }
    /// False when the pass stops here (a question was asked); `searched` tells whether the
    /// record reached the database.
    bool ImportLine(const TFields& fields, bool& searched);
    void SetMappedFields(const TFields& fields, std::int32_t kind, std::string& roles);
    void Store(const TFields& fields, std::int32_t kind, bool insert);

    TUser& session_;
    TAddressBookState& book_;
    TConstImpA& imp_;
    TImportAGridList& grid_;
    /// The highest file column any row takes: a record is cut no further.
    std::size_t columns_ = 0;
    TStringList countryNames_;
    std::unique_ptr<TRoleDataList> lookups_;
    std::unique_ptr<TRoleWriter> roleWriter_;
};

void TImportPass::Run() {
    // The dictionary gives "code=name" entries; they are stored as "name=code" so that CountryCode
    // can look a name up with IndexOfName.
    if (session_.DataDictionary)
        for (const std::string& entry :
             session_.DataDictionary->GetCodeNameList(session_, "pctCntr", "Name", false)
                 .ToVector()) {
            const std::size_t eq = entry.find('=');
            if (eq != std::string::npos)
                countryNames_.Add(entry.substr(eq + 1) + "=" + entry.substr(0, eq));
        }
    try {
        std::size_t step = 0;
        while (imp_.NextLine < imp_.Lines.Count()) {
            // A long import goes on at the client's call-back, one step per event.
            if (step >= std::max<std::size_t>(imp_.StepLines, 1)) {
                session_.AddOutput("Client._Callback", Variant(ContinueEvent));
                return;
            }
            const std::size_t index = imp_.NextLine;
            bool searched = false;
            if (!ImportLine(CsvFields(imp_.Lines.At(index), imp_.Separator, columns_), searched))
                return;
            // Only records that reached the database count toward the step, so records skipped for
            // a missing name do not end a pass.
            step += searched;
            // The line moves on unless ImportLine already moved it, which it does for a nameless
            // record. A duplicate question returns before reaching this line, so the same record
            // is read again after the answer.
            if (imp_.NextLine == index)
                ++imp_.NextLine;
        }
        // The commit comes only after the last record. A failure skips it and leaves the
        // transaction for Finish's Abandon to roll back.
        session_.Database->Commit();
        imp_.Succeeded = true;
    } catch (const std::exception& e) {
        session_.Log(2, "TFormImportA.Import : " + std::string(e.what()), {});
    }
    // State 2 is set on both success and failure, so the callback always reaches Finish.
    imp_.State = 2;
    session_.AddOutput("Client._Callback", Variant(ContinueEvent));
}

bool TImportPass::ImportLine(const TFields& fields, bool& searched) {
    // The person type is read raw, without dequoting, and only when its row is mapped.
    const std::string pt = grid_.ColumnOf(PersonTypeRow) > 0 ? Raw(fields, PersonTypeRow) : "";
    const std::string last = Value(fields, LastNameRow);
    const std::string first = Value(fields, FirstNameRow);
    if (last.empty()) {
        // After "Skip all", nameless records are passed over with no question and do not count
        // toward the step.
        if (imp_.SkipAllWithoutName)
            return true;
        session_.ShowMessage("FM3ImportA.ShowMessage.5", "Warning",
                             TranslateTitle | eqir::TranslateText, "FMFrmImportA_BtnOk_OnClick2",
                             "Skip,Skip all,Cancel", "0",
                             "The record cannot be imported as it does not include the last "
                             "name field data.");
        // The line moves on before the question, so "Skip" needs nothing more and the answer's
        // callback goes on with the next record.
        imp_.NextLine += 1;
        return false;
    }
    searched = true;
    // The raw type is searched for inside "Natural Legal": "Natural" is found at 0 and "Legal" at
    // 8. Any other text, or no text, makes a natural person when both names are present and a
    // legal person otherwise.
    const std::size_t at = pt.empty() ? std::string::npos : std::string("Natural Legal").find(pt);
    const std::int32_t kind = at == 0                           ? NaturalPerson
                              : at == 8                         ? LegalPerson
                              : !last.empty() && !first.empty() ? NaturalPerson
                                                                : LegalPerson;
    TFullQuery& q = *imp_.Query;
    // The search is built on the plain select whatever the last line left: no need to reopen
    // the whole table first.
    q.BeginSearch(true);
    q.FieldByName("CNamTyp").SetAsInteger(kind);
    q.FieldByName("CNamLegl").SetAsString(last);
    std::string display = last;
    // Only a natural person's search and display name include the first name.
    if (kind == NaturalPerson && !first.empty())
        q.FieldByName("CNamQual").SetAsString(first);
    if (kind == NaturalPerson)
        display += " " + first;
    q.ApplySearch();
    bool add = true;
    if (!q.IsEmpty()) {
        add = false;
        // Pending marks the second visit to the same record after DuplicateAnswer; the record is
        // added only when "Add as new Record" was chosen and no skip answer is set.
        if (imp_.Pending) {
            add = imp_.AnswerAddNew && !imp_.SkipAll && !imp_.AnswerSkip;
            imp_.Pending = false;
        } else if (!imp_.OverwriteAll && !imp_.SkipAll) {
            session_.AddOutput(ImportFormCommand(".Cursor"), Variant(0));
            const std::string text = FormatKey(
                session_, "FM3ImportA.ShowMessage.3",
                "An Address Book entry %s with the same display Name/Type appears to exist "
                "already. Do you wish to create another entry with the same display Name/Type?",
                display);
            session_.ShowMessage("FM3ImportA.ShowMessage.4", "Warning", TranslateTitle,
                                 "FMFrmImportA_BtnOk_OnClick1",
                                 "&Overwrite,Overwrite all,&Skip,Skip all,Add as new Record", "0",
                                 text);
            // Run returns without a callback here; DuplicateAnswer sends it once the user answers.
            imp_.Pending = true;
            return false;
        }
        // Overwriting edits a stored contact: only with the right to edit contacts.
        if ((imp_.OverwriteAll || imp_.AnswerOverwrite) &&
            session_.CheckRight(RightEditContact, false))
            Store(fields, kind, false);
        // Answers for a single record are cleared so that the next duplicate asks again;
        // OverwriteAll and SkipAll stay set.
        imp_.AnswerOverwrite = imp_.AnswerSkip = imp_.AnswerAddNew = false;
    }
    // A new contact is inserted through the searched result, which runs the same insert.
    if (add)
        Store(fields, kind, true);
    return true;
}

void TImportPass::Store(const TFields& fields, std::int32_t kind, bool insert) {
    TFullQuery& q = *imp_.Query;
    std::int32_t id = 0;
    if (insert) {
        // Insert, not Append: appending reads every contact of the book first.
        q.Insert();
        // A negative key throws, which Run catches and logs, ending the import without a commit.
        id = session_.Database->GetNextID("Contact", "CPers_ID");
        if (id < 0)
            throw Exception("No key for a new contact");
        q.FieldByName("CPers_ID").SetAsInteger(id);
    } else {
        // When several contacts match, the first one in the search result is the one overwritten.
        q.First();
        id = q.FieldByName("CPers_ID").AsInteger();
        q.Edit();
    }
    std::string roles;
    SetMappedFields(fields, kind, roles);
    q.Post();
    // The role list is only built from the address list when the book has no open role list; the
    // pass owns it, so it lives as long as the writer does.
    if (!roleWriter_) {
        if (!book_.RoleList)
            lookups_ = std::make_unique<TRoleDataList>(session_, "", *book_.AddrList, book_.Names);
        roleWriter_ =
            std::make_unique<TRoleWriter>(session_, book_.RoleList ? *book_.RoleList : *lookups_);
    }
    // An empty roles string deletes all of the contact's roles and inserts none, so overwriting
    // from a record with an empty or unmapped Role field clears its roles.
    roleWriter_->Write(id, roles);
}

void TImportPass::SetMappedFields(const TFields& fields, std::int32_t kind, std::string& roles) {
    TFullQuery& q = *imp_.Query;
    q.FieldByName("CNamTyp").SetAsInteger(kind);
    // Each record starts its address lines anew; an empty first line stays a line.
    std::string keyWord;
    bool keyWordMapped = false;
    // Starting at FirstNameRow skips the person type row, since CNamTyp was already set from kind.
    for (std::size_t row = FirstNameRow; row < ImportMappingRows; ++row) {
        if (grid_.ColumnOf(row) <= 0)
            continue;
        std::string value = Value(fields, row);
        const std::string column = ImportMapping[row].second;
        // Address1 "A" and Address2 "B" make "A\r\nB\r\n", which is the form the export splits on.
        if (column == "CKeyWord") {
            keyWord += value + "\r\n";
            keyWordMapped = true;
            continue;
        }
        // Country names are turned into codes; a name that is not found is stored as it was given.
        if (column == "CCountry" || column == "CNatio" || column == "CResid") {
            if (!value.empty())
                value = CountryCode(countryNames_, value);
        } else if (column == "CRegion") {
            // The region's state table comes from the country row's raw value, passed through the
            // same name-to-code mapping.
            const std::string country = grid_.ColumnOf(CountryRow) > 0
                                            ? CountryCode(countryNames_, Raw(fields, CountryRow))
                                            : std::string();
            const std::string table = CsvImportStateTableOf(country);
            if (!table.empty())
                value = StateCode(session_, table, value);
        } else if (column == "CROLE") {
            roles = value;
            q.FieldByName("CRegCount").SetAsInteger(RoleFieldCount(value));
            continue;
        } else if (column == "CCategory")
            continue;
        q.FieldByName(column).SetAsString(value);
    }
    // CKeyWord is written only when an address row is mapped, so an overwrite with no address rows
    // keeps the stored address.
    if (keyWordMapped)
        q.FieldByName("CKeyWord").SetAsString(keyWord);
}

TAddressBookState* ImportStateOf(TServerUser& session) {
    TAddressBookState* book = AddressBookOf(session);
    // Grid is made in OnShow and cleared in OnDestroy; the import's handlers do nothing outside
    // that span.
    return book && book->Import.Grid ? book : nullptr;
}

void Finish(TUser& session, TConstImpA& imp) {
    // Rolls back only a transaction that is still the import's and still open, then tells the
    // other screens that the book changed.
    imp.Abandon(session);
    session.AddOutput(ImportFormCommand(".Cursor"), Variant(0));
    session.BroadcastEvent(AddressBookChangedCode, "0");
    session.AddOutput(ImportFormCommand("._Close"), Variant(std::string()));
}

void StartImport(TUser& session, TAddressBookState& book) {
    TConstImpA& imp = book.Import;
    TImportAGridList& grid = *imp.Grid;
    // Blanket answers from an earlier run are cleared here; Pending is cleared once the file is
    // open.
    imp.Succeeded = imp.OverwriteAll = imp.SkipAll = imp.AnswerSkip = imp.SkipAllWithoutName =
        false;
    grid.SelectionBackup = grid.Selection;
    // The client's list of selected rows limits the import to those rows. "2,5" becomes ",2,5,",
    // so every other row is unmapped; an empty list keeps all mappings.
    const std::string selected = "," + Trim(session.GetInputStr("DrawGrid.RowSelectList")) + ",";
    if (selected != ",,")
        for (std::size_t row = 0; row < ImportMappingRows; ++row)
            if (selected.find("," + std::to_string(row) + ",") == std::string::npos)
                grid.Selection[row] = "0";
    imp.PersonTypeMapped = grid.ColumnOf(PersonTypeRow) > 0;
    imp.LastNameMapped = grid.ColumnOf(LastNameRow) > 0;
    imp.FirstNameMapped = grid.ColumnOf(FirstNameRow) > 0;
    // State -1 is turned back into 0 by the next OkClick, so the user can map the last name and
    // press OK again.
    if (!imp.LastNameMapped) {
        session.ShowMessage("FM3ImportA.ShowMessage.2", "Warning",
                            TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                            "The last name field should be mapped as a minimum to enable import.");
        grid.Selection = grid.SelectionBackup;
        imp.State = -1;
    } else {
        try {
            TLocalDataSet& db = *session.Database;
            imp.Query = NewImportQuery(db);
            const bool importFirst = session.GetInputBool("chkFirst.Checked");
            // The file is read again here; what OnShow read was used only for the header.
            imp.Lines = ReadImportFile(imp);
            imp.Separator = imp.Lines.Separator;
            // Without the check box the first record is the header and is passed over.
            imp.NextLine = !importFirst && imp.Lines.Count() > 0 ? 1 : 0;
            // The import's transaction is its own, whatever else the session has open.
            if (db.InTransaction())
                throw Exception("A transaction is already open");
            db.StartTransaction();
            imp.OwnTransaction = true;
            // Recorded so that the destructor can roll back if the session ends in the middle of
            // the import.
            imp.TransactionSession = &session;
            imp.Query->Open();
            imp.State = 1;
            imp.Pending = false;
        } catch (const EImportRefused& e) {
            ShowRefusal(session, "TFormImportA.BtnOkClick", e);
            // Failures go to state 2, so the callback below reaches Finish and closes the dialog.
            imp.State = 2;
        } catch (const std::exception& e) {
            session.Log(2, "TFormImportA.BtnOkClick : " + std::string(e.what()), {});
            imp.State = 2;
        }
    }
    // Always sent, so OkClick comes back for whatever state was just set.
    session.AddOutput("Client._Callback", Variant(ContinueEvent));
}

bool CsvImportAllowed(TUser& session) {
    // Importing needs both the import right and the right to create contacts.
    return session.CheckRight(RightImportAddressBook, true) &&
           session.CheckRight(RightCreateContact, true);
}

} // namespace

TImportAGridList::TImportAGridList(TUser& session)
    : TDGDataListServer(session), Session(session), Selection(ImportMappingRows, "0") {}

int TImportAGridList::ColumnOf(std::size_t row) const {
    // Non-numeric text gives 0; EndEdit can store "-1" for text not in the list, which also counts
    // as unmapped.
    return row < Selection.size() ? TryStrToInt(Selection[row]).value_or(0) : 0;
}

void TImportAGridList::OnInitGrid() {
    const std::string grid = "DrawGrid";
    Session.AddOutput(grid + ".ColCount", Variant(2));
    Session.AddOutput(grid + ".TitleVisible", Variant(true));
    Session.AddOutput(grid + ".FixedCols", Variant(1));
    Session.AddOutput(grid + ".Columns[0].Title.Caption",
                      Variant(Session.DictionaryWord("FM3ImportA.Columns[0].Title.Caption",
                                                     "Address Book Field")));
    Session.AddOutput(
        grid + ".Columns[1].Title.Caption",
        Variant(Session.DictionaryWord("FM3ImportA.Columns[1].Title.Caption", "CSV File Field")));
    Session.AddOutput(grid + ".Columns[0].ReadOnly", Variant(true));
    Session.AddOutput(grid + ".Columns[1].ReadOnly", Variant(false));
    Session.AddOutput(grid + ".Columns[1].ClassEditor", Variant("Te3_ComboBox"));
    Session.AddOutput(grid + ".Columns[1].Editor.Name", Variant("cmbCSVField"));
    Session.AddOutput("cmbCSVField.Style", Variant(2));
    Session.AddOutput("cmbCSVField.OnChange", Variant(std::string()));
    SetEmptyGrid(false);
    // The grid always has one row for each ImportMapping entry.
    Session.AddOutput(grid + "._RowCount", Variant(static_cast<std::int32_t>(ImportMappingRows)));
    RefreshData(0, -1);
}

void TImportAGridList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&, std::int32_t&,
                               std::int32_t&, std::string& text) {
    if (row < 0 || static_cast<std::size_t>(row) >= ImportMappingRows)
        return;
    if (column == 0)
        text = "  " + Session.TranslateText(ImportMapping[static_cast<std::size_t>(row)].first, 2,
                                            Session.Language);
    else if (column == 1) {
        // Index 0 shows the "None" entry; any index out of range leaves the cell empty.
        const auto index = TryStrToInt(Selection[static_cast<std::size_t>(row)]);
        if (index && *index >= 0 && *index < CsvFields.Count())
            text = "  " + CsvFields[*index];
    }
}

TConstImpA::~TConstImpA() {
    // Runs Abandon only while a transaction is recorded as the import's.
    if (TransactionSession)
        Abandon(*TransactionSession);
}

void TConstImpA::Abandon(TUser& session) {
    // The query is freed before any rollback.
    Query.reset();
    // A session that ends during a question, or an error, leaves nothing half-imported.
    if (OwnTransaction && session.Database && session.Database->InTransaction())
        session.Database->Rollback();
    OwnTransaction = false;
    TransactionSession = nullptr;
}

std::string CountryCode(const TStringList& countryNames, const std::string& value) {
    const int index = countryNames.IndexOfName(value);
    // A name not in the list is returned unchanged, so codes already in the file pass through.
    return index >= 0 ? countryNames.ValueFromIndex(index) : value;
}

std::string StateCode(TUser& session, const std::string& table, const std::string& value) {
    if (!session.DataDictionary)
        return value;
    std::string code = value;
    // A reverse lookup from name to code over "code=name" entries; the last match wins, and an
    // unmatched name is returned unchanged.
    for (const std::string& entry :
         session.DataDictionary->GetCodeNameList(session, table, "Name", false).ToVector()) {
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos && entry.substr(eq + 1) == value)
            code = entry.substr(0, eq);
    }
    return code;
}

int RoleFieldCount(const std::string& field) {
    if (field.empty())
        return 0;
    int items = 1;
    for (char c : field)
        items += c == '|';
    // Each role is three "|"-separated items, so this rounds up items/3: "GB|Applicant|123" has 3
    // items and gives 1, and a six-item field gives (6+2)/3 = 2.
    return (items + 2) / 3;
}

namespace {

/// The text up to the first "|", and the rest after it (empty when there is no "|").
std::string TakeItem(std::string& rest, bool wholeWithoutBar) {
    const std::size_t bar = rest.find('|');
    std::string item;
    if (bar == std::string::npos) {
        // Route and role pass false, so a trailing piece with no "|" is dropped; the number passes
        // true, so the last role's number is kept.
        item = wholeWithoutBar ? rest : std::string();
        rest.clear();
    } else {
        item = rest.substr(0, bar);
        rest.erase(0, bar + 1);
    }
    return item;
}

} // namespace

void ImportRoles(TUser& session, const TRoleDataList& roles, std::int32_t id, std::string field) {
    // Builds a writer for this one call, so both statements are prepared each time.
    TRoleWriter(session, roles).Write(id, std::move(field));
}

// "GB|X|1|US|Y|9" deletes the contact's roles and inserts (GB, X, "1") as CREGNO_ID 0 and (US, Y,
// "9") as CREGNO_ID 1.
void TRoleWriter::Write(std::int32_t id, std::string field) {
    remove_->ParamByName("CPERS_ID").SetAsInteger(id);
    remove_->ExecSQL();
    for (std::int32_t n = 0; !field.empty(); ++n) {
        std::string route = TakeItem(field, false);
        if (route == "VRO")
            route = "QZ";
        else if (route == "USPTO")
            route = "US";
        std::int32_t routeCode = -1;
        // The last route name that matches wins; with no match, -1 is stored as the route code.
        for (int i = 0; i < roles_.RouteNames.Count(); ++i)
            if (SameText(roles_.RouteNames.ValueFromIndex(i), route))
                routeCode = TRoleDataList::CodeOf(roles_.RouteNames.Names(i));
        const std::string roleText = TakeItem(field, false);
        std::int32_t roleCode = -1;
        for (int i = 0; i < roles_.RoleNames.Count(); ++i) {
            const std::string withRoute = roles_.RoleTextWithRoute(i);
            // The role text matches with or without a " (route)" suffix.
            if (SameText(roleText, withRoute) || SameText(roleText + " (" + route + ")", withRoute))
                roleCode = TRoleDataList::CodeOf(roles_.RoleNames.Names(i));
        }
        const std::string number = TakeItem(field, true);
        insert_->ParamByName("CPERS_ID").SetAsInteger(id);
        insert_->ParamByName("CREGNO_ID").SetAsInteger(n);
        insert_->ParamByName("CROUTE").SetAsInteger(routeCode);
        insert_->ParamByName("CROLE").SetAsInteger(roleCode);
        insert_->ParamByName("CREGNO").SetAsString(number);
        insert_->ExecSQL();
    }
}

TFormImportA::TFormImportA() {
    RegisterHandler("FMFrmImportA_OnCreate", &TFormImportA::OnCreate);
    RegisterHandler("FMFrmImportA_OnShow", &TFormImportA::OnShow);
    RegisterHandler("FMFrmImportA_OnDestroy", &TFormImportA::OnDestroy);
    RegisterHandler("FMFrmImportA_DrawGrid_OnBeginEditorClick", &TFormImportA::BeginEdit);
    RegisterHandler("FMFrmImportA_DrawGrid_OnEndEditorClick", &TFormImportA::EndEdit);
    RegisterHandler("FMFrmImportA_BtnOk_OnClick", &TFormImportA::OkClick);
    RegisterHandler("FMFrmImportA_BtnOk_OnClick1", &TFormImportA::DuplicateAnswer);
    RegisterHandler("FMFrmImportA_BtnOk_OnClick2", &TFormImportA::NoNameAnswer);
}

void TFormImportA::OnCreate(TServerUser& session) {
    if (TAddressBookState* book = AddressBookOf(session)) {
        // Each new dialog starts at state 0 with no lines and no result.
        book->Import.State = 0;
        book->Import.Succeeded = false;
        book->Import.Lines = {};
    }
}

void TFormImportA::OnShow(TServerUser& session) {
    TAddressBookState* book = AddressBookOf(session);
    if (!book)
        return;
    TUser& user = book->Session;
    if (!CsvImportAllowed(user)) {
        session.AddOutput(ImportFormCommand("._Close"), Variant(0));
        return;
    }
    TConstImpA& imp = book->Import;
    // A grid from an earlier show is unregistered before the new one replaces it.
    if (imp.Grid)
        session.RemoveDGDataListServer(GridListName);
    imp.Grid = std::make_unique<TImportAGridList>(user);
    session.AddDGDataListServer(GridListName, *imp.Grid);
    session.AddOutput("DrawGrid.DataList", Variant(GridListName));
    TImportAGridList& grid = *imp.Grid;
    imp.HeaderHasBlank = false;
    grid.CsvFields.Clear();
    // "None" takes index 0, so list index n is file column n, as ColumnOf expects.
    grid.CsvFields.Add("  None");
    try {
        TCsvRecords csv = ReadImportFile(imp);
        const std::string_view header = csv.Count() > 0 ? csv.At(0) : std::string_view();
        const char separator = csv.Separator;
        imp.Separator = separator;
        if (book->AddrList)
            book->AddrList->Separator = std::string(1, separator);
        // The header is cut once; a line wider than any sheet is refused before it is listed.
        const std::vector<std::string_view> fields =
            CsvFields(header, separator, static_cast<std::size_t>(MaxImportColumns) + 1);
        if (fields.size() > static_cast<std::size_t>(MaxImportColumns))
            throw EImportRefused("FM3ImportA.ShowMessage.8",
                                 "The source file cannot be imported: its first line has more "
                                 "than %s columns.",
                                 {Variant(std::to_string(MaxImportColumns))});
        for (std::size_t n = 1; n <= fields.size(); ++n) {
            const std::string raw(fields[n - 1]);
            // Numbers below 10 get a leading space so the entries line up, as in " 1-Name".
            grid.CsvFields.Add((n < 10 ? " " : "") + std::to_string(n) + "-" + raw);
            for (std::size_t row = 0; row < ImportMappingRows; ++row)
                if (SameText(ImportMapping[row].first, raw))
                    grid.Selection[row] = std::to_string(n);
            // A blank header name checks chkFirst, so the first record is imported as data.
            if (Trim(raw).empty())
                imp.HeaderHasBlank = true;
        }
    } catch (const EImportRefused& e) {
        ShowRefusal(session, "TFormImportA.ReadCsvHeader", e);
        session.AddOutput(ImportFormCommand("._Close"), Variant(0));
        return;
    } catch (const std::exception& e) {
        session.Log(2, "TFormImportA.ReadCsvHeader : " + std::string(e.what()), {});
        session.ShowMessage("FM3ImportA.ShowMessage.1", "Warning",
                            TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                            "The source file is in use by an external program.");
        session.AddOutput(ImportFormCommand("._Close"), Variant(0));
        return;
    }
    session.AddOutput("chkFirst.Checked", Variant(imp.HeaderHasBlank));
    session.AddOutput("DrawGrid.Columns[1].Editor.ItemsString", Variant(grid.CsvFields.Text()));
}

void TFormImportA::OnDestroy(TServerUser& session) {
    TAddressBookState* book = AddressBookOf(session);
    if (!book || !book->Import.Grid)
        return;
    session.RemoveDGDataListServer(GridListName);
    book->Import.Grid.reset();
    book->Import.Lines = {};
}

void TFormImportA::BeginEdit(TServerUser& session) {
    TAddressBookState* book = ImportStateOf(session);
    const auto row = CsvInputNumber(session, "Row");
    if (!book || !row || *row < 0 || static_cast<std::size_t>(*row) >= ImportMappingRows)
        return;
    // The list index is the stored column number, since index 0 is "None".
    session.AddOutput("DrawGrid.Columns[1].Editor.ItemIndex",
                      Variant(book->Import.Grid->ColumnOf(static_cast<std::size_t>(*row))));
}

void TFormImportA::EndEdit(TServerUser& session) {
    TAddressBookState* book = ImportStateOf(session);
    const auto row = CsvInputNumber(session, "Row");
    if (!book || !row || *row < 0 || static_cast<std::size_t>(*row) >= ImportMappingRows)
        return;
    TImportAGridList& grid = *book->Import.Grid;
    // The editor's text is looked up in the column list; text not in the list stores "-1", which
    // means unmapped.
    grid.Selection[static_cast<std::size_t>(*row)] =
        std::to_string(grid.CsvFields.IndexOf(session.GetInputStr("Text")));
    grid.RefreshData(*row, 1);
}

void TFormImportA::OkClick(TServerUser& session) {
    TAddressBookState* book = ImportStateOf(session);
    if (!book)
        return;
    TUser& user = book->Session;
    TConstImpA& imp = book->Import;
    // Each callback moves the import one step: start, a pass of records, or the finish.
    switch (imp.State) {
    case 0:
        if (CsvImportAllowed(user))
            StartImport(user, *book);
        break;
    case -1:
        imp.State = 0;
        break;
    case 1:
        TImportPass(user, *book).Run();
        break;
    case 2:
        Finish(user, imp);
        break;
    default:
        break;
    }
}

void TFormImportA::DuplicateAnswer(TServerUser& session) {
    TAddressBookState* book = ImportStateOf(session);
    if (!book || book->Import.State != 1)
        return;
    TConstImpA& imp = book->Import;
    session.AddOutput(ImportFormCommand(".Cursor"), Variant(-11));
    // The answer is the button's index in "&Overwrite,Overwrite all,&Skip,Skip all,Add as new
    // Record".
    switch (CsvInputNumber(session, "ModalResult").value_or(-1)) {
    case 0:
        imp.AnswerOverwrite = true;
        break;
    case 1:
        imp.OverwriteAll = true;
        break;
    case 2:
        imp.AnswerSkip = true;
        break;
    case 3:
        imp.SkipAll = true;
        break;
    case 4:
        imp.AnswerAddNew = true;
        break;
    default:
        // No known answer: the line is skipped rather than guessed.
        imp.AnswerSkip = true;
        break;
    }
    session.AddOutput("Client._Callback", Variant(ContinueEvent));
}

void TFormImportA::NoNameAnswer(TServerUser& session) {
    TAddressBookState* book = ImportStateOf(session);
    if (!book || book->Import.State != 1)
        return;
    TConstImpA& imp = book->Import;
    // The buttons are "Skip,Skip all,Cancel". Skip needs nothing more, because the line already
    // moved on; Cancel ends the loop, and the next pass commits the records stored so far.
    const auto answer = CsvInputNumber(session, "ModalResult");
    if (answer == 1)
        imp.SkipAllWithoutName = true;
    else if (answer == 2)
        imp.NextLine = imp.Lines.Count();
    session.AddOutput("Client._Callback", Variant(ContinueEvent));
}

} // namespace eqir
