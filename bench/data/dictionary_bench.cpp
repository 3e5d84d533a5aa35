// Figures of the data dictionary and the field value stream against an embedded database:
// cached and uncached code lists, and a 100,000-row table of 10 columns written to a value
// stream and read into a second table.

#include "bench_database.h"
#include "program_root.h"
#include "data/database_setup.h"
#include "data/field_stream.h"
#include "data/fq_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/config.h"
#include "server/session/server_user.h"
#include "server/session/session_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <unistd.h>
#include <unordered_map>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int SmallRows = 50;
constexpr int LargeRows = 5000;
// Both stream tables get this many rows, and the checks at the end of FieldStream compare against
// it.
constexpr int StreamRows = 100000;

/// Database texts translated from a hash table, as a loaded dictionary would.
class BenchDictionaries : public TSessionDictionaries {
public:
    BenchDictionaries() {
        for (int i = 0; i < LargeRows; ++i)
            words_["DB.Large.Name " + std::to_string(i)] = "Name " + std::to_string(i) + " (de)";
    }
    bool MainLoaded() const override { return true; }
    std::string TranslateKey(const std::string&, const std::string& def, int, int) const override {
        return def;
    }
    std::string LanguageCodeById(int) const override { return {}; }
    bool DBLoaded() const override { return true; }
    std::string TranslateDBKey(const std::string& key, const std::string& def, int) const override {
        auto it = words_.find(key);
        return it == words_.end() ? def : it->second;
    }

private:
    std::unordered_map<std::string, std::string> words_;
};

// A host with no logging, no screens and no trusted peer; Dictionaries returns its own member, so
// the host must outlive any session that uses it.
class BenchHost : public TSessionHost {
public:
    void Log(int, std::string_view) override {}
    int GetDebugLevel() const override { return 0; }
    std::span<TServerForm* const> Screens() const override { return {}; }
    void ClientInit(TServerUser&) override {}
    void ClientMessage(TServerUser&) override {}
    bool IsTrustedPeer(std::string_view) const override { return false; }
    const TSessionDictionaries* Dictionaries() const override { return &dictionaries; }
    BenchDictionaries dictionaries;
};

// Registers code table id under name with a validity of 2000 to 2100, adds a query statement whose
// FQSELECT lists its items as Code and Name, and adds rows items. The two registration rows are
// written before the explicit transaction; the items run in one transaction through a single
// statement rebound for each row.
void AddCodeTable(TLocalDataSet& db, int id, const std::string& name, int rows) {
    db.ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (:ID, "
               ":NAME, '2000-01-01', '2100-01-01')",
               {{"ID", Variant(id)}, {"NAME", Variant(name)}});
    db.ExecSQL("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, "
               "DATEE) VALUES (:ID, :ID, :NAME, :SQL, '2000-01-01', '2100-01-01')",
               {{"ID", Variant(id)},
                {"NAME", Variant(name)},
                {"SQL", Variant("SELECT TICODE AS Code, TINAME AS Name FROM TABLEITEM WHERE "
                                "ID_TABLENAME = " +
                                std::to_string(id) + " ORDER BY ID_TABLEITEM")}});
    db.StartTransaction();
    TLocalQuery insert(&db);
    insert.SetSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES "
                  "(:ITEM, :ID, :CODE, :NAME)");
    for (int i = 0; i < rows; ++i) {
        // Item ids are id * 100000 + i, so tables do not share ids while rows stays below 100,000:
        // table 2, row 4999 gives 204999.
        insert.ParamByName("ITEM").SetAsInteger(id * 100000 + i);
        insert.ParamByName("ID").SetAsInteger(id);
        insert.ParamByName("CODE").SetAsString("C" + std::to_string(i));
        insert.ParamByName("NAME").SetAsString("Name " + std::to_string(i));
        insert.ExecSQL();
    }
    db.Commit();
}

// One untimed call checks the 50 rows and leaves the list cached; 300,000 calls then measure
// cached lookups, and 10 calls, each after ClearCodeListCaches, measure rebuilding the 5,000-row
// list.
int CodeLists(TLocalDataSet& db) {
    AddCodeTable(db, 1, "Small", SmallRows);
    AddCodeTable(db, 2, "Large", LargeRows);
    BenchHost host;
    TServerUser session(&host);
    session.Language = 3;
    // The dictionary date 2024-06-01 lies inside the 2000 to 2100 period that AddCodeTable writes.
    TFQDataBase dictionary(EncodeDate(2024, 6, 1), &db);

    if (dictionary.GetCodeList(session, "Small", "Name").Count() != SmallRows)
        return 1;
    constexpr int calls = 300000;
    auto start = Clock::now();
    int items = 0;
    for (int i = 0; i < calls; ++i)
        items += dictionary.GetCodeList(session, "Small", "Name").Count();
    const double cached = bench::Seconds(start);
    std::printf("cached GetCodeList of %d rows: %.0f calls per second\n", SmallRows,
                calls / cached);

    constexpr int rounds = 10;
    // worst keeps the slowest single rebuild; total gives the mean.
    double worst = 0, total = 0;
    for (int r = 0; r < rounds; ++r) {
        ClearCodeListCaches();
        start = Clock::now();
        items += dictionary.GetCodeList(session, "Large", "Name").Count();
        const double s = bench::Seconds(start);
        worst = std::max(worst, s);
        total += s;
    }
    std::printf("uncached GetCodeList of %d rows: %.1f ms mean, %.1f ms worst\n", LargeRows,
                total * 1000 / rounds, worst * 1000);
    // The untimed first call is not counted: 300,000 × 50 + 10 × 5,000 = 15,050,000 items.
    return items == calls * SmallRows + rounds * LargeRows ? 0 : 1;
}

/// What the statement deadline costs a screen's open of a code table: the table opened and its
/// rows read, without the deadline and with it, in alternating rounds; the best round of each.
int TableOpens(TLocalDataSet& db) {
    TFQDataBase dictionary(EncodeDate(2024, 6, 1), &db);
    constexpr int opens = 300;
    constexpr int rounds = 7;
    // Best times in seconds, index 0 without the deadline and index 1 with it; the 1e9 start is
    // replaced by the first round.
    double best[2] = {1e9, 1e9};
    int rows = 0;
    for (int r = 0; r < rounds; ++r)
        for (int bounded = 0; bounded < 2; ++bounded) {
            // A zero bound for the unbounded rounds; otherwise DefaultStoredStatementBound, read
            // as milliseconds.
            dictionary.StatementBound = bounded
                                            ? std::chrono::milliseconds(DefaultStoredStatementBound)
                                            : std::chrono::milliseconds(0);
            const auto start = Clock::now();
            for (int i = 0; i < opens; ++i) {
                // Every OpenTable of Small is matched by a CloseTable before the next one, so each
                // iteration pairs one open with one close.
                TFullQuery& q = *dictionary.OpenTable("Small").DataSet;
                for (q.First(); !q.Eof(); q.Next())
                    ++rows;
                dictionary.CloseTable("Small");
            }
            // Keeping the minimum of the 7 rounds per mode sets aside rounds slowed by outside
            // load.
            best[bounded] = std::min(best[bounded], bench::Seconds(start));
        }
    std::printf("open of a code table and its %d rows read: %.1f us without the statement "
                "deadline, %.1f us with it\n",
                SmallRows, best[0] * 1e6 / opens, best[1] * 1e6 / opens);
    // 7 rounds × 2 modes × 300 opens × 50 rows = 210,000 rows read.
    return rows == rounds * 2 * opens * SmallRows ? 0 : 1;
}

// Both tables share this layout, so a row written from ROWS_A yields exactly the values ROWS_B
// takes, column for column.
constexpr const char* StreamColumns =
    "(ID INTEGER NOT NULL PRIMARY KEY, NI INTEGER, SI SMALLINT, DP DOUBLE PRECISION, "
    "N9 NUMERIC(9,2), TS TIMESTAMP, CH CHAR(8), V1 VARCHAR(40), V2 VARCHAR(40), V3 VARCHAR(80))";

int FieldStream(TLocalDataSet& db) {
    db.Attachment()->ExecuteImmediate(std::string("CREATE TABLE ROWS_A ") + StreamColumns);
    db.Attachment()->ExecuteImmediate(std::string("CREATE TABLE ROWS_B ") + StreamColumns);
    db.StartTransaction();
    TLocalQuery fill(&db);
    fill.SetSQL("INSERT INTO ROWS_A VALUES (:ID, :NI, :SI, :DP, :N9, :TS, :CH, :V1, :V2, :V3)");
    for (int i = 0; i < StreamRows; ++i) {
        fill.ParamByName("ID").SetAsInteger(i);
        fill.ParamByName("NI").SetAsInteger(i * 37);
        // Stays within -15000 to 14999, inside the SMALLINT range.
        fill.ParamByName("SI").SetAsInteger(i % 30000 - 15000);
        fill.ParamByName("DP").SetAsFloat(i / 7.0);
        // Two decimals, up to 999.99, within NUMERIC(9,2).
        fill.ParamByName("N9").SetAsFloat(i / 100.0);
        // Each row is one thousandth of a day, 86.4 seconds, later than the one before.
        fill.ParamByName("TS").SetAsDateTime(45000.0 + i / 1000.0);
        fill.ParamByName("CH").SetAsString("C" + std::to_string(i % 1000));
        fill.ParamByName("V1").SetAsString("Applicant " + std::to_string(i));
        fill.ParamByName("V2").SetAsString("Street " + std::to_string(i % 500));
        fill.ParamByName("V3").SetAsString("Some longer description text of row " +
                                           std::to_string(i));
        fill.ExecSQL();
    }
    db.Commit();

    auto start = Clock::now();
    TValueWriter writer;
    TLocalQuery source(&db);
    source.SetSQL("SELECT * FROM ROWS_A ORDER BY ID");
    source.Open();
    int written = 0;
    // Values go out field by field in column order with no row marker, so the reader must take the
    // same number of fields for each row.
    for (; !source.Eof(); source.Next(), ++written)
        for (int i = 0; i < source.FieldCount(); ++i)
            WriteFieldValue(writer, source.Fields(i));
    const double writing = bench::Seconds(start);
    std::printf("%d rows of 10 columns written to a value stream: %.0f rows per second "
                "(%zu bytes)\n",
                written, written / writing, writer.Bytes().size());

    start = Clock::now();
    TFullQuery target(&db);
    target.BuildTableSQL("ROWS_B", "ID", false, false);
    target.RefreshSQL.clear();
    db.StartTransaction();
    target.Open();
    TValueReader reader(writer.Bytes());
    int read = 0;
    // Each row consumes FieldCount values of the target, which matches the source's ten only
    // because both tables use StreamColumns.
    while (!reader.AtEnd()) {
        target.Append();
        for (int i = 0; i < target.FieldCount(); ++i)
            ReadFieldValue(reader, target.Fields(i));
        target.Post();
        ++read;
    }
    db.Commit();
    const double reading = bench::Seconds(start);
    std::printf("%d rows read from the stream into a second table: %.0f rows per second\n", read,
                read / reading);
    // Both counts must reach the 100,000 rows filled.
    return written == StreamRows && read == StreamRows ? 0 : 1;
}

} // namespace

int main() {
    const std::string dir = bench::MakeProgramRoot("eqir-dictionary-bench-");
    const std::string path = dir + "/bench.fdb";
    int rc = 0;
    {
        const auto opened = bench::OpenBenchDatabase(path);
        if (!opened)
            return 1;
        TLocalDataSet& db = *opened;
        // Bitwise OR evaluates all three; each returns 0 or 1, so any failure gives 1.
        rc = CodeLists(db) | TableOpens(db) | FieldStream(db);
    }
    // The program path is reset with an empty value before its directory is deleted.
    OverrideProgramPath({});
    std::filesystem::remove_all(dir);
    return rc;
}
