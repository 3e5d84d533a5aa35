#pragma once
/// The real eqir3-server driven over SOAP by a test: installed with one form type and a copy
/// of the seeded test database, and the administrator's main window opened as a client would.

#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/sha1.h"
#include "main/server_process.h"
#include "platform/sysutils.h"
#include "support/database/test_forms.h"
#include "support/database/test_database.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/wait_until.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

/// The installed server and the database it works on; the test adds its forms before starting it.
struct TSoapProgram {
    std::string Exe;
    std::string Database;
};

/// Lays a copy of the template database at `name` in `dir` unless a file is there: the
/// demonstration database a server would otherwise make from the schema at each start, which
/// costs more than most of these tests.
inline void PlaceDemoDatabase(const TempDir& dir, const std::string& name) {
    if (!std::filesystem::exists(dir.File(name)))
        MakeTestDatabase(dir, name);
}

/// Installs the server with the form type "patent", its SOAP listener on loopback, its bound
/// ports written to PortsFile(dir), its production database at `database` (a Firebird
/// server's "host/port:path" too), which the program makes at its start when it is missing,
/// and its demonstration database, a copy of the template, in its data folder. `general` adds
/// keys to its [General] section, `moreConf` adds sections; the program's path.
inline std::string InstallSoapProgramOn(const TempDir& dir, const std::string& database,
                                        const std::string& moreConf = "",
                                        const std::string& general = "") {
    std::filesystem::create_directories(dir.File("root/data"));
    PlaceDemoDatabase(dir, "root/data/eVAM_d.fdb");
    const std::string formType =
        dir.Write("root/forms/patent.ini",
                  "[General]\nActivated=1\nLocalize=1\nFormType=1\nFormBuild=1.0.1020\n");
    return InstallServer(dir, "[General]\n" + general +
                                  "SOAPPort=0\nIPAddress=127.0.0.1\n"
                                  "BoundPortsFile=" +
                                  PortsFile(dir) + "\n[Location]\nDataBaseProduction=" + database +
                                  "\n" + moreConf + "[eQIR Applications]\npatent=" + formType +
                                  "\n");
}

/// Installs the server as InstallSoapProgramOn does, on a copy of the seeded test database in
/// its data folder. `moreConf` adds sections to its configuration, `general` keys to its
/// section "General".
inline TSoapProgram InstallSoapProgram(const TempDir& dir, const std::string& moreConf = "",
                                       const std::string& general = "") {
    TSoapProgram program;
    program.Database = dir.File("root/data/eVAM.fdb");
    program.Exe = InstallSoapProgramOn(dir, program.Database, moreConf, general);
    std::filesystem::copy_file(MakeTestDatabase(dir, "seed.fdb"), program.Database);
    return program;
}

/// The first column of the first row `sql` reads through `db`, as text; "<none>" without a
/// row, "<null>" for NULL.
inline std::string FirstValue(TLocalDataSet& db, const std::string& sql) {
    TLocalQuery q(&db);
    q.SetSQL(sql);
    q.Open();
    const std::string value = q.Eof()                ? "<none>"
                              : q.Fields(0).IsNull() ? "<null>"
                                                     : q.Fields(0).AsString();
    q.Close();
    return value;
}

/// A database of the schema with user management on: the administrator's password "admin-pw",
/// and `users` (UID 20001 on, no privileges), each with its name + "-pw" as password.
inline std::string MakeUserManagedDatabase(const TempDir& dir,
                                           const std::vector<std::string>& users) {
    const std::string database = MakeTestDatabase(dir, "eVAM.fdb");
    auto db = ConnectTestDatabase(database);
    const auto exec = [&](const std::string& sql, const TSQLParams& params) {
        EXPECT_TRUE(db->ExecSQL(sql, params)) << sql;
    };
    exec("UPDATE EUSERS SET UDISABLED = '0' WHERE UID = 0", {});
    exec("UPDATE EUSERS SET UP = :UP WHERE UID = 10001", {{"UP", Variant(SHA1OfString("admin-pw"))}});
    int uid = 20001;
    for (const std::string& name : users)
        exec("INSERT INTO EUSERS (UID, UNAME, UFIRSTNAME, ULASTNAME, UTYPE, UIDPARENT, UDISABLED, "
             "UP) VALUES (:UID, :UNAME, 'First', :UNAME, 4, 0, '0', :UP)",
             {{"UID", Variant(uid++)},
              {"UNAME", Variant(name)},
              {"UP", Variant(SHA1OfString(name + "-pw"))}});
    return database;
}

/// The configuration of a server over `database`, its demonstration database beside it,
/// logging in debug mode, its SOAP listener on loopback and its bound ports written to
/// PortsFile(dir); `general` adds keys to its section "General".
inline std::string DebugProgramConf(const TempDir& dir, const std::string& database,
                                    const std::string& general = "") {
    const TDatabaseLogin login = TestLogin();
    return "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\n" + general +
           "BoundPortsFile=" + PortsFile(dir) + "\n[Location]\nDataBaseProduction=" + database +
           "\nDataBaseDemo=" + dir.File("demo.fdb") + "\n[Database]\nUserName=" + login.UserName +
           "\nPassword=" + login.Password + "\n";
}

/// Installs the server with DebugProgramConf, its demonstration database a copy of the template.
inline std::string InstallDebugProgram(const TempDir& dir, const std::string& database,
                                       const std::string& general = "") {
    PlaceDemoDatabase(dir, "demo.fdb");
    return InstallServer(dir, DebugProgramConf(dir, database, general));
}

/// An installed server as a test runs it: started in the foreground until it listens, and
/// stopped by SIGTERM as a service manager stops it, which must end it with exit code 0.
class TProgramRun {
public:
    TProgramRun(const TempDir& dir, std::string exe) : dir_(dir), exe_(std::move(exe)) {}
    ~TProgramRun() { Stop(); }
    TProgramRun(const TProgramRun&) = delete;
    TProgramRun& operator=(const TProgramRun&) = delete;

    void Start() {
        pid_ = StartServer(exe_, {"/A", "/Q"}, ErrorsFile);
        ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir_, KeySOAPPort) != 0; }));
    }
    void Stop() {
        if (pid_ > 0) {
            EXPECT_EQ(StopWithin(kWaitBound), 0);
        }
    }
    /// SIGTERM, then the exit code once the program has ended, at most `bound` later (-1 when it
    /// did not end within it: it is killed then).
    int StopWithin(std::chrono::milliseconds bound) {
        SignalChild(pid_, SIGTERM);
        const int code = WaitServer(pid_, bound);
        pid_ = -1;
        // The next start writes its own ports.
        std::filesystem::remove(PortsFile(dir_));
        return code;
    }
    pid_t Pid() const { return pid_; }
    const std::string& Exe() const { return exe_; }

    /// Where the server's standard error goes from its next start; empty: the test's own.
    std::string ErrorsFile;

private:
    const TempDir& dir_;
    std::string exe_;
    pid_t pid_ = -1;
};

/// Sends an event that the server must answer with HTTP 200 and no fault; its OUTPUT items.
inline std::vector<TOutputItem> SendEvent(TSOAPClient& client, const std::string& event,
                                          const TValues& values = {}) {
    const TSOAPReply reply = client.ExecuteEvent(event, EncodeEventValues(values));
    EXPECT_EQ(reply.Status, 200) << event;
    EXPECT_EQ(reply.Fault, "") << event;
    return ParseAnswer(reply.Return);
}

/// The client start-up of a connected session, started by `winUser` on this machine with
/// `commandLine`; the answer of its last step.
inline std::vector<TOutputItem> StartUp(TSOAPClient& client, const std::string& commandLine,
                                        const std::string& winUser = "tester") {
    SendEvent(client, "Client.OnClientInit",
              {{"IPAddress", LocalIPv4Address()},
               {"ClientVersion", "99.0.0.0"},
               {"WinUserName", winUser},
               {"CommandLine", commandLine}});
    SendEvent(client, "OnClientInit_1", {{"ModalResult", ""}});
    return SendEvent(client, "OnClientInit_2");
}

/// A new session of the server started in `dir`, through the client start-up on this machine
/// with `commandLine`, connected from `from` (empty: the system's choice); the start-up's last
/// answer in `last`.
inline std::unique_ptr<TSOAPClient> StartedSession(const TempDir& dir,
                                                   const std::string& commandLine,
                                                   std::vector<TOutputItem>* last = nullptr,
                                                   const std::string& from = {}) {
    auto client =
        std::make_unique<TSOAPClient>(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
    client->SourceAddress = from;
    EXPECT_EQ(client->Connect().Return, "True");
    const std::vector<TOutputItem> answer = StartUp(*client, commandLine);
    if (last)
        *last = answer;
    return client;
}

/// The login screen's OK with a user name and password.
inline std::vector<TOutputItem> LoginAs(TSOAPClient& client, const std::string& name,
                                        const std::string& password) {
    return SendEvent(client, "FMFrmAccess_btnOK_OnClick",
                     {{"edtUsername.Text", name}, {"edtPassword.Text", password}});
}

/// What a GUI engine does at once with the screens an answer makes: each made form's OnCreate
/// that its template binds, and OnInitGrid of each list the answer binds to a grid (the grid's
/// name as "Table"), in the answer's order; the answers of those events, joined.
inline std::vector<TOutputItem> RaiseSetUpEvents(TSOAPClient& client,
                                                 const std::vector<TOutputItem>& answer) {
    std::vector<TOutputItem> all;
    const auto send = [&](const std::string& event, const TValues& values) {
        for (TOutputItem& item : SendEvent(client, event, values))
            all.push_back(std::move(item));
    };
    constexpr std::string_view DataList = ".DataList";
    for (const TOutputItem& item : answer) {
        const std::vector<std::string> made = SplitArray(item.Value);
        if (item.Name == "Client._CreateFormModal" && made.size() == 2) {
            std::string text = client.GetFile(made[0], "FORM", "").Return;
            std::erase(text, '\r');
            const std::string binding = "\n" + made[1] + ".OnCreate\n";
            const std::size_t at = text.find(binding);
            if (at == std::string::npos)
                continue;
            const std::size_t from = at + binding.size();
            send(text.substr(from, text.find('\n', from) - from), {});
        } else if (item.Name.ends_with(DataList) && !item.Value.empty()) {
            const std::string grid = item.Name.substr(0, item.Name.size() - DataList.size());
            send("DLS_" + item.Value + "_OnInitGrid",
                 {{"Table", grid.substr(grid.rfind('.') + 1)}});
        }
    }
    return all;
}

/// The sessions' work folders the running or stopped server holds below its data folder.
inline int SessionWorkFolders(const TempDir& dir) {
    int count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir.File("root/data/temp"), ec), end;
         !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("000"))
            ++count;
    return count;
}

/// Forms 1 and 2 ("ref1", "ref2") in folder 50003 with `status`, each with a stored package.
inline void InsertTwoPackagedForms(const TempDir& dir, const std::string& database, char status) {
    auto db = ConnectTestDatabase(database);
    const std::string zip = dir.Write("p.zip", "PK\x03\x04 package");
    for (int id : {1, 2}) {
        InsertTestForm(*db, {id, "ref" + std::to_string(id), status, 50003});
        db->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*db, zip, id, 1001));
        db->Commit();
    }
}

/// The statuses of forms 1 and 2 of `InsertTwoPackagedForms`, in that order, read through a
/// connection of the test's own.
inline std::string StatusesOfTwoPackagedForms(const std::string& database) {
    auto db = ConnectTestDatabase(database);
    auto q = db->NewQuery();
    q->SetSQL("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo IN (1001, 1002) ORDER BY ApplSeqNo");
    q->Open();
    std::string statuses;
    for (; !q->Eof(); q->Next())
        statuses += q->Fields(0).AsString();
    return statuses;
}

/// "name:kind" of the files stored with the form, by name.
inline std::vector<std::string> StoredFilesOf(TLocalDataSet& db, int formId) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT FileName, FileType FROM Directory WHERE FormID = :F ORDER BY FileName");
    q->ParamByName("F").SetAsInteger(formId);
    q->Open();
    std::vector<std::string> files;
    for (; !q->Eof(); q->Next())
        files.push_back(q->Fields(0).AsString() + ":" + q->Fields(1).AsString());
    return files;
}

/// The SOAP port of the server started in `dir` once it listens; 0 when it never does.
inline int WaitSoapPort(const TempDir& dir) {
    int port = 0;
    WaitUntil([&] { return (port = BoundPort(dir, KeySOAPPort)) != 0; });
    return port;
}

/// The last "Client._Callback" of an answer; empty when none.
inline std::string LastCallback(const TSOAPReply& reply) {
    std::string callback;
    for (const TOutputItem& item : ParseAnswer(reply.Return))
        if (item.Name == "Client._Callback")
            callback = item.Value;
    return callback;
}

/// How a client is started for the administrator in production mode.
inline constexpr const char* AdministratorCommandLine =
    R"(C:\QIR\client.exe username=Administrator mode=production)";

/// The administrator logged in from the command line, as the engine starts the client from
/// Connect; true when the main window is shown (on the folder of the forms).
inline bool OpenMainWindow(TSoapGuiEngine& engine) {
    TSoapGuiEngine::TStart start;
    start.CommandLine = AdministratorCommandLine;
    start.CommonSection = "RetryConnect=3";
    return engine.Start(start) && engine.ModalForm() == "FMFrmMain";
}

/// OpenMainWindow for a test that goes on by hand with `client`'s session.
inline void OpenMainWindow(TSOAPClient& client) {
    TSoapGuiEngine engine(client, "");
    EXPECT_TRUE(OpenMainWindow(engine));
}

/// The values of an answer's items of that name, in order.
inline std::vector<std::string> ValuesNamed(const std::vector<TOutputItem>& output,
                                            const std::string& name) {
    std::vector<std::string> values;
    for (const TOutputItem& item : output)
        if (item.Name == name)
            values.push_back(item.Value);
    return values;
}

/// The texts of an answer's message boxes.
inline std::vector<std::string> BoxTexts(const std::vector<TOutputItem>& output) {
    std::vector<std::string> texts;
    for (const std::string& box : ValuesNamed(output, "Client._ShowMessage")) {
        const std::vector<std::string> parts = SplitArray(box);
        texts.push_back(parts.size() > 1 ? parts[1] : box);
    }
    return texts;
}

/// The engine from Connect through the start-up of a client started by `winUser` on this
/// machine, as a person starts it; true when the login screen is shown.
inline bool StartToLoginScreen(TSoapGuiEngine& engine, const std::string& winUser = "anna") {
    TSoapGuiEngine::TStart start;
    start.CommandLine = "client.exe";
    start.WinUserName = winUser;
    return engine.Start(start) && engine.ModalForm() == "FMFrmAccess";
}

/// At the login screen the person types `login` and `password` and presses OK; true when the
/// main window is shown.
inline bool LogInAtLoginScreen(TSoapGuiEngine& engine, const std::string& login,
                               const std::string& password) {
    engine.Type("FMFrmAccess", "edtUsername", login);
    engine.Type("FMFrmAccess", "edtPassword", password);
    engine.Click("FMFrmAccess", "btnOK");
    return engine.ModalForm() == "FMFrmMain";
}

/// `login` logs in with `password` through the login screen of a client started by `winUser`
/// on this machine, driven by the engine from Connect; true when the login screen accepted it
/// and the main window is shown.
inline bool LogInThroughLoginScreen(TSoapGuiEngine& engine, const std::string& login,
                                    const std::string& password,
                                    const std::string& winUser = "anna") {
    return StartToLoginScreen(engine, winUser) && LogInAtLoginScreen(engine, login, password);
}

/// LogInThroughLoginScreen for a test that goes on by hand with `client`'s session.
inline bool LogInThroughLoginScreen(TSOAPClient& client, const std::string& login,
                                    const std::string& password,
                                    const std::string& winUser = "anna") {
    TSoapGuiEngine engine(client, "");
    return LogInThroughLoginScreen(engine, login, password, winUser);
}

/// Lays the templates the program ships beside it into its configuration's tfm folder, as its
/// installation does.
inline void LayOutShippedTemplates(const TempDir& dir) {
    std::filesystem::create_directories(dir.File("root/config/tfm"));
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(EQIR_SOURCE_DIR) + "/deploy/tfm"))
        std::filesystem::copy_file(entry.path(),
                                   dir.File("root/config/tfm/" + entry.path().filename().string()));
}

/// A grid's page as the engine holds it: the cell texts of each row.
using TGridRows = std::vector<std::vector<std::string>>;

/// The first row of `rows` with a cell that reads `text`, blanks around it aside (a grid pads
/// some columns); -1 when none has one.
inline int GridRowHolding(const TGridRows& rows, const std::string& text) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (std::any_of(rows[i].begin(), rows[i].end(),
                        [&](const std::string& cell) { return Trim(cell) == text; }))
            return static_cast<int>(i);
    return -1;
}

} // namespace eqir::test
