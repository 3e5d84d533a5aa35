/*
 * Deletes forms, their applications and their stored file rows, moves a form between folders, and
 * exports one form as a value stream. Statements go through Exec or Integers, which bind named
 * parameters on a new query of the connection. An export lists its form in Backup, counts and
 * opens the form-with-application query, writes the header and those rows, then the Directory and
 * FAT blocks of the listed forms. TFormStreamWriter gathers the values and hands them to the
 * replacing file in FormStreamBufferSize steps, and the file replaces the target only after the
 * database work has committed.
 */
#include "data/form_housekeeping.h"

#include "data/field_stream.h"
#include "data/full_query.h"
#include "data/local_query.h"
#include "foundation/logger.h"
#include "foundation/replacing_file.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <set>
#include <vector>

namespace eqir {

namespace {

/// The canonical spelling of a known form table; raises for anything else, since the name
/// goes into the statement text.
std::string FormTable(std::string_view table) {
    // Matched without regard to case, so "fat" comes back as "FAT"; KeyColumns relies on receiving
    // this canonical spelling.
    for (std::string_view known : FormTableNames)
        if (SameText(known, table))
            return std::string(known);
    throw EDatabaseError("Unknown form table \"" + std::string(table) + "\"");
}

/// The key columns that order a table's rows in the stream.
std::vector<std::string> KeyColumns(const std::string& table) {
    // Compared case-sensitively, hence the canonical name from FormTable; Forms and any other name
    // fall through to FormID alone.
    if (table == "FAT")
        return {"FormID", "FileID", "ClusterNo"};
    if (table == "Directory")
        return {"FormID", "FileID"};
    return {"FormID"};
}

// Binds each params entry to the parameter of the same name, then runs a statement that returns no
// rows.
void Exec(TLocalDataSet& db, const std::string& sql, const TSQLParams& params = {}) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    for (const auto& [name, value] : params)
        q->ParamByName(name).Value = value;
    q->ExecSQL();
}

// Returns the first column of every result row as an integer, in result order; no rows gives an
// empty vector.
std::vector<int> Integers(TLocalDataSet& db, const std::string& sql, const TSQLParams& params) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    for (const auto& [name, value] : params)
        q->ParamByName(name).Value = value;
    q->Open();
    std::vector<int> values;
    for (; !q->Eof(); q->Next())
        values.push_back(q->Fields(0).AsInteger());
    return values;
}

// Appended to every Backup query so a connection sees only rows whose BK_ATTACHMENT is its own;
// the query must name the table Backup without an alias.
constexpr const char* OwnBackupRows = "(Backup.BK_ATTACHMENT = CURRENT_CONNECTION)";

// One value per field in field order, matching the field-name list written before the rows.
void WriteRow(TCustomLocalQuery& q, TValueWriter& writer) {
    for (int i = 0; i < q.FieldCount(); ++i)
        WriteFieldValue(writer, q.Fields(i));
}

} // namespace

void DeleteBackupRows(TLocalDataSet& db, std::string_view table) {
    Exec(db, "Delete FROM " + FormTable(table) +
                 " WHERE FormID in (SELECT FormId FROM Backup WHERE " + OwnBackupRows + ")");
}

// FAT and Directory rows go first; the application numbers are read before the Forms rows are
// deleted, because the join through Forms finds nothing afterwards.
void DeleteBackupForms(TLocalDataSet& db) {
    DeleteBackupRows(db, "FAT");
    DeleteBackupRows(db, "Directory");
    // An application with two listed forms appears twice; the second delete then finds no row and
    // changes nothing.
    const std::vector<int> applications =
        Integers(db,
                 std::string("Select PatAppl.ApplSeqNo FROM Backup,Forms,PatAppl "
                             "WHERE (Forms.FormID = Backup.FormId) AND "
                             "(Forms.ApplSeqNo = PatAppl.ApplSeqNo) AND ") +
                     OwnBackupRows,
                 {});
    DeleteBackupRows(db, "Forms");
    // An application keeps its row while other forms still belong to it.
    for (int applSeqNo : applications)
        Exec(db,
             "Delete FROM PatAppl WHERE ApplSeqNo = :ApplSeqNo AND NOT EXISTS "
             "(SELECT 1 FROM Forms WHERE Forms.ApplSeqNo = PatAppl.ApplSeqNo)",
             {{"ApplSeqNo", applSeqNo}});
}

void DeleteFormTableRows(TLocalDataSet& db, std::string_view table, int formId) {
    Exec(db, "Delete FROM " + FormTable(table) + " WHERE FormID=:FormID", {{"FormID", formId}});
}

void DeleteApplicationRow(TLocalDataSet& db, int applSeqNo) {
    Exec(db, "DELETE FROM PatAppl WHERE ApplSeqNo=:ApplSeqNo", {{"ApplSeqNo", applSeqNo}});
}

void DeleteFormAllRows(TLocalDataSet& db, int formId) {
    DeleteFormTableRows(db, "FAT", formId);
    DeleteFormTableRows(db, "Directory", formId);
    DeleteFormTableRows(db, "Forms", formId);
}

// The form IDs are collected before any delete, and the application row goes last, after all of
// its forms.
void DeleteApplication(TLocalDataSet& db, int applSeqNo) {
    const std::vector<int> forms = Integers(
        db, " SELECT FormID FROM Forms  WHERE ApplSeqNo=:ApplSeqNo", {{"ApplSeqNo", applSeqNo}});
    for (int formId : forms)
        DeleteFormAllRows(db, formId);
    DeleteApplicationRow(db, applSeqNo);
}

void DeleteFormRows(TLocalDataSet& db, int formId) {
    auto q = db.NewQuery();
    // The self-join counts every form of the application that holds FormID: form 7 of application
    // 3, which also has form 9, gives the row (3, 2), so the application stays; with form 7 alone
    // it gives (3, 1) and the application is deleted.
    q->SetSQL(" SELECT F1.ApplSeqNo, Count(F1.FormID) FROM Forms F1 "
              " JOIN Forms F2 ON F2.ApplSeqNo = F1.ApplSeqNo "
              " WHERE F2.FormID = :FormID GROUP BY F1.ApplSeqNo ");
    q->ParamByName("FormID").SetAsInteger(formId);
    q->Open();
    const bool found = !q->Eof();
    const int applSeqNo = found ? q->Fields(0).AsInteger() : 0;
    const int forms = found ? q->Fields(1).AsInteger() : 0;
    // Read and closed before the deletes; an unknown FormID still runs the deletes but leaves
    // every application row alone.
    q->Close();
    DeleteFormAllRows(db, formId);
    if (found && forms == 1)
        DeleteApplicationRow(db, applSeqNo);
}

void MoveFormToFolder(TLocalDataSet& db, int formId, int applSeqNo, int oldFolderId,
                      int newFolderId) {
    // Without a matching old FolderID the update changes no row and raises nothing, so a form
    // already moved elsewhere stays where it is.
    Exec(db,
         "UPDATE Forms   SET FolderID = :newFolderID, CryptoHex = NULL "
         "  WHERE ApplSeqNo=:ApplSeqNo AND FormID=:FormID AND FolderID=:oldFolderID",
         {{"newFolderID", newFolderId},
          {"ApplSeqNo", applSeqNo},
          {"FormID", formId},
          {"oldFolderID", oldFolderId}});
}

void TFormStreamWriter::FlushIfFull() {
    // Checked after whole rows, so the buffer may pass FormStreamBufferSize by up to one row
    // before it is written.
    if (writer_.Bytes().size() >= FormStreamBufferSize)
        Flush();
}

void TFormStreamWriter::Flush() {
    const std::string bytes = writer_.Release();
    if (!file_->Write(bytes))
        throw EInOutError(file_->ErrorText());
}

// Each name is compared upper-cased, so "ID", "Name", "id" become "ID", "Name", "id_1"; if "ID_1"
// was taken earlier the loop goes on to "id_2".
void UniqueFieldNames(TStringList& names) {
    std::set<std::string> used;
    for (int i = 0; i < names.Count(); ++i) {
        std::string name = names[i];
        for (int n = 1; used.count(UpperCase(name)); ++n)
            name = names[i] + "_" + IntToStr(n);
        used.insert(UpperCase(name));
        names.Put(i, name);
    }
}

void WriteBackupBlock(TLocalDataSet& db, std::string_view table, TFormStreamWriter& writer) {
    const std::string name = FormTable(table);
    const std::vector<std::string> keys = KeyColumns(name);
    // The keys first (small), then each row on its own: a FAT block may hold a great many
    // clusters and only one of them is in memory at a time.
    std::string keyList, keyMatch;
    // For FAT this builds "FAT.FormID, FAT.FileID, FAT.ClusterNo" and "FormID = :FormID AND FileID
    // = :FileID AND ClusterNo = :ClusterNo"; the qualified list avoids clashing with
    // Backup.FormId.
    for (const std::string& key : keys) {
        keyList += (keyList.empty() ? "" : ", ") + name + "." + key;
        keyMatch += (keyMatch.empty() ? "" : " AND ") + key + " = :" + key;
    }
    auto list = db.NewQuery();
    list->SetSQL("SELECT " + keyList + " FROM Backup, " + name + " WHERE (" + name +
                 ".FormID = Backup.FormId) AND " + OwnBackupRows + " ORDER BY " + keyList);
    list->Open();
    std::vector<std::vector<int>> rows;
    for (; !list->Eof(); list->Next()) {
        std::vector<int> key;
        for (int i = 0; i < list->FieldCount(); ++i)
            key.push_back(list->Fields(i).AsInteger());
        rows.push_back(std::move(key));
    }
    list->Close();
    // No rows means no block at all, not even the name or field names.
    if (rows.empty())
        return;

    auto row = db.NewFullQuery();
    row->SetSQL("SELECT " + name + ".* FROM " + name + " WHERE " + keyMatch);
    TValueWriter& values = writer.Values();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t k = 0; k < keys.size(); ++k)
            row->ParamByName(keys[k]).SetAsInteger(rows[r][k]);
        row->Open();
        // The header waits for the first row query because only an open query gives the field
        // names; the row count comes from the key list read earlier.
        if (r == 0) {
            TStringList names;
            row->GetFieldNames(names);
            UniqueFieldNames(names);
            values.WriteString(name);
            WriteStringList(values, names);
            values.WriteInteger(static_cast<std::int64_t>(rows.size()));
        }
        // The count is already written, so a row that vanished since the key list was read must
        // raise rather than leave the block short.
        if (row->Eof())
            throw EDatabaseError(name + " row changed while it was written");
        WriteRow(*row, values);
        row->Close();
        writer.FlushIfFull();
    }
}

namespace {

void WriteFormStream(TLocalDataSet& db, TFullQuery& forms, int rowCount,
                     TFormStreamWriter& writer) {
    TValueWriter& values = writer.Values();
    values.WriteString(FormStreamSignature);
    values.WriteString(FormStreamKind);
    values.WriteInteger(FormStreamFormat);
    values.WriteInteger(FormStreamSecondNumber);
    values.WriteFloat(0.0);
    values.WriteString(FormStreamConstant);
    values.WriteString("");
    values.WriteString(FormStreamBlockName);
    TStringList names;
    forms.GetFieldNames(names);
    UniqueFieldNames(names);
    WriteStringList(values, names);
    // rowCount comes from CountRecords before Open, so the block claims that many rows.
    values.WriteInteger(rowCount);
    for (forms.First(); !forms.Eof(); forms.Next()) {
        WriteRow(forms, values);
        writer.FlushIfFull();
    }
    // The list holds zero, one or two blocks, depending on which tables have rows for the form.
    values.WriteListBegin();
    WriteBackupBlock(db, "Directory", writer);
    WriteBackupBlock(db, "FAT", writer);
    values.WriteListEnd();
    // Writes the remainder that stayed below the threshold.
    writer.Flush();
}

} // namespace

bool ExportFormPackage(TLocalDataSet& db, const std::string& fileName, int formId) {
    // Within a caller's transaction a savepoint takes back what a failed export changed.
    const bool ownTransaction = !db.InTransaction();
    TReplacingFile file(fileName);
    try {
        if (ownTransaction)
            db.StartTransaction();
        else
            Exec(db, "SAVEPOINT EXPORT_FORM_PACKAGE");
        // Removes rows left over from an earlier export by this connection, so Backup names
        // exactly this form; other connections' rows are untouched.
        Exec(db, std::string("DELETE FROM Backup WHERE ") + OwnBackupRows);
        Exec(db, "INSERT INTO Backup (FormId) VALUES (:FormId)", {{"FormId", formId}});
        auto forms = db.NewFullQuery();
        forms->SetSQL(std::string("SELECT PatAppl.*, Forms.* FROM Forms, Backup, PatAppl "
                                  "WHERE (Forms.FormID = Backup.FormId) AND "
                                  "(Forms.ApplSeqNo = PatAppl.ApplSeqNo) AND ") +
                      OwnBackupRows);
        // Zero rows raises and lands in the handler, which returns false before the file is
        // opened.
        const int rowCount = forms->CountRecords();
        if (rowCount < 1)
            throw EDatabaseError("Form " + IntToStr(formId) + " not found");
        if (!file.Open())
            throw EInOutError(file.ErrorText());
        forms->Open();
        TFormStreamWriter writer(file);
        WriteFormStream(db, *forms, rowCount, writer);
        // The query is released before the commit.
        forms.reset();
        // Committed through the transaction itself: a failed commit must raise here.
        if (ownTransaction)
            db.EditTransaction().Commit();
        if (!file.Commit())
            throw EInOutError(file.ErrorText());
        return true;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "Export of form " + IntToStr(formId) + " to \"" + fileName +
                                   "\" failed: " + e.what());
        file.Discard();
        if (ownTransaction)
            db.Rollback();
        else {
            try {
                Exec(db, "ROLLBACK TO SAVEPOINT EXPORT_FORM_PACKAGE");
            } catch (const std::exception& again) {
                DefaultLogger().Log(1, std::string("Export clean-up failed: ") + again.what());
            }
        }
        return false;
    }
}

} // namespace eqir
