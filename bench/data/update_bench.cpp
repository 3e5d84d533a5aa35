// Figures of the language-file import: 50,000 words into a Dic table of 100,000 rows, every
// step an event of the session as the progress form sends it, on one thread.

#include "bench_database.h"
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

std::string LanguageFile() {
    TValueWriter w;
    w.WriteString("EQIR3");
    w.WriteString("bench");
    w.WriteInteger(3);
    w.WriteFloat(0);
    w.WriteString("");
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
    session.IExecuteEvent("", "", "", event, "");
}

int DicImport(TLocalDataSet& db, const std::string& dir) {
    FillDic(db);
    const std::string file = dir + "/data/temp/de.dic";
    std::ofstream(file, std::ios::binary) << LanguageFile();

    BenchHost host;
    TServerUser session(&host);
    session.IsLoggedIn = true;
    TFQDataBase dictionary(EncodeDate(2024, 6, 1), &db);
    TUpdate update(&db, &dictionary);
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
    const auto saving = Clock::now();
    while (update.Counter < update.FileWords.Count() && !update.DicCancelled) {
        Send(session, "OnProgress_DicSave");
        ++events;
    }
    const bool cancelled = update.DicCancelled;
    Send(session, "OnMaxValue_DicSave");
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    const double save = std::chrono::duration<double>(Clock::now() - saving).count();
    std::printf("language file of %d words into Dic of %d rows: %.0f words/s overall "
                "(%.1f s, %d events), %.0f words/s in the save phase\n",
                FileWords, 2 * TableWords, FileWords / total, total, events + 2, FileWords / save);

    TLocalQuery count(&db);
    count.SetSQL("SELECT COUNT(*) FROM DIC");
    count.Open();
    const int rows = count.Fields(0).AsInteger();
    // 25,000 new words add an English row and a translation each.
    return !cancelled && rows == 2 * TableWords + FileWords ? 0 : 1;
}

} // namespace

int main() {
    const std::string dir = std::filesystem::temp_directory_path().string() +
                            "/eqir-update-bench-" + std::to_string(::getpid());
    for (const char* sub : {"/bin", "/log", "/data/temp"})
        std::filesystem::create_directories(dir + sub);
    OverrideProgramPath(dir + "/bin/eqir3-server");
    const std::string path = dir + "/bench.fdb";
    int rc = 0;
    {
        const auto opened = bench::OpenBenchDatabase(path);
        if (!opened)
            return 1;
        TLocalDataSet& db = *opened;
        rc = DicImport(db, dir);
    }
    OverrideProgramPath({});
    std::filesystem::remove_all(dir);
    return rc;
}
