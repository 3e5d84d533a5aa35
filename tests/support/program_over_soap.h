#pragma once
/// The real eqir3-server driven over SOAP by a test: installed with one form type and a copy
/// of the seeded test database, and the administrator's main window opened as a client would.

#include "data/db_files.h"
#include "main/server_process.h"
#include "support/database/test_forms.h"
#include "support/database/test_database.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/wait_until.h"

#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {

/// The installed server and the database it works on; the test adds its forms before starting it.
struct TSoapProgram {
    std::string Exe;
    std::string Database;
};

/// Installs the server with the form type "patent", its SOAP listener on loopback and its bound
/// ports written to PortsFile(dir). `moreConf` adds sections to its configuration.
inline TSoapProgram InstallSoapProgram(const TempDir& dir, const std::string& moreConf = "") {
    std::filesystem::create_directories(dir.File("root/data"));
    const std::string formType =
        dir.Write("root/forms/patent.ini",
                  "[General]\nActivated=1\nLocalize=1\nFormType=1\nFormBuild=1.0.1020\n");
    TSoapProgram program;
    program.Database = dir.File("root/data/eVAM.fdb");
    program.Exe = InstallServer(dir, "[General]\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" +
                                         PortsFile(dir) + "\n[Location]\nDataBaseProduction=" +
                                         program.Database + "\n" + moreConf +
                                         "[eQIR Applications]\npatent=" + formType + "\n");
    std::filesystem::copy_file(MakeTestDatabase(dir, "seed.fdb"), program.Database);
    return program;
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

/// Logs the administrator in and shows the main window on the folder of the forms.
inline void OpenMainWindow(TSOAPClient& client) {
    client.Connect();
    client.ExecuteEvent(
        "Client.OnClientInit",
        EncodeEventValues({{"IPAddress", "127.0.0.1"},
                           {"ClientVersion", "99.0.0.0"},
                           {"CommandLine",
                            R"(C:\QIR\client.exe username=Administrator mode=production)"}}));
    client.ExecuteEvent("OnClientInit_1", EncodeEventValues({{"ModalResult", "RetryConnect=3"}}));
    client.ExecuteEvent("OnClientInit_2", EncodeEventValues({}));
    client.ExecuteEvent("FMFrmMain_OnCreate", EncodeEventValues({}));
    client.ExecuteEvent("FMFrmMain_OnShow",
                        EncodeEventValues({{"Client.TempDirForServer", "C:\\Temp"}}));
    // The client reports the folder the tree selected; the grid lists it.
    client.ExecuteEvent("trvFolders_OnChangeNode", EncodeEventValues({{"ID", "50002"}}));
}

} // namespace eqir::test
