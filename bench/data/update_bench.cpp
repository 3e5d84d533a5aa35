// Figures of the language-file import (50,000 words into a Dic table of 100,000 rows) and of the
// code-table import (20,000 item records into a table of 10,000 items), every step an event of
// the session as the progress form sends it, on one thread.

#include "bench_database.h"
#include "program_root.h"
#include "data/database_setup.h"
#include "data/field_stream.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "data/update.h"
#include "foundation/config.h"
#include "platform/value_stream.h"
#include "server/session/server_user.h"
#include "server/session/session_host.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <unistd.h>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int TableWords = 50000; // English rows; as many translations: 100,000 rows
constexpr int FileWords = 50000;  // half of them known pairs, half new words

// A silent host whose Dictionaries returns nullptr.
class BenchHost : public TSessionHost {
public:
    void Log(int, std::string_view) override {}
    int GetDebugLevel() const override { return 0; }
    std::span<TServerForm* const> Screens() const override { return {}; }
    void ClientInit(TServerUser&) override {}
    void ClientMessage(TServerUser&) override {}
    bool IsTrustedPeer(std::string_view) const override { return false; }
    const TSessionDictionaries* Dictionaries() const override { return nullptr; }
};

/// A logged-in session with the importer of `db`.
struct ImportSession {
    explicit ImportSession(TLocalDataSet& db)
        : dictionary(EncodeDate(2024, 6, 1), &db), update(&db, &dictionary) {
        session.IsLoggedIn = true;
    }
    BenchHost host;
    TServerUser session{&host};
    TFQDataBase dictionary;
    TUpdate update;
};

/// The head of an update file.
void WriteUpdateHeader(TValueWriter& w) {
    w.WriteString("EQIR3");
    w.WriteString("bench");
    w.WriteInteger(3);
    w.WriteFloat(0);
    w.WriteString("");
}

// Writes, in one transaction, 50,000 indices, each with a language-2 row 'Word i' and a language-3
// row 'Wort i', 100,000 rows in all. GEN_DIC is then set to 50,000, so indices drawn from it
// afterwards start above the filled ones.
void FillDic(TLocalDataSet& db) {
    db.StartTransaction();
    TLocalQuery insert(&db);
    insert.SetSQL("INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (:L, :I, :W)");
    for (int i = 1; i <= TableWords; ++i) {
        for (int lang : {2, 3}) {
            insert.ParamByName("L").SetAsInteger(lang);
            insert.ParamByName("I").SetAsInteger(i);
            insert.ParamByName("W").SetAsString((lang == 2 ? "Word " : "Wort ") +
                                                std::to_string(i));
            insert.ExecSQL();
        }
    }
    db.Commit();
    db.ExecSQL("SET GENERATOR GEN_DIC TO " + std::to_string(TableWords));
}

// Two parallel lists: entry k of the second translates entry k of the first.
std::string LanguageFile() {
    TValueWriter w;
    WriteUpdateHeader(w);
    TStringList english, translated;
    for (int i = 0; i < FileWords; ++i) {
        // Every second word is a known pair, the others are new.
        const int n = i % 2 == 0 ? i + 1 : TableWords + i;
        english.Add("Word " + std::to_string(n));
        translated.Add("Neues Wort " + std::to_string(n));
    }
    WriteStringList(w, english);
    WriteStringList(w, translated);
    return w.Release();
}

/// Sends one event the way the transport does; false when the session gave no answer.
void Send(TServerUser& session, const char* event) {
    // Only the event name varies; the other arguments are empty.
    session.IExecuteEvent("", "", "", event, "");
}

// Handlers are registered by event name, and Start runs UpdateDic for the file with language 3.
// The loops then play the progress form: load steps until Counter reaches MaxValue, one
// OnMaxValue_DicLoad, then save steps until Counter reaches the word count. Both loops also stop
// on DicCancelled.
int DicImport(TLocalDataSet& db, const std::string& dir) {
    FillDic(db);
    const std::string file = dir + "/data/temp/de.dic";
    std::ofstream(file, std::ios::binary) << LanguageFile();

    ImportSession import(db);
    TServerUser& session = import.session;
    TUpdate& update = import.update;
    session.SetUserHandler("OnProgress_DicLoad",
                           [&](TServerUser& u) { update.OnProgress_DicLoad(u); });
    session.SetUserHandler("OnMaxValue_DicLoad",
                           [&](TServerUser& u) { update.OnMaxValue_DicLoad(u); });
    session.SetUserHandler("OnProgress_DicSave",
                           [&](TServerUser& u) { update.OnProgress_DicSave(u); });
    session.SetUserHandler("OnMaxValue_DicSave",
                           [&](TServerUser& u) { update.OnMaxValue_DicSave(u); });
    session.SetUserHandler("Start", [&](TServerUser& u) { update.UpdateDic(u, file, 3); });

    const auto start = Clock::now();
    Send(session, "Start");
    int events = 1;
    while (update.Counter < update.MaxValue && !update.DicCancelled) {
        Send(session, "OnProgress_DicLoad");
        ++events;
    }
    Send(session, "OnMaxValue_DicLoad");
    // The save phase is timed from here, after the event that ends the load.
    const auto saving = Clock::now();
    while (update.Counter < update.FileWords.Count() && !update.DicCancelled) {
        Send(session, "OnProgress_DicSave");
        ++events;
    }
    const bool cancelled = update.DicCancelled;
    Send(session, "OnMaxValue_DicSave");
    const double total = bench::Seconds(start);
    const double save = bench::Seconds(saving);
    // The printed event count adds the two OnMaxValue events the loops did not count.
    std::printf("language file of %d words into Dic of %d rows: %.0f words/s overall "
                "(%.1f s, %d events), %.0f words/s in the save phase\n",
                FileWords, 2 * TableWords, FileWords / total, total, events + 2, FileWords / save);

    TLocalQuery count(&db);
    count.SetSQL("SELECT COUNT(*) FROM DIC");
    count.Open();
    // Expected: 100,000 + 2 × 25,000 = 150,000 rows.
    const int rows = count.Fields(0).AsInteger();
    // 25,000 new words add an English row and a translation each.
    return !cancelled && rows == 2 * TableWords + FileWords ? 0 : 1;
}

// Item codes C1 to C10000 are stored first.
constexpr int StoredItems = 10000;
constexpr int FileItems = 20000; // half shorten a stored period, half are new codes

// Registers code table 101 as Country with its select, update and insert statements and two column
// entries, with ID_TABLEITEM flagged as key. It then stores 10,000 items valid from 2020 to 2100
// in one transaction.
void PrepareItemTable(TLocalDataSet& db) {
    const char* rows[] = {
        "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (101, 'Country', "
        "'2020-01-01', '2100-01-01')",
        "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, FQUPDATE, "
        "FQINSERT, DATEB, DATEE) VALUES (101, 101, 'Countries', 'SELECT TABLEITEM.ID_TABLEITEM, "
        "TABLEITEM.TICODE AS Code, TABLEITEM.TINAME AS Name, TABLEITEM.DateB AS "
        "TMaintenanceDateB, TABLEITEM.DateE AS TMaintenanceDateE FROM TABLEITEM WHERE "
        "TABLEITEM.ID_TABLENAME = 101 AND ( TABLEITEM.DateB <= :DateMaintenance ) AND ( "
        "TABLEITEM.DateE > :DateMaintenance ) ORDER BY TICODE', 'UPDATE TABLEITEM SET TICODE = "
        ":Code, TINAME = :Name, DATEB = :TMaintenanceDateB, DATEE = :TMaintenanceDateE WHERE "
        "ID_TABLEITEM = :ID_TABLEITEM', 'INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, "
        "TICODE, TINAME, DATEB, DATEE) VALUES (:ID_TABLEITEM, 101, :Code, :Name, "
        ":TMaintenanceDateB, :TMaintenanceDateE)', '2020-01-01', '2100-01-01')",
        "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCREALTABLE, TCREALCOLUMN, "
        "TCPRIMKEY, DATEB, DATEE) VALUES (1, 101, 'ID_TABLEITEM', 'TABLEITEM', 'ID_TABLEITEM', 1, "
        "'2020-01-01', '2100-01-01')",
        "INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCREALTABLE, TCREALCOLUMN, "
        "TCPRIMKEY, DATEB, DATEE) VALUES (2, 101, 'Code', 'TABLEITEM', 'TICODE', 0, '2020-01-01', "
        "'2100-01-01')",
    };
    for (const char* row : rows)
        db.ExecSQL(row);
    db.StartTransaction();
    TLocalQuery insert(&db);
    insert.SetSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, "
                  "DATEE) VALUES (:I, 101, :C, 'stored', '2020-01-01', '2100-01-01')");
    for (int i = 1; i <= StoredItems; ++i) {
        insert.ParamByName("I").SetAsInteger(i);
        insert.ParamByName("C").SetAsString("C" + std::to_string(i));
        insert.ExecSQL();
    }
    db.Commit();
}

// Each value is a '0' character, the SQL type code, a zero, the byte length and the bytes; strings
// go as their text, other types as NativeBuffer gives them.
void WriteItemValue(TValueWriter& w, TFieldType type, const Variant& v) {
    const std::string bytes = type == TFieldType::ftString ? v.AsString() : NativeBuffer(type, v);
    WriteChar(w, '0');
    w.WriteInteger(FieldTypeToSQLType(type));
    w.WriteInteger(0);
    w.WriteInteger(static_cast<std::int64_t>(bytes.size()));
    w.WriteRaw(bytes);
}

// An outer list holds the table name, the field names and an inner list of records, four values
// each in the order of those names; the two ends close the inner list, then the outer.
std::string MaintenanceFile() {
    TValueWriter w;
    WriteUpdateHeader(w);
    w.WriteListBegin();
    w.WriteString("Country");
    TStringList fields;
    for (const char* f : {"TMaintenanceDateB", "TMaintenanceDateE", "Code", "Name"})
        fields.Add(f);
    WriteStringList(w, fields);
    w.WriteListBegin();
    const Variant begin = Variant::FromDateTime(EncodeDate(2020, 1, 1));
    // The file's end of 2050 is earlier than the stored 2100, so matched records shorten a period.
    const Variant end = Variant::FromDateTime(EncodeDate(2050, 1, 1));
    for (int i = 0; i < FileItems; ++i) {
        // Even records shorten a stored period; odd ones bring a new code.
        const int n = i % 2 == 0 ? i / 2 + 1 : StoredItems + i;
        WriteItemValue(w, TFieldType::ftDateTime, begin);
        WriteItemValue(w, TFieldType::ftDateTime, end);
        WriteItemValue(w, TFieldType::ftString, Variant("C" + std::to_string(n)));
        WriteItemValue(w, TFieldType::ftString, Variant("imported " + std::to_string(n)));
    }
    w.WriteListEnd();
    w.WriteListEnd();
    return w.Release();
}

// Start runs UpdateMainten for the file with the prefix T. Progress events are then sent until the
// reader reaches the end of its list or the import is cancelled, and one more progress event, the
// max value event and case_Mainten follow.
int ItemImport(TLocalDataSet& db, const std::string& dir) {
    PrepareItemTable(db);
    const std::string file = dir + "/data/temp/codes.umn";
    std::ofstream(file, std::ios::binary) << MaintenanceFile();

    ImportSession import(db);
    TServerUser& session = import.session;
    TUpdate& update = import.update;
    session.SetUserHandler("OnProgress_Table", [&](TServerUser& u) { update.OnProgress_Table(u); });
    session.SetUserHandler("OnMaxValue_Table", [&](TServerUser& u) { update.OnMaxValue_Table(u); });
    session.SetUserHandler("case_Mainten", [&](TServerUser& u) { update.NextMaintenTable(u); });
    session.SetUserHandler("Start", [&](TServerUser& u) { update.UpdateMainten(u, file, "T "); });

    const auto start = Clock::now();
    Send(session, "Start");
    int events = 1;
    // Taken after Start has run; the loop checks for a null Reader before using it.
    TMainten_Variables& state = *update.MaintenState;
    // The form steps until the progress (the reader's position) reaches the file size.
    while (state.Reader && !state.Cancelled && !state.Reader->EndOfList()) {
        Send(session, "OnProgress_Table");
        ++events;
    }
    const bool cancelled = state.Cancelled;
    Send(session, "OnProgress_Table");
    Send(session, "OnMaxValue_Table");
    Send(session, "case_Mainten");
    const double total = bench::Seconds(start);
    // The printed count adds the three events sent after the loop.
    std::printf("maintenance file of %d item records into a table of %d items: %.0f records/s "
                "(%.1f s, %d events)\n",
                FileItems, StoredItems, FileItems / total, total, events + 3);

    TLocalQuery count(&db);
    count.SetSQL("SELECT COUNT(*) FROM TABLEITEM WHERE ID_TABLENAME = 101");
    count.Open();
    // Expected 20,000 rows: the 10,000 stored plus 10,000 new codes, so shortened periods must not
    // add rows.
    const int rows = count.Fields(0).AsInteger();
    // Every stored period shortened and every new one added ends with the file's end.
    count.SetSQL("SELECT COUNT(*) FROM TABLEITEM WHERE ID_TABLENAME = 101 AND DATEE = "
                 "'2050-01-01'");
    count.Open();
    const int ending = count.Fields(0).AsInteger();
    // ending must be 20,000: 10,000 shortened stored items and 10,000 new ones, all ending
    // 2050-01-01.
    return !cancelled && rows == StoredItems + FileItems / 2 && ending == FileItems ? 0 : 1;
}

} // namespace

int main() {
    const std::string dir = bench::MakeProgramRoot("eqir-update-bench-");
    const std::string path = dir + "/bench.fdb";
    int rc = 0;
    {
        const auto opened = bench::OpenBenchDatabase(path);
        if (!opened)
            return 1;
        TLocalDataSet& db = *opened;
        // The Dic import runs before the item import on the same database, and rc |= keeps a
        // failure of either.
        rc = DicImport(db, dir);
        rc |= ItemImport(db, dir);
    }
    OverrideProgramPath({});
    std::filesystem::remove_all(dir);
    return rc;
}
