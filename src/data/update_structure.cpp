// The structure file: offices, form kinds, the table dictionary, column descriptions and the
// statements of code tables, matched by their natural keys and made local.

#include "data/fq_database.h"
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "data/sql_scanner.h"
#include "data/table_id_rewrite.h"
#include "data/table_statements.h"
#include "data/update.h"
#include "data/update_tables.h"
#include "data/view_definition.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"

#include <map>

namespace eqir {
namespace {

/// How one section of the structure file is matched and written.
struct TStructureSection {
    // Title of the section as read from the file; SectionOf matches it exactly, letter case
    // included.
    const char* Name;
    // Rows of the section come from this select: the target gets it with the natural-key condition
    // added, and the scratch query gets it with "1 = 0".
    const char* Select;
    /// The table rows are written to and its key column.
    const char* BaseTable;
    const char* KeyColumn;
    /// The natural key: the condition on the target select and the fields its values come from.
    const char* Condition;
    // Entry k fills the parameter ":k" + k, so the order must follow Condition: for TABLECOLUMN,
    // tnsmallname goes to :k0 and tcname goes to :k1.
    std::vector<const char*> KeyFields;
    /// Rows of one natural key are validity periods.
    bool Versioned;
    /// A record takes its own key when that is free locally.
    bool KeepsOwnKey;
};

// Finds a section by exact title after CheckStructureSection has judged the name, and throws
// EImportException when no entry matches. The reference points into a static table, so callers may
// call it again for every record.
const TStructureSection& SectionOf(const std::string& name) {
    // Both LOCALIZE and LOCALIZEFORM write localize by id_localize, and PlaceStructureRecord gives
    // neither of them a new key. TABLECOLUMN and QUERYSTATEMENT are the only versioned sections.
    static const TStructureSection sections[] = {
        {"LOCALIZE",
         LocalizeSelect,
         "localize",
         "id_localize",
         "z.id_localize = :k0",
         {"id_localize"},
         false,
         false},
        {"LOCALIZEFORM",
         LocalizeFormSelect,
         "localize",
         "id_localize",
         "z.id_localize = :k0",
         {"id_localize"},
         false,
         false},
        {"TABLENAME3",
         TableName3Select,
         "tablename3",
         "id_tablename",
         "z.tnsmallname = :k0",
         {"tnsmallname"},
         false,
         true},
        {"TABLECOLUMN",
         TableColumnSelect,
         "tablecolumn",
         "id_column",
         "t.tnsmallname = :k0 AND z.tcname = :k1",
         {"tnsmallname", "tcname"},
         true,
         true},
        {"QUERYSTATEMENT",
         QueryStatementSelect,
         "querystatement",
         "id_fq",
         "t.tnsmallname = :k0",
         {"tnsmallname"},
         true,
         true},
    };
    CheckStructureSection(name);
    for (const TStructureSection& s : sections)
        if (name == s.Name)
            return s;
    throw EImportException("Unknown section " + name);
}

// A missing field, or one whose text is blank after trimming, counts as not given.
bool Given(TCustomLocalQuery& q, const char* field) {
    TField* f = q.FindField(field);
    return f && !Trim(f->AsString()).empty();
}

// Returns the raw text without trimming, or an empty string for a missing field; callers trim
// where they compare codes.
std::string Text(TCustomLocalQuery& q, const char* field) {
    TField* f = q.FindField(field);
    return f ? f->AsString() : std::string();
}

// Returns the first column of the first row as an integer; the callers pass SELECT COUNT(*), which
// always yields one row.
int CountRows(TLocalDataSet& connection, const std::string& sql, const TSQLParams& params) {
    auto q = connection.NewQuery();
    q->SetSQL(sql);
    for (const auto& [name, value] : params)
        q->ParamByName(name).Value = value;
    q->Open();
    return q->Fields(0).AsInteger();
}

// Discards a pending insert or edit. A null query, a closed query, or one that is browsing is left
// as it is.
void CancelEditing(TCustomLocalQuery* q) {
    if (q && q->Active() && q->State() != TDataSetState::dsBrowse)
        q->Cancel();
}

/// Every table and link with a code takes the local id of that code; `ids` collects the
/// changes (old id -> new id), each old id looked up once.
void RemapView(TvwTableData& table, TUpdate& update, std::map<int, int>& ids,
               std::map<int, int>& seen) {
    // A blank code leaves the id unchanged. `seen` caches the local id of each old id across the
    // whole recursion, so id 7 with code "ABC" and local id 12 sets seen[7]=12 and ids[7]=12, and
    // id becomes 12; a later 7 reuses 12 without a lookup.
    auto local = [&](std::int32_t& id, const std::string& code) {
        if (Trim(code).empty())
            return;
        const auto it = seen.find(id);
        const int to = it != seen.end() ? it->second : update.LocalTableID(Trim(code));
        seen.emplace(id, to);
        if (to != id) {
            ids.emplace(id, to);
            id = to;
        }
    };
    local(table.TableID, table.TableCode);
    // Each link's nested tables are walked too, so tables at any depth are remapped.
    for (int i = 0; i < table.Links.Count(); ++i) {
        TvwLinkItem& link = table.Links[i];
        local(link.LinkedTableID, link.LinkedTableCode);
        for (int t = 0; t < link.Tables.Count(); ++t)
            RemapView(link.Tables[t], update, ids, seen);
    }
}

/// The folder of the form kinds' template forms.
constexpr int FormsFolderID = 50004;

} // namespace

// Imports one structure file: it opens it, reads the header and hands over to NextStructureTable,
// which drives the sections. A missing file, or a failure to open or read the header, only
// advances Step to the next update step.
void TUpdate::UpdateStructure(TServerUser& session, const std::string& fileName,
                              const std::string& caption) {
    if (!UpdateFileExists(fileName)) {
        ++Step;
        CallbackNextStep(session);
        return;
    }
    StructureState->Caption = caption;
    StructureState->Cancelled = false;
    // Leftovers of an earlier run are dropped before the new file is read.
    StructureState->Reader.reset();
    FreeStructureSection();
    try {
        // A transaction that is already open is kept; one is started only when none is.
        if (!Connection->InTransaction())
            Connection->StartTransaction();
        if (FQDatabase)
            FQDatabase->LoadDictionary();
        StructureState->FileStream = ReadUpdateFile(fileName);
        StructureState->Reader = std::make_unique<TValueReader>(StructureState->FileStream);
        ReadUpdateHeader(*StructureState->Reader);
    } catch (const std::exception& e) {
        FailStart(session, "UpdateStructure", e);
        StructureState->Reader.reset();
        StructureState->FileStream.clear();
        ++Step;
        CallbackNextStep(session);
        return;
    }
    NextStructureTable(session);
}

// Frees the section and the file before FinishCodeImport, which is told whether the file was
// cancelled, then advances Step.
void TUpdate::EndStructure(TServerUser& session) {
    TStructure_Variables& state = *StructureState;
    FreeStructureSection();
    state.Reader.reset();
    state.FileStream.clear();
    FinishCodeImport(session, state.Cancelled, "NextStructureTable");
    // Alone, the file's guard goes with it; a package keeps it until it ends.
    if (!PackageTransaction)
        StatementGuard.reset();
    ++Step;
    CallbackNextStep(session);
}

// Starts the next section, or ends the file when there is no reader, the data is exhausted, or an
// earlier section cancelled the import. StartProgress is given the names of OnProgress_Structure
// and OnMaxValue_Structure together with the reader's position and size for the gauge.
void TUpdate::NextStructureTable(TServerUser& session) {
    TStructure_Variables& state = *StructureState;
    if (!state.Reader || state.Reader->AtEnd() || state.Cancelled) {
        EndStructure(session);
        return;
    }
    try {
        FixGenerators(*Connection);
        FreeStructureSection();
        // The title names the section; it is read again by the step.
        TValueReader peek = *state.Reader;
        std::string name;
        // If the list ends here, name stays empty and goes to CheckStructureSection like that.
        if (!peek.EndOfList())
            name = peek.ReadString();
        CheckStructureSection(name);
        StartProgress(session, state.Caption + name, static_cast<int>(state.Reader->Position()),
                      static_cast<int>(state.Reader->Size()), "OnProgress_Structure",
                      "OnMaxValue_Structure");
    } catch (const std::exception& e) {
        // Any failure here cancels the whole file; EndStructure then passes Cancelled to
        // FinishCodeImport.
        state.Cancelled = true;
        LogError(session, "NextStructureTable", e);
        EndStructure(session);
    }
}

// Cancels any pending edit before the query is destroyed, and clears the name and fields so
// nothing from the old section is reused.
void TUpdate::FreeStructureSection() {
    CancelEditing(TableSet.get());
    TableSet.reset();
    SectionFields.Clear();
    SectionName.clear();
}

// Imports one whole section per call. A section is laid out as a title, a list of field names,
// then a list of records, each one a list of values in field order. When the data is exhausted,
// full progress is reported; when the outer list ends, the gauge is told to cancel.
void TUpdate::OnProgress_Structure(TServerUser& session) {
    TStructure_Variables& state = *StructureState;
    if (!state.Reader || state.Cancelled)
        return;
    TValueReader& reader = *state.Reader;
    if (reader.AtEnd()) {
        session.AddOutput("FormGauge.Progress", Variant(static_cast<int>(reader.Size())));
        return;
    }
    if (reader.EndOfList()) {
        session.AddOutput("FormGauge.Cancel", Variant(true));
        return;
    }
    std::unique_ptr<TFullQuery> scratch;
    try {
        FreeStructureSection();
        SectionName = reader.ReadString();
        const TStructureSection& section = SectionOf(SectionName);
        ReadStringList(reader, SectionFields);

        TableSet = Connection->NewFullQuery();
        TableSet->SetSelectSQL(section.Select);
        TableSet->BuildTableSQL(section.BaseTable, section.KeyColumn, true, true);
        // The two extra inserts take their parameters from target fields that WriteStructureRecord
        // fills for a new form kind.
        if (SectionName == "LOCALIZEFORM")
            // A new form kind also gets its template application and its form.
            TableSet->SetInsertSQL(
                TableSet->InsertSQL() + ";" +
                " INSERT INTO patappl (applseqno, licno, insttimestmp, refno, appstatus, "
                "formappl) " +
                " VALUES (:applseqno, :licno, :insttimestmp, :refno, :appstatus, :formappl); " +
                " INSERT INTO FORMS (formid, applseqno, formtyp, uid, folderid) " +
                " VALUES (:formid, :applseqno, :formtyp, :uid, :folderid); ");
        // The select is set again after BuildTableSQL, now with the natural-key condition and
        // ordered by dateb, so that PlaceStructureRecord can walk versioned rows in order of their
        // begin date.
        TableSet->SetSelectSQL(InsertWhereCondition(section.Select, section.Condition) +
                               " ORDER BY z.dateb");

        // The scratch query opens empty and only supplies fields to hold one record while it is
        // matched; ImportStructureRecord cancels it after each record, so it is never posted.
        scratch = Connection->NewFullQuery();
        scratch->SetSelectSQL(InsertWhereCondition(section.Select, "1 = 0"));
        scratch->Open();

        reader.ReadListBegin();
        while (!reader.EndOfList())
            ImportStructureRecord(session, *scratch);
        reader.ReadListEnd();
        session.AddOutput("FormGauge.Progress", Variant(static_cast<int>(reader.Position())));
    } catch (const std::exception& e) {
        // The rest of the section is not imported; the closing event rolls the file back.
        CancelEditing(TableSet.get());
        // EAbort leaves the handler after the cause has been logged and the gauge told to cancel.
        state.Cancelled = true;
        session.AddOutput("FormGauge.Cancel", Variant(true));
        LogError(session, "OnProgress_Structure", e);
        throw EAbort();
    }
}

// Returns the key for a new row. With keepOwn and a non-empty own id that no local row uses, that
// id is kept and the generator gen_<table> is lifted to it, so generated ids do not collide with
// it. Example: own id 120 is free in tablename3, so gen_tablename3 is lifted to 120 and 120 is
// returned. Otherwise the connection's next id is used, and a negative result is an error.
int TUpdate::NewStructureKey(const Variant& own, bool keepOwn) {
    const TStructureSection& section = SectionOf(SectionName);
    const std::string table = section.BaseTable;
    if (keepOwn && !own.IsEmptyOrNull()) {
        const int id = own.AsInteger();
        if (CountRows(*Connection,
                      "SELECT COUNT(*) FROM " + table + " WHERE " + section.KeyColumn + " = :id",
                      {{"id", Variant(id)}}) == 0) {
            LiftGenerator(*Connection, "gen_" + table, id);
            return id;
        }
    }
    const int id = Connection->GetNextID(table, section.KeyColumn);
    if (id < 0)
        throw Exception("Can't take a new id of table " + table);
    return id;
}

// Handles one record in a fixed order: read it into scratch, open the target on its natural key,
// remap references, place it, write it, then cancel scratch.
void TUpdate::ImportStructureRecord(TServerUser& session, TFullQuery& scratch) {
    TValueReader& reader = *StructureState->Reader;
    const TStructureSection& section = SectionOf(SectionName);
    TFullQuery& target = *TableSet;

    // The record's values into a scratch row; values of no field of the select are dropped.
    CancelEditing(&scratch);
    scratch.Insert();
    reader.ReadListBegin();
    // Values are read in file field order; a value with no matching select field goes into
    // ValueBuffer and is dropped, which keeps the reader aligned.
    for (int i = 0; i < SectionFields.Count(); ++i) {
        if (TField* f = scratch.FindField(SectionFields[i]))
            ReadFieldValue(reader, *f);
        else
            ReadTransferValue(reader, ValueBuffer);
    }
    reader.ReadListEnd();

    // The local rows of the record's natural key.
    target.Close();
    // The key parameters are set from the file's values before RemapReferences runs; none of the
    // key fields is an id that it rewrites.
    for (std::size_t k = 0; k < section.KeyFields.size(); ++k)
        target.ParamByName("k" + std::to_string(k)).Value =
            scratch.FieldByName(section.KeyFields[k]).Value();
    target.Open();

    // Collects the names of fields whose values were changed locally, so that WriteStructureRecord
    // copies them even when the file does not list them.
    std::vector<std::string> changed;
    RemapReferences(session, scratch, changed);
    if (PlaceStructureRecord(scratch))
        WriteStructureRecord(session, scratch, changed);
    scratch.Cancel();
}

// Replaces the file's ids with local ones found through their codes. The office and parent codes
// are only handed to CheckOffice with the file's id; LOCALIZE has no references. TABLECOLUMN
// always maps id_tablename, even when tnsmallname is blank.
void TUpdate::RemapReferences(TServerUser& session, TFullQuery& scratch,
                              std::vector<std::string>& changed) {
    auto setLocal = [&](const char* field, int id) {
        scratch.FieldByName(field).SetAsInteger(id);
        changed.emplace_back(field);
    };
    if (SectionName == "LOCALIZEFORM") {
        if (Given(scratch, "parentcode"))
            CheckOffice(Trim(Text(scratch, "parentcode")),
                        scratch.FieldByName("id_parent").AsInteger());
    } else if (SectionName == "TABLENAME3") {
        if (Given(scratch, "lo_code"))
            CheckOffice(Trim(Text(scratch, "lo_code")),
                        scratch.FieldByName("id_localize").AsInteger());
        const std::pair<const char*, const char*> refs[] = {{"id_tablename1", "tnsmallname1"},
                                                            {"id_tablename2", "tnsmallname2"},
                                                            {"id_relatname", "relatname"}};
        for (const auto& [field, code] : refs)
            if (Given(scratch, code))
                setLocal(field, LocalTableID(Trim(Text(scratch, code))));
    } else if (SectionName == "TABLECOLUMN") {
        setLocal("id_tablename", LocalTableID(Trim(Text(scratch, "tnsmallname"))));
        if (Given(scratch, "tnsmallname2"))
            setLocal("id_tablename2", LocalTableID(Trim(Text(scratch, "tnsmallname2"))));
    } else if (SectionName == "QUERYSTATEMENT") {
        RemapStatement(session, scratch, changed);
    }
}

// Positions the target and puts it into insert or edit mode; a return of false skips the record.
// With no local row, LOCALIZE refuses a code that an office (lo_type '0') already has, and
// LOCALIZEFORM refuses a name that a form (lo_type '1') already has; both keep the file's key. Any
// other section takes a new key, preferring its own.
bool TUpdate::PlaceStructureRecord(TFullQuery& scratch) {
    const TStructureSection& section = SectionOf(SectionName);
    TFullQuery& target = *TableSet;
    TField& key = scratch.FieldByName(section.KeyColumn);
    if (target.Eof()) {
        // A new row.
        if (SectionName == "LOCALIZE") {
            const std::string code = Text(scratch, "lo_code");
            if (CountRows(*Connection,
                          "SELECT COUNT(*) FROM localize WHERE lo_code = :c AND lo_type = '0'",
                          {{"c", Variant(code)}}) > 0)
                throw EImportException("Office with code " + code + " already exists!");
        } else if (SectionName == "LOCALIZEFORM") {
            const std::string name = Text(scratch, "lo_name");
            if (CountRows(*Connection,
                          "SELECT COUNT(*) FROM localize WHERE lo_name = :n AND lo_type = '1'",
                          {{"n", Variant(name)}}) > 0)
                throw EImportException("Form with name " + name + " already exists!");
        } else {
            key.SetAsInteger(NewStructureKey(key.Value(), true));
        }
        target.Insert();
        return true;
    }
    // A non-versioned row of the same natural key keeps its local key. For LOCALIZE, that row must
    // also have the same code, compared trimmed and without regard to case.
    if (!section.Versioned) {
        // The row of the same key.
        if (SectionName == "LOCALIZE" && !SameText(Trim(target.FieldByName("lo_code").AsString()),
                                                   Trim(Text(scratch, "lo_code"))))
            throw EImportException("There is an error during the import " +
                                   Text(scratch, "lo_code") + "office. Office with identifier " +
                                   key.AsString() + " already exists!");
        key.SetValue(target.FieldByName(section.KeyColumn).Value());
        target.Edit();
        return true;
    }
    // Validity periods of the same key, in begin order.
    const TDateTime begin = scratch.FieldByName("dateb").AsDateTime();
    const TDateTime end = scratch.FieldByName("datee").AsDateTime();
    bool earlier = false;
    // Skips the periods that begin earlier than the record; `earlier` notes that at least one was
    // passed.
    while (!target.Eof() && target.FieldByName("dateb").AsDateTime() < begin) {
        earlier = true;
        target.Next();
    }
    // Example: a stored period of 1.1–1.6 with a record of 1.1–1.9 is skipped because 1.6 is
    // before 1.9; a record of 1.1–1.3 edits the stored row.
    if (!target.Eof() && target.FieldByName("dateb").AsDateTime() == begin) {
        // The same begin: a record that would reach further than the stored period is skipped.
        if (target.FieldByName("datee").AsDateTime() < end)
            return false;
        key.SetValue(target.FieldByName(section.KeyColumn).Value());
        target.Edit();
        return true;
    }
    if (!target.Eof()) {
        // A later period follows: the record ends where it begins.
        const TDateTime next = target.FieldByName("dateb").AsDateTime();
        // Example: the next stored period begins on 1.7 and the record runs 1.3–1.9, so the record
        // now ends on 1.7; a record ending on 1.5 is kept as it is.
        if (end > next)
            scratch.FieldByName("datee").SetAsDateTime(next);
    } else if (earlier) {
        // The last stored period ends where the record begins.
        target.Last();
        if (target.FieldByName("datee").AsDateTime() > begin) {
            target.Edit();
            target.FieldByName("datee").SetAsDateTime(begin);
            target.Post();
        }
    }
    // A new period always takes a generated key, never the file's.
    key.SetAsInteger(NewStructureKey(Variant(), false));
    target.Insert();
    return true;
}

// Copies the key, the file's fields and the locally changed fields from scratch to the target,
// skipping any field that either side lacks; a name listed twice is simply copied twice. Posting
// writes the row, and for a new form kind this also runs the two extra inserts.
void TUpdate::WriteStructureRecord(TServerUser& session, TFullQuery& scratch,
                                   std::vector<std::string>& changed) {
    const TStructureSection& section = SectionOf(SectionName);
    TFullQuery& target = *TableSet;
    changed.emplace_back(section.KeyColumn);
    for (int i = 0; i < SectionFields.Count(); ++i)
        changed.push_back(SectionFields[i]);
    for (const std::string& name : changed)
        if (TField* from = scratch.FindField(name))
            if (TField* to = target.FindField(name))
                to->SetValue(from->Value());
    if (SectionName == "LOCALIZEFORM" && target.State() == TDataSetState::dsInsert) {
        // A new form kind's template application and form. Their keys, owner and folder are
        // the template's own whatever the file says: a package never places an application.
        const int id = target.FieldByName("id_localize").AsInteger();
        // Example: id_localize 35 gives applseqno -35 and formid -35, uid 0 and folder 50004; an
        // id of zero or below is refused, so -id is always below zero.
        if (id <= 0)
            throw EImportException("Form kind with identifier " + IntToStr(id) + " is not allowed");
        const std::pair<const char*, Variant> keys[] = {
            {"applseqno", Variant(-id)},
            {"formid", Variant(-id)},
            {"uid", Variant(0)},
            {"folderid", Variant(FormsFolderID)},
        };
        for (const auto& [field, value] : keys)
            if (TField* f = target.FindField(field))
                f->SetValue(value);
        // These are filled only where the field is null: insttimestmp gets date-time zero and
        // licno gets the form kind's name.
        const std::pair<const char*, Variant> defaults[] = {
            {"insttimestmp", Variant::FromDateTime(0)},
            {"licno", target.FieldByName("lo_name").Value()},
        };
        for (const auto& [field, value] : defaults)
            if (TField* f = target.FindField(field); f && f->IsNull())
                f->SetValue(value);
    }
    if (SectionName == "QUERYSTATEMENT") {
        // The statements run later in any session with the server's rights.
        const std::string table = Trim(Text(scratch, "tnsmallname"));
        // The four texts are read from the target, where the remapped values have just been
        // copied.
        CheckStoredStatements(session, table,
                              {Text(target, "fqselect"), Text(target, "fqupdate"),
                               Text(target, "fqinsert"), Text(target, "fqdelete")});
    }
    target.Post();
}

// Maps a stored statement to the local id of its table, found by its small name. A table is a view
// when its local tablename3 row has tntype "V"; a missing row counts as not a view. For other
// tables, the ids in the fqselect and fqupdate conditions and in the fqinsert values move to the
// local id, or to the local relation id when id_relatname is given. For a view, the definition's
// ids are remapped and only fqselect follows.
void TUpdate::RemapStatement(TServerUser& session, TFullQuery& scratch,
                             std::vector<std::string>& changed) {
    const std::string smallName = Trim(Text(scratch, "tnsmallname"));
    const int local = LocalTableID(smallName);
    const int own = scratch.FieldByName("id_tablename").AsInteger();
    auto type = Connection->NewQuery();
    type->SetSQL("SELECT tntype FROM tablename3 WHERE id_tablename = :id");
    type->ParamByName("id").SetAsInteger(local);
    type->Open();
    const bool view = !type->Eof() && Trim(type->Fields(0).AsString()) == "V";
    type->Close();

    // A field is recorded as changed only when its text actually differs.
    auto replaceIn = [&](const char* field, const std::string& text) {
        if (text != Text(scratch, field)) {
            scratch.FieldByName(field).SetAsString(text);
            changed.emplace_back(field);
        }
    };
    auto replaceAll = [&](int from, int to) {
        replaceIn("fqselect", ReplaceTableIdConditions(Text(scratch, "fqselect"), from, to));
        replaceIn("fqupdate", ReplaceTableIdConditions(Text(scratch, "fqupdate"), from, to));
        replaceIn("fqinsert", ReplaceTableIdInsertValues(Text(scratch, "fqinsert"), from, to));
    };

    if (!view) {
        if (own != local) {
            // With a relation given, only the relation table's id is replaced in the text, and
            // only when its local id differs; id_tablename is still set below.
            if (!Given(scratch, "id_relatname")) {
                replaceAll(own, local);
            } else {
                const int relat = LocalTableID(Trim(Text(scratch, "relatsmallname")));
                const int ownRelat = scratch.FieldByName("id_relatname").AsInteger();
                if (relat != ownRelat)
                    replaceAll(ownRelat, relat);
            }
        }
    } else {
        TField& data = scratch.FieldByName("tnviewdata");
        const std::string bytes = data.AsString();
        TvwTableData definition;
        std::map<int, int> ids;
        bool read = false;
        try {
            std::size_t position = 0;
            definition.LoadFromStream(bytes, position);
            read = true;
        } catch (const std::exception& e) {
            // A definition that cannot be read is logged and kept unchanged; id_tablename is still
            // mapped.
            session.Log(1,
                        "There is an error during the import view " + Text(scratch, "tnlargename") +
                            "(" + smallName + "):\r\n" + e.what() + "\r\n",
                        {});
        }
        if (read) {
            std::map<int, int> seen;
            RemapView(definition, *this, ids, seen);
            if (!ids.empty()) {
                std::string stream;
                definition.SaveToStream(stream);
                data.SetValue(Variant(stream));
                changed.emplace_back("tnviewdata");
                // The fqselect conditions are rewritten using the whole old-to-new map collected
                // from the view.
                replaceIn("fqselect", ReplaceTableIdConditions(Text(scratch, "fqselect"), ids));
            }
        }
    }
    if (own != local) {
        scratch.FieldByName("id_tablename").SetAsInteger(local);
        changed.emplace_back("id_tablename");
    }
}

// Closes the target unless the file was cancelled, frees the section, and asks the client to call
// back with "case_Structure".
void TUpdate::OnMaxValue_Structure(TServerUser& session) {
    if (!StructureState->Cancelled && TableSet)
        TableSet->Close();
    FreeStructureSection();
    session.AddOutput("Client._Callback", Variant(std::string("case_Structure")));
}

} // namespace eqir
