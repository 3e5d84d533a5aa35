/*
 * Fixture for the exchange tests, built on the reference session. It registers three form types
 * and creates the client disk, database and work folders. Its helpers insert applications and
 * forms, store files, build zips and signed bytes, and read zips and folders back. The counter
 * `made` numbers every generated file and folder, so repeated calls in one test never overwrite
 * each other. Export installs two session handlers and sends one event through the lazily created
 * client. Seen and HasOutput then read the client's whole history or only the last output.
 */
#pragma once
/// Applications with stored files on the session's database, a client disk for the scripted
/// GUI engine, and helpers that read zips and folders back.

#include "crypto/pki_fixture.h"
#include "data/db_files.h"
#include "foundation/mini_zip.h"
#include "reference/exchange/export_package.h"
#include "reference/reference_fixture.h"
#include "support/openssl_cli.h"
#include "support/scripted_client.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

namespace fs = std::filesystem;

using TEntries = std::vector<std::pair<std::string, std::string>>;

class ExchangeTest : public ReferenceSessionTest {
protected:
    // The database and work folders are created here, so tests can write into them without
    // creating them.
    ExchangeTest() {
        AddFormType(1, 1, "Recent", "1010");
        AddFormType(2, 1, "Old", "1005");
        AddFormType(3, 1, "Third", "1005");
        clientDisk = root.File("client");
        fs::create_directories(clientDisk);
        fs::create_directories(user->Options->DatabaseFolder);
        fs::create_directories(user->Options->WorkFolder);
    }

    /// One application with one form.
    void AddApplication(int formId, const std::string& refNo, int formAppl, int formTyp,
                        const std::string& status, int attach = 0, int folder = 50003,
                        int uid = 10001) {
        // The application key is formId + 1000, and the Forms row below uses the same key, so each
        // form gets its own application.
        Exec("INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus, LicNo, AppKeyWrd) "
             "VALUES (:A, :R, :L, :S, 'LIC', 'keywords')",
             {{"A", Variant(formId + 1000)},
              {"R", Variant(refNo)},
              {"L", Variant(formAppl)},
              {"S", Variant(status)}});
        // Language, names, dates, CryptoHex, WasExported and SentDate are the same for every form.
        // Only the id, owner, folder, form type and attachment count vary.
        Exec("INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp, AttachCount, "
             "FilLang, PersNamLegal, LastSaved, Description, CryptoHex, WasExported, SentDate) "
             "VALUES (:F, :A, :U, :D, :T, :C, 'en', 'Acme Ltd', '2026-03-04 10:11:12', "
             "'described', 'C0FFEE', 1, '2026-03-05 00:00:00')",
             {{"F", Variant(formId)},
              {"A", Variant(formId + 1000)},
              {"U", Variant(uid)},
              {"D", Variant(folder)},
              {"T", Variant(formTyp)},
              {"C", Variant(attach)}});
    }

    /// A person "anna" (10002) in group "team" (30001) and folders 60001 (anna may use it),
    /// 60002 (the team's) and 60003 (neither's).
    void AddTeamAndFolders() {
        Exec("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (10002, 'anna', 4, 0)");
        Exec("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (30001, 'team', 20, 0)");
        Exec("INSERT INTO UINHERIT (UID, UIDP) VALUES (10002, 30001)");
        for (int folder : {60001, 60002, 60003})
            Exec("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (:F, 'f', 6, 0)",
                 {{"F", Variant(folder)}});
        Exec("INSERT INTO UPERM (UID, UID_OBJ, UID_OWNER) VALUES (60001, 209, 10002)");
        Exec("INSERT INTO UINHERIT (UID, UIDP) VALUES (60002, 30001)");
    }

    // The file is written under stored/<formId>/<name> and then stored with the given kind (1001
    // by default) inside one admin transaction, committed afterwards.
    void Store(int formId, const std::string& name, const std::string& bytes, int kind = 1001) {
        admin->StartTransaction();
        EXPECT_TRUE(DBStoreFile(
            *admin, root.Write("stored/" + std::to_string(formId) + "/" + name, bytes), formId,
            kind))
            << name;
        admin->Commit();
    }

    /// The bytes of a zip with these entries (names taken as given, "../" included).
    std::string ZipBytes(const TEntries& entries) {
        // ++made gives every zip a new name. Its source files are named src/<made>_<n>, so entries
        // with the same content or name do not collide.
        const std::string zip = root.File("made/" + std::to_string(++made) + ".zip");
        fs::create_directories(root.File("made"));
        {
            TMiniZip writer;
            writer.SetZipFileName(zip);
            int n = 0;
            for (const auto& [entry, content] : entries)
                EXPECT_EQ(writer.AddFile(root.Write("src/" + std::to_string(made) + "_" +
                                                        std::to_string(++n),
                                                    content),
                                         entry),
                          0);
            // The zip bytes are read only after this block has ended and the writer is gone.
            writer.SetZipFileName({});
        }
        return ReadFileBytes(zip);
    }

    /// DER PKCS#7 of the content, signed by the test office's signer with the openssl command.
    std::string SignedBytes(const std::string& content) {
        const std::string in = root.Write("sign/in" + std::to_string(++made), content);
        const std::string out = in + ".p7";
        // -nodetach embeds the content in the signature, -noattr leaves out signed attributes,
        // -binary keeps the bytes unchanged and the output is DER.
        RunOpenSsl({"smime", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER", "-in",
                    in, "-signer", SharedPki().Pki.Pem("signer"), "-inkey",
                    SharedPki().Pki.KeyOf("signer"), "-out", out});
        return ReadFileBytes(out);
    }

    /// Entry name -> bytes of a zip file.
    std::map<std::string, std::string> ZipContent(const std::string& zipFile) {
        std::map<std::string, std::string> content;
        const std::string folder = root.File("unzipped/" + std::to_string(++made));
        fs::create_directories(folder);
        // Each zip is extracted into a fresh folder with default limits. Only top-level entries
        // are read, so the keys are file names.
        EXPECT_TRUE(ExtractZipBounded(zipFile, folder, TZipLimits{}).Ok()) << zipFile;
        for (const auto& entry : fs::directory_iterator(folder))
            content[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
        return content;
    }

    static std::set<std::string> Names(const std::map<std::string, std::string>& content) {
        std::set<std::string> names;
        for (const auto& [name, bytes] : content)
            names.insert(name);
        return names;
    }

    static std::set<std::string> FolderNames(const std::string& folder) {
        std::set<std::string> names;
        std::error_code ec;
        // Using the error_code form, a missing folder gives an empty set instead of throwing.
        for (const auto& entry : fs::directory_iterator(folder, ec))
            names.insert(entry.path().filename().string());
        return names;
    }

    /// A client whose disk is `clientDisk`, serving value callbacks.
    TScriptedClient& Client() {
        // The client is made once and kept, so its History covers every send in a test.
        if (!client) {
            client = std::make_unique<TScriptedClient>(*user);
            client->ClientDisk = clientDisk;
            client->FollowValueCallbacks = true;
        }
        return *client;
    }

    /// Exports through the service from an event of the scripted client; the completion
    /// events "Done" are recorded as their ModalResult.
    bool Export(const std::string& target, int formId, const std::string& event = "Done") {
        bool result = false;
        // target, formId and event are captured by value, and result by reference, so the
        // service's answer reaches this call only if the handler runs during Send.
        user->SetUserHandler("TestExport", [&, target, formId, event](TServerUser&) {
            result = services.ExportFormToFile(*user, target, formId, event);
        });
        // Each completion event appends its ModalResult, so completions holds one entry per
        // completion, in order.
        user->SetUserHandler("Done", [this](TServerUser& session) {
            completions.push_back(session.GetInputStr("ModalResult"));
        });
        lastOutput = Client().Send("TestExport");
        return result;
    }

    /// The last value the client was sent under that name, follow-ups included; "<none>".
    std::string Seen(const std::string& name) const {
        std::string value = "<none>";
        if (client)
            for (const auto& exchange : client->History())
                for (const TOutputItem& item : exchange.Output)
                    if (item.Name == name)
                        value = item.Value;
        return value;
    }

    bool HasOutput(const std::string& name) const {
        return std::any_of(lastOutput.begin(), lastOutput.end(),
                           [&](const TOutputItem& item) { return item.Name == name; });
    }

    std::string clientDisk;
    std::unique_ptr<TScriptedClient> client;
    std::vector<std::string> completions;
    std::vector<TOutputItem> lastOutput;
    // Shared counter for every generated zip, signature input and extraction folder.
    int made = 0;
};

} // namespace eqir::test
