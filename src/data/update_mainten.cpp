// Maintenance files: rows of the code tables themselves, items and relations, versioned by
// their validity periods and matched by their codes.

#include "data/fq_database.h"
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "data/sql_scanner.h"
#include "data/sql_text.h"
#include "data/table_id_rewrite.h"
#include "data/update.h"
#include "data/update_tables.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"

#include <algorithm>

namespace eqir {
namespace {

// Only a non-null char, varchar or long varchar counts as a code; a null, number or date leaves
// the code's text empty, which the relation search then matches as NULL or ''.
bool IsTextValue(const TTypeTranspher& value) {
    return !value.IsNull() && (value.SQLType == SqlChar || value.SQLType == SqlVarchar ||
                               value.SQLType == SqlLongVarchar);
}

/// "  %8s  %8s  %8s  %8s" of the four texts.
std::string CodeColumns(const std::string (&codes)[4]) {
    // Each text is right-aligned in eight places after two spaces and never cut: the quoted code
    // 'AB' (four characters) gives two spaces, four pad spaces and 'AB'; a text of nine characters
    // gets the two spaces only.
    std::string out;
    for (const std::string& code : codes)
        out += "  " + std::string(code.size() < 8 ? 8 - code.size() : 0, ' ') + code;
    return out;
}

// A null date becomes the zero TDateTime, so a missing begin or end is compared and stored as that
// value.
TDateTime DateValue(const TTypeTranspher& value) {
    return value.IsNull() ? 0 : value.GetAsDateTime();
}

// A field the set lacks is skipped without an error, so columns of the file that the table does
// not have are dropped.
void SetField(TFullQuery& set, const std::string& name, const Variant& value) {
    if (TField* f = set.FindField(name))
        f->SetValue(value);
}

/// The column of the select behind a field named in the file; the name goes into the
/// statement, so only a plain name is taken.
std::string SearchColumn(const std::string& select, const std::string& field) {
    // Anything but a plain identifier raises EImportException before it can reach the WHERE text
    // that the result is pasted into.
    if (!IsSQLIdentifier(field))
        throw EImportException("Field " + field + " is not a field name");
    return ColumnOfField(select, field);
}

/// Opens `set` on the select with `condition` added and the named parameters given.
void OpenWhere(TFullQuery& set, const std::string& select, const std::string& condition,
               const std::vector<std::pair<std::string, Variant>>& params) {
    // The set is closed before its text and parameters change; the text is only replaced when it
    // differs, so rows that search by the same condition keep the statement already set.
    const std::string sql = InsertWhereCondition(select, condition);
    set.Close();
    if (set.SQL() != sql)
        set.SetSQL(sql);
    for (const auto& [name, value] : params)
        set.ParamByName(name).Value = value;
    set.Open();
}

} // namespace

// Runs one maintenance file: a missing file moves straight to the next step; otherwise the reader,
// the code lookup and the first list are set up here, and the sections are then read one at a time
// through NextMaintenTable, OnProgress_Table and OnMaxValue_Table until EndMainten.
void TUpdate::UpdateMainten(TServerUser& session, const std::string& fileName,
                            const std::string& caption) {
    if (!UpdateFileExists(fileName)) {
        CallbackNextStep(session);
        return;
    }
    TMainten_Variables& state = *MaintenState;
    state.Caption = caption;
    // Cancelled and StatementRefused are cleared per file, so a refusal in an earlier file does
    // not stop this one.
    state.Cancelled = false;
    StatementRefused = false;
    state.Reader.reset();
    FreeMaintenSection();
    try {
        // The dictionary is reloaded only when this file starts the transaction; inside a
        // package's running transaction the loaded dictionary is kept.
        if (!Connection->InTransaction()) {
            Connection->StartTransaction();
            if (FQDatabase) {
                FQDatabase->Clear();
                FQDatabase->LoadDictionary();
            }
        }
        state.CodeQuery = Connection->NewQuery();
        // Finds the item of a code and table that is valid on a date, DateB <= date < DateE;
        // ResolveRelationCodes gives both date parameters the row's begin.
        state.CodeQuery->SetSQL(
            "SELECT ID_TABLEITEM FROM TABLEITEM WHERE (TICODE = :TICODE) AND (ID_TABLENAME = "
            ":ID_TABLENAME) AND ( TABLEITEM.DateB <= :DateMaintenance1 ) AND ( "
            "TABLEITEM.DateE > :DateMaintenance2 )");
        state.FileStream = ReadUpdateFile(fileName);
        state.Reader = std::make_unique<TValueReader>(state.FileStream);
        // The header comes first, then a list whose elements are the sections.
        ReadUpdateHeader(*state.Reader);
        state.Reader->ReadListBegin();
    } catch (const std::exception& e) {
        // A failure here skips EndMainten, so FinishCodeImport is not called; the state is emptied
        // by hand before the next step.
        FailStart(session, "UpdateMainten", e);
        state.Reader.reset();
        state.FileStream.clear();
        state.CodeQuery.reset();
        CallbackNextStep(session);
        return;
    }
    NextMaintenTable(session);
}

// Ends the file: the closing of the outer list is read only when nothing was cancelled, and a
// failure there still marks the import as cancelled for FinishCodeImport.
void TUpdate::EndMainten(TServerUser& session) {
    TMainten_Variables& state = *MaintenState;
    FreeMaintenSection();
    try {
        if (!state.Cancelled && state.Reader)
            state.Reader->ReadListEnd();
    } catch (const std::exception& e) {
        state.Cancelled = true;
        LogError(session, "NextMaintenTable", e);
    }
    state.Reader.reset();
    state.FileStream.clear();
    state.CodeQuery.reset();
    FinishCodeImport(session, state.Cancelled, "NextMaintenTable");
    // Alone, the file's guard goes with it; a package keeps it until it ends.
    if (!PackageTransaction)
        StatementGuard.reset();
    CallbackNextStep(session);
}

// Starts the next section: its name, its field list and the list of its rows. Running out of
// sections, a cancel or a missing reader ends the file instead.
void TUpdate::NextMaintenTable(TServerUser& session) {
    TMainten_Variables& state = *MaintenState;
    if (!state.Reader || state.Cancelled || state.Reader->AtEnd() || state.Reader->EndOfList()) {
        EndMainten(session);
        return;
    }
    try {
        FreeMaintenSection();
        // New keys come from the generators: none may stand below a key already stored.
        FixGenerators(*Connection);
        TValueReader& reader = *state.Reader;
        SectionName = reader.ReadString();
        ReadStringList(reader, SectionFields);
        OpenMaintenTable(session);
        // Fields 0 and 1 are the begin and end dates; the codes start at field 2, or at field 3
        // for PCTSFEE. An ordinary table therefore needs at least three fields, PCTSFEE at least
        // four.
        FirstCode = SameText(SectionName, "PCTSFEE") ? 3 : 2;
        if (SectionFields.Count() < FirstCode + 1)
            throw EImportException("Table " + SectionName + " has too few fields");
        reader.ReadListBegin();
        // Progress runs over the reader's position within the file's size; OnProgress_Table takes
        // one row per call and OnMaxValue_Table closes the section.
        StartProgress(session, state.Caption + SectionName, static_cast<int>(reader.Position()),
                      static_cast<int>(reader.Size()), "OnProgress_Table", "OnMaxValue_Table");
    } catch (const std::exception& e) {
        state.Cancelled = true;
        LogError(session, "NextMaintenTable", e);
        EndMainten(session);
    }
}

// Opens the dictionary's table of the section and builds TableSet from its statements, with the
// select widened to all validity periods; a table of type 'R' or PCTSFEE is read as relations, any
// other as items.
void TUpdate::OpenMaintenTable(TServerUser& session) {
    if (!FQDatabase)
        throw EDatabaseError("The data dictionary is not loaded");
    // Statements stored before they were checked on the way in are checked before they run,
    // with the reason in the log.
    if (TFQTable* stored = FQDatabase->FindTable(SectionName))
        CheckConfined(session, SectionName, stored->StoredStatements());
    CodeTable = &FQDatabase->OpenTable(SectionName);
    CodeTable->LoadColumns();
    IsRelation = CodeTable->TableType == 'R';
    IsItem = !IsRelation;
    if (SameText(SectionName, "PCTSFEE")) {
        IsRelation = true;
        IsItem = false;
    }
    if (!CodeTable->DataSet)
        throw EDatabaseError("Table " + SectionName + " has no statements");
    TFullQuery& source = *CodeTable->DataSet;
    // New keys are drawn from the generators of the key columns' tables.
    for (int i = 0; i < CodeTable->GetColumnCount(); ++i) {
        const TFQTableColumn& column = CodeTable->GetColumn(i);
        // Only key columns (PrimKey 1) are checked, since their new values are drawn from the
        // generators of RealTable.
        if (column.PrimKey == 1 && !IsUpdateWritableTable(column.RealTable))
            Refuse(session, "the key of table " + SectionName + " lies in " + column.RealTable +
                                ", which updates may not write");
    }
    TableSet = Connection->NewFullQuery();
    TableSet->SetSelectSQL(AllPeriodsSelect(source.SelectSQL(), IsRelation));
    TableSet->SetModifySQL(source.ModifySQL());
    TableSet->SetInsertSQL(source.InsertSQL());
    TableSet->SetDeleteSQL(source.DeleteSQL());
    TableSet->StatementBound = FQDatabase->StatementBound;
    // The database decides what the statements reach: each text is prepared by the update
    // user before it runs, the scripts now and what searches make of the select later.
    if (!StatementGuard || StatementGuard->DatabaseName() != Connection->DatabaseName())
        StatementGuard = std::make_unique<TUpdateStatementGuard>(*Connection);
    // The hook holds the session by reference, so the set must go before the session does;
    // FreeMaintenSection drops it at the end of each section.
    TableSet->PrepareGuard = [this, &session, table = SectionName](const std::string& sql) {
        GuardStatement(session, table, sql);
    };
    GuardStatement(session, SectionName, TableSet->SelectSQL());
    for (const std::string* script :
         {&TableSet->ModifySQL(), &TableSet->InsertSQL(), &TableSet->DeleteSQL()})
        for (const std::string& sql : ScriptStatements(*script))
            GuardStatement(session, SectionName, sql);
    // A work-date filter left outside the item or relation table keeps the dictionary's date.
    const TDateTime day = DateOf(FQDatabase->WorkDate);
    // The parameter is set only when the statement has one named DateMaintenance.
    TableSet->BeforeOpen = [day](TCustomLocalQuery& query) {
        if (TParam* p = query.Params().FindParam("DateMaintenance"))
            p->SetAsDateTime(day);
    };
}

// A pending insert or edit is cancelled before the set is freed; CodeTable only points into the
// dictionary, so it is cleared, not freed.
void TUpdate::FreeMaintenSection() {
    if (TableSet && TableSet->Active() && TableSet->State() != TDataSetState::dsBrowse)
        TableSet->Cancel();
    TableSet.reset();
    SectionFields.Clear();
    CodeTable = nullptr;
}

// Imports one row per call. WriteRow is reset first, and only an inserted row is posted here; a
// failed post is logged and the row skipped, unless the statement was refused, and any other error
// cancels the whole file.
void TUpdate::OnProgress_Table(TServerUser& session) {
    TMainten_Variables& state = *MaintenState;
    if (!state.Reader || !TableSet || state.Cancelled)
        return;
    TValueReader& reader = *state.Reader;
    try {
        if (reader.AtEnd() || reader.EndOfList()) {
            // At the end of the rows the gauge is set to the full size and nothing is read.
            session.AddOutput("FormGauge.Progress", Variant(static_cast<int>(reader.Size())));
            return;
        }
        WriteRow = false;
        if (TableSet->Active() && TableSet->State() != TDataSetState::dsBrowse)
            TableSet->Cancel();
        if (IsItem)
            ImportItemRecord();
        else
            ImportRelationRecord(session);
        if (WriteRow) {
            // The keys of a new row come from their generators.
            for (int i = 0; i < CodeTable->GetColumnCount(); ++i) {
                const TFQTableColumn& column = CodeTable->GetColumn(i);
                if (column.PrimKey != 1)
                    continue;
                const int id = Connection->GetNextID(column.RealTable, column.RealColumn);
                // A negative id means the generator gave none; the row cannot be written without
                // its key.
                if (id < 0)
                    throw Exception("Can't take a new id of table " + column.RealTable);
                SetField(*TableSet, column.ColumnName, Variant(id));
            }
            // Fields named IDR followed by digits only, such as IDR1 or IDR12, get 0 when null;
            // IDR alone or IDRX is left as it is.
            if (TableSet->FindField("idr"))
                for (int i = 0; i < TableSet->FieldCount(); ++i) {
                    TField& f = TableSet->Fields(i);
                    const std::string& name = f.FieldName;
                    if (name.size() > 3 && StartsText("IDR", name) &&
                        std::all_of(name.begin() + 3, name.end(),
                                    [](char c) { return c >= '0' && c <= '9'; }) &&
                        f.IsNull())
                        f.SetAsInteger(0);
                }
            try {
                TableSet->Post();
            } catch (const std::exception& e) {
                // A refused statement refuses the file, not only the row.
                if (StatementRefused)
                    throw;
                session.Log(1,
                            "Error during the saving table data: table " + SectionName +
                                " error: " + e.what() + "\r\n",
                            {});
                if (TableSet->State() != TDataSetState::dsBrowse)
                    TableSet->Cancel();
            }
        } else if (TableSet->Active() && TableSet->State() != TDataSetState::dsBrowse) {
            TableSet->Cancel();
        }
    } catch (const std::exception& e) {
        state.Cancelled = true;
        session.AddOutput("FormGauge.Cancel", Variant(true));
        LogError(session, "OnProgress_Table", e);
    }
    session.AddOutput("FormGauge.Progress", Variant(static_cast<int>(reader.Position())));
}

// An item row holds begin, end and code, then the other fields. Among the stored rows of that
// code, the first whose begin is not earlier is found; the same begin only shortens the stored
// end, an earlier begin or none inserts a new row.
void TUpdate::ImportItemRecord() {
    TValueReader& reader = *MaintenState->Reader;
    TFullQuery& set = *TableSet;
    ReadTransferValue(reader, ValueBuffer);
    const TDateTime begin = DateValue(ValueBuffer);
    ReadTransferValue(reader, ValueBuffer);
    const TDateTime end = DateValue(ValueBuffer);
    ReadTransferValue(reader, ValueBuffer);
    const std::string code = ValueBuffer.IsNull() ? std::string() : ValueBuffer.GetAsString();
    const std::string& codeField = SectionFields[2];

    OpenWhere(set, set.SelectSQL(), SearchColumn(set.SelectSQL(), codeField) + " = :F_CODE",
              {{"F_CODE", Variant(code)}});
    auto insert = [&] {
        set.Insert();
        SetField(set, SectionFields[0], Variant::FromDateTime(begin));
        SetField(set, SectionFields[1], Variant::FromDateTime(end));
        SetField(set, codeField, Variant(code));
        WriteRow = true;
    };
    if (set.Eof()) {
        insert();
    } else {
        while (!set.Eof() && set.FieldByName("TMaintenanceDateB").AsDateTime() < begin)
            set.Next();
        if (!set.Eof() && set.FieldByName("TMaintenanceDateB").AsDateTime() == begin) {
            // The end is only ever shortened: stored 2099-12-31 against 2023-01-01 in the file
            // becomes 2023-01-01, while a later end in the file changes nothing. The edit is
            // posted here and WriteRow stays false.
            if (set.FieldByName("TMaintenanceDateE").AsDateTime() > end) {
                set.Edit();
                set.FieldByName("TMaintenanceDateE").SetAsDateTime(end);
                set.Post();
            }
        } else {
            insert();
        }
    }
    // Every remaining value is read even when no row is written, so the reader stays at the start
    // of the next row.
    for (int i = 3; i < SectionFields.Count(); ++i) {
        TField* f = WriteRow ? set.FindField(SectionFields[i]) : nullptr;
        if (f)
            ReadFieldValue(reader, *f);
        else
            ReadTransferValue(reader, ValueBuffer);
    }
}

// The whole row is read first, since the search needs every code. Fields with empty texts match
// NULL or '': with fields B, E, C1, C2 and C2 empty, the condition is C1 = :F_CODE2 AND (C2 IS
// NULL OR C2 = '').
void TUpdate::ImportRelationRecord(TServerUser& session) {
    TValueReader& reader = *MaintenState->Reader;
    TFullQuery& set = *TableSet;
    const bool fee = SameText(SectionName, "PCTSFEE");
    TDateTime begin = 0, end = 0;
    std::vector<std::string> texts(static_cast<std::size_t>(SectionFields.Count()));
    for (int i = 0; i < SectionFields.Count(); ++i) {
        ReadTransferValue(reader, ValueBuffer);
        if (i == 0)
            begin = DateValue(ValueBuffer);
        else if (i == 1)
            end = DateValue(ValueBuffer);
        else if (IsTextValue(ValueBuffer))
            texts[static_cast<std::size_t>(i)] = ValueBuffer.GetAsString();
    }

    // The rows with the same codes, in begin order.
    std::string condition;
    std::vector<std::pair<std::string, Variant>> params;
    for (int i = FirstCode; i < SectionFields.Count(); ++i) {
        const std::string column = SearchColumn(set.SelectSQL(), SectionFields[i]);
        const std::string& text = texts[static_cast<std::size_t>(i)];
        if (!condition.empty())
            condition += " AND ";
        if (text.empty()) {
            condition += "(" + column + " IS NULL OR " + column + " = '')";
        } else {
            const std::string param = "F_CODE" + std::to_string(i);
            condition += column + " = :" + param;
            params.emplace_back(param, Variant(text));
        }
    }
    OpenWhere(set, set.SelectSQL(), condition, params);
    auto insert = [&] {
        set.Insert();
        SetField(set, SectionFields[0], Variant::FromDateTime(begin));
        SetField(set, SectionFields[1], Variant::FromDateTime(end));
        if (fee) {
            SetField(set, "RMaintenanceDateB", Variant::FromDateTime(begin));
            SetField(set, "RMaintenanceDateE", Variant::FromDateTime(end));
        }
        WriteRow = true;
    };
    if (set.Eof()) {
        insert();
    } else {
        while (!set.Eof() && set.FieldByName("RMaintenanceDateB").AsDateTime() < begin)
            set.Next();
        if (!set.Eof() && set.FieldByName("RMaintenanceDateB").AsDateTime() == begin) {
            // Unlike items, the same begin always rewrites the stored end, later or earlier, and
            // posts at once without touching the codes.
            set.Edit();
            set.FieldByName("RMaintenanceDateE").SetAsDateTime(end);
            if (fee)
                SetField(set, "TMaintenanceDateE", Variant::FromDateTime(end));
            set.Post();
        } else {
            insert();
        }
    }
    if (!WriteRow)
        return;

    for (int i = FirstCode; i < SectionFields.Count(); ++i)
        SetField(set, SectionFields[i], Variant(texts[static_cast<std::size_t>(i)]));
    // An inserted row stays unwritten when one of its codes cannot be resolved; OnProgress_Table
    // then cancels the insert.
    WriteRow = ResolveRelationCodes(session, begin, end, texts);
    // For PCTSFEE field 2 lies before the codes and is set only once the codes resolved.
    if (WriteRow && fee)
        SetField(set, SectionFields[2], Variant(texts[2]));
}

// Fills the item ids of a relation row: each code field whose real column starts with TICODE is
// looked up by code, table and begin date, and the id goes into its paired column, TICODE2 into
// ID_TABLEITEM2.
bool TUpdate::ResolveRelationCodes(TServerUser& session, TDateTime begin, TDateTime end,
                                   const std::vector<std::string>& texts) {
    const bool fee = SameText(SectionName, "PCTSFEE");
    for (int i = FirstCode; i < SectionFields.Count(); ++i) {
        TFQTableColumn* column = nullptr;
        for (int c = 0; c < CodeTable->GetColumnCount() && !column; ++c)
            if (SameText(CodeTable->GetColumn(c).ColumnName, SectionFields[i]))
                column = &CodeTable->GetColumn(c);
        if (!column || !StartsText("TICODE", column->RealColumn))
            continue;
        // TICODE<n> pairs with the id column ID_TABLEITEM<n>.
        TFQTableColumn* idColumn =
            CodeTable->FindColumn("ID_TABLEITEM" + column->RealColumn.substr(6));
        // A missing id column refuses the row without a log line.
        if (!idColumn)
            return false;
        const std::string& code = texts[static_cast<std::size_t>(i)];
        const int table = ResolveTableID(column->TableID2, column->NameKey);
        TLocalQuery& q = *MaintenState->CodeQuery;
        q.Close();
        q.ParamByName("TICODE").SetAsString(code);
        q.ParamByName("ID_TABLENAME").SetAsInteger(table);
        q.ParamByName("DateMaintenance1").SetAsDateTime(begin);
        q.ParamByName("DateMaintenance2").SetAsDateTime(begin);
        q.Open();
        const bool found = !q.Eof();
        if (found)
            SetField(*TableSet, idColumn->ColumnName, q.Fields(0).Value());
        q.Close();
        // Under PCTSFEE a TICODE4 that is not found still lets the row through; any other code not
        // found logs the row and refuses it.
        if (found || (fee && SameText(column->RealColumn, "TICODE4")))
            continue;
        std::string codes[4];
        // The log shows four codes from FirstCode on, quoted; a field past the end gives ''.
        for (int k = 0; k < 4; ++k) {
            const int at = FirstCode + k;
            codes[k] =
                "'" +
                (at < SectionFields.Count() ? texts[static_cast<std::size_t>(at)] : std::string()) +
                "'";
        }
        session.Log(0,
                    IntToStr(column->TableID) + " " + column->RealColumn + " " + IntToStr(table) +
                        "  " + DateToStr(begin) + "  " + DateToStr(end) + CodeColumns(codes) +
                        "\r\n",
                    {});
        return false;
    }
    return true;
}

// Ends a section: after the rows' list end, the dictionary table and the set are closed, and the
// client is asked to call back with case_Mainten whether or not this failed.
void TUpdate::OnMaxValue_Table(TServerUser& session) {
    TMainten_Variables& state = *MaintenState;
    try {
        if (!state.Cancelled && state.Reader) {
            state.Reader->ReadListEnd();
            if (CodeTable && CodeTable->Opened && FQDatabase)
                FQDatabase->CloseTable(SectionName);
            if (TableSet)
                TableSet->Close();
        }
    } catch (const std::exception& e) {
        state.Cancelled = true;
        LogError(session, "OnMaxValue_Table", e);
    }
    FreeMaintenSection();
    session.AddOutput("Client._Callback", Variant(std::string("case_Mainten")));
}

} // namespace eqir
