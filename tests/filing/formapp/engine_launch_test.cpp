/*
 * Tests how the executor starts the form-editing application through the client's GUI engine. Pure
 * helpers pick built-in engine names, build the engine text and vet parameter values.
 * OpenInGUIEngine is then driven through the executor state, and its output is read back as one
 * Client._StartGUIEngine item split into three parts. The last fixture starts a real fake editor
 * program through the scripted client. The fake records its arguments and sends messages to a SOAP
 * listener run by the fixture, and the host hands those messages to the logged-in session and to
 * an optional peer session, which take them in at their next event.
 */
#include "filing/formapp/engine_launch.h"

#include "../executor/executor_fixture.h"
#include "app/grid/folder_tree.h"
#include "app/settings/options_item.h"
#include "server/soap/soap_session.h"
#include "support/fake_user_registry.h"
#include "support/wait_until.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace eqir::test {
namespace {

// Each case pairs FormAppl and FormTyp with the engine expected; an empty name means that pair has
// no built-in engine, while 30/1 gets a fallback name rather than an empty one.
TEST(EngineLaunchTest, BuiltInEngineNames) {
    struct Case {
        int FormAppl, FormTyp;
        const char* Expected;
    };
    const Case cases[] = {{1, 1, "QZGUIEngine"},
                          {1, 3, "SFDGUIEngine"},
                          {1, 4, ""},
                          {3, 2, "PCTGUIEngineDemand"},
                          {3, 3, ""},
                          {7, 2, "FITRGUIEngine"},
                          {7, 3, "FIGUIEngine"},
                          {19, 2, "UKNPGUIEngine"},
                          {19, 1, "UKGUIEngine"},
                          {27, 9, "Q3GUIEngine"},
                          {30, 1, "UnknownGUIEngine"}};
    for (const Case& c : cases)
        EXPECT_EQ(BuiltInEngineName(c.FormAppl, c.FormTyp), c.Expected)
            << c.FormAppl << "/" << c.FormTyp;
}

TEST(EngineLaunchTest, EngineTextByClientProgramAndTransport) {
    struct Case {
        const char* Client;
        bool Soap;
        const char* Expected;
    };
    // With no client program the CLIENT part is left out; the transport chooses the port in the
    // bind address, SOAPPort 61000 for SOAP and CorbaPort 51000 otherwise.
    const Case cases[] = {
        {"", true, "GUIEngine=QZPlugin||ORBBINDADDR=inet:10.0.0.5:61000"},
        {"", false, "GUIEngine=QZPlugin||ORBBINDADDR=inet:10.0.0.5:51000"},
        {"x.exe", true, "CLIENT=x.exe||GUIEngine=QZPlugin||ORBBINDADDR=inet:10.0.0.5:61000"},
        // The combined client names the engine itself and always talks CORBA.
        {"C:\\QZ\\CL_CM.EXE", true,
         "CLIENT=C:\\QZ\\CL_CM.EXE||GUIEngine=QZ12GUIEngine||ORBBINDADDR=inet:10.0.0.5:51000"},
    };
    // The item is set up once and only ClientExeName changes per case, so every case shares the
    // same plugin, address and ports.
    TOptionsItem item;
    item.Localize = 1;
    item.FormType = 2;
    item.TemplateType = "QZPlugin";
    item.IPAddress = "10.0.0.5";
    item.CorbaPort = 51000;
    item.SOAPPort = 61000;
    for (const Case& c : cases) {
        item.ClientExeName = c.Client;
        EXPECT_EQ(EngineText(item, c.Soap), c.Expected) << c.Client;
    }
}

// A single "|" is an accepted value, while "||" or a line break would add items to the parameter
// list and are refused; ParameterLanguage falls back to "en" for empty, unknown or item-carrying
// text.
TEST(EngineLaunchTest, ParameterValuesAndLanguages) {
    EXPECT_TRUE(IsParameterValue("Acme Lda | 2"));
    EXPECT_FALSE(IsParameterValue("a||accessrights=si"));
    EXPECT_FALSE(IsParameterValue("line\nbreak"));
    EXPECT_EQ(ParameterLanguage("pt"), "pt");
    EXPECT_EQ(ParameterLanguage(""), "en");
    EXPECT_EQ(ParameterLanguage("en||accessrights=si"), "en");
    EXPECT_EQ(ParameterLanguage("xx"), "en");
}

class OpenInGUIEngineTest : public ExecutorTest {
protected:
    // Each form item gets a template named after its Localize value, so a form with Localize 1
    // starts "Plugin1"; Grant adds three right codes and user management is turned off for these
    // launches.
    OpenInGUIEngineTest() {
        for (auto& item : user->Options->FormItems) {
            item->TemplateType = "Plugin" + std::to_string(item->Localize);
            item->IPAddress = "127.0.0.1";
            item->CorbaPort = 51000;
            item->SOAPPort = 61000;
            item->IniFileName = "/opt/forms/plugin.ini";
        }
        Grant({20312, 20315, 20342});
        user->Options->UserManagement = false;
    }
    /// The current grid row loaded as a command does, then the launch.
    void LoadSelectedAndLaunch(const std::string& customer, const std::string& templateRef) {
        // The row is loaded first; customer and template are set afterwards so they replace
        // whatever the load left in the state before the launch reads them.
        Executor().LoadSelectedForm(*user, ExecCode::EditDraft);
        State().Switch = "-sv";
        State().Customer = customer;
        State().TemplateRef = templateRef;
        Executor().OpenInGUIEngine(*user);
    }
    /// The "Client._StartGUIEngine" item of the items; "<none>" when there is none.
    static std::string Started(const std::vector<std::string>& items) {
        // rfind with position 0 is a prefix test; the prefix "Client._StartGUIEngine=" is 23
        // characters, so substr(23) leaves only the value.
        for (const std::string& item : items)
            if (item.rfind("Client._StartGUIEngine=", 0) == 0)
                return item.substr(23);
        return "<none>";
    }
};

TEST_F(OpenInGUIEngineTest, EditingADraftStartsItsApplication) {
    AddForm(5, 'F');
    Show(5);
    Executor().ExecCommand(*user, ExecCode::EditDraft);
    const auto items = TakeOutput();
    const std::string started = Started(items);
    ASSERT_NE(started, "<none>");
    // The started value splits into three parts: the engine text, the "1||1" part and the
    // parameter list, where mode -sv comes from the edit-draft command and formid 5 from the shown
    // row.
    const std::vector<std::string> parts = SplitArray(started);
    ASSERT_EQ(parts.size(), 3u) << started;
    EXPECT_EQ(parts[0], "GUIEngine=Plugin1||ORBBINDADDR=inet:127.0.0.1:51000");
    EXPECT_EQ(parts[1], "1||1");
    // No language chosen yet: the application gets English.
    EXPECT_EQ(parts[2], "folderID=60001||fi=nat||demo=0||mode=-sv||language=en||"
                        "proceedingslanguage=en||formid=5||referencenumber_b64=cmVmNQ==||"
                        "templatedescr_b64=||accessrights=si||zipfile=||ifffile=||"
                        "inifile=/opt/forms/plugin.ini||localize=1||formtype=1||customer-id=||"
                        "user=10001||fmLastSaved=03/20/2023");
    // The state remembers which form the engine holds, and editing a draft sets no wait.
    EXPECT_EQ(State().EngineFormID, 5);
    EXPECT_FALSE(State().EngineWait);
}

TEST_F(OpenInGUIEngineTest, AnApplicationOpensInItsFilingLanguage) {
    struct Case {
        const char* filLang;
        const char* language;
    };
    // The last case repeats "de" after the empty one, showing the language is read afresh from
    // each form's FilLang and not carried over from the previous launch.
    const Case cases[] = {{"de", "de"}, {"pt", "pt"}, {"", "en"}, {"de", "de"}};
    int formId = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filLang);
        // formId starts at 20 and is pre-incremented, so the four cases use forms 21 to 24.
        AddForm(++formId, 'F');
        Exec("UPDATE Forms SET FilLang = :L WHERE FormID = :F",
             {{"L", Variant(std::string(c.filLang))}, {"F", Variant(formId)}});
        Show(formId);
        Executor().ExecCommand(*user, ExecCode::EditDraft);
        const std::string started = Started(TakeOutput());
        EXPECT_NE(started.find(std::string("||language=") + c.language +
                               "||proceedingslanguage=" + c.language + "||"),
                  std::string::npos)
            << started;
        // The server's own send reads the same language.
        EXPECT_EQ(State().Language, c.language);
        EXPECT_EQ(State().FormLanguage, c.language);
    }
}

TEST_F(OpenInGUIEngineTest, ValuesThatWouldAddItemsStopTheStart) {
    AddForm(5, 'F');
    const std::string refused =
        "Error<|>The request cannot be passed to the form-editing application.<|>0<|>&OK<|>";
    struct Case {
        const char* Name;
        std::string Customer, Template;
    };
    // The values carry "||", a line break and the control character 0x01; each one must block the
    // start before anything goes out.
    const Case cases[] = {{"customer id with an item", "c1||accessrights=si", ""},
                          {"template name with a line break", "", "tmpl\nmode=-si"},
                          {"customer id with a control character", std::string("c\x01"), ""}};
    for (const Case& c : cases) {
        Show(5);
        LoadSelectedAndLaunch(c.Customer, c.Template);
        const auto items = TakeOutput();
        EXPECT_EQ(Started(items), "<none>") << c.Name;
        EXPECT_EQ(Boxes(items), std::vector<std::string>{refused}) << c.Name;
    }
    // Each refusal writes one log line, so the three cases give exactly three.
    EXPECT_EQ(LogLines("Form-editing application not started"), 3);
}

// A new application is built straight in the state with FormID -1; because the session is SOAP,
// the engine text binds to SOAPPort 61000.
TEST_F(OpenInGUIEngineTest, ANewApplicationHasNoLastSavedDateAndNamesItsTemplate) {
    State().FormAppl = 1;
    State().FormTyp = 1;
    State().FormID = -1;
    State().FolderID = 60001;
    State().Switch = "-nw";
    State().Language = "pt";
    State().Customer = "C-17";
    State().TemplateRef = "Standard";
    user->IsSOAPSession = true;
    Executor().OpenInGUIEngine(*user);
    const std::vector<std::string> parts = SplitArray(Started(TakeOutput()));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0], "GUIEngine=Plugin1||ORBBINDADDR=inet:127.0.0.1:61000");
    // A form never saved gets no fmLastSaved item, and its template goes out as TemplateName right
    // after user.
    EXPECT_EQ(parts[2].find("fmLastSaved"), std::string::npos);
    EXPECT_NE(parts[2].find("||language=pt||proceedingslanguage=pt||formid=-1||"),
              std::string::npos);
    EXPECT_NE(parts[2].find("||customer-id=C-17||user=10001||TemplateName=Standard"),
              std::string::npos)
        << parts[2];
    // The launch clears Customer in the state once it has passed it on.
    EXPECT_EQ(State().Customer, "");
}

TEST_F(OpenInGUIEngineTest, WaitTextsForOlderBuildsAndNothingStartedForRecentSilentRuns) {
    struct Case {
        const char* Name;
        int FormTyp;
        const char* Switch;
        int Code;
        bool Removed;
        const char* Wait;
        bool Starts;
    };
    // When a case has a wait text, the busy cursor, the info message and EngineWait all appear
    // together; when it has none, all three are absent, and the last case shows that nothing is
    // started at all.
    const Case cases[] = {
        {"ready to sign", 2, "-su", 20315, false, "Please wait.", true},
        {"silent signing", 2, "-si", 20324, false,
         "Signing is now in progress, this may take a few minutes. Please wait.", true},
        {"signatures removed", 2, "-si", 20324, true,
         "The signatures are being removed - please wait.", true},
        {"edit", 2, "-sv", 20312, false, "", true},
        {"recent build signs on the server", 1, "-si", 20324, false, "", false},
    };
    for (const Case& c : cases) {
        // The state is reset for each case so nothing from the previous launch leaks in; FormAppl
        // is 2 only when the case's FormTyp is 2, while the state's FormTyp stays 1.
        State() = TExecMainState{};
        State().FormAppl = c.FormTyp == 2 ? 2 : 1;
        State().FormTyp = 1;
        State().FormID = 7;
        State().Switch = c.Switch;
        State().MassCode = c.Code;
        State().SignaturesRemoved = c.Removed;
        Executor().OpenInGUIEngine(*user);
        const auto items = TakeOutput();
        EXPECT_EQ(Started(items) != "<none>", c.Starts) << c.Name;
        // *c.Wait != 0 tests whether the wait text is non-empty.
        EXPECT_EQ(Has(items, "FMFrmMain.Cursor=-11"), *c.Wait != 0) << c.Name;
        EXPECT_EQ(Has(items, std::string("Client._ShowInfoMessage=Warning<|>") + c.Wait),
                  *c.Wait != 0)
            << c.Name;
        EXPECT_EQ(State().EngineWait, *c.Wait != 0) << c.Name;
    }
}

// FormAppl 30 is the pair that BuiltInEngineName maps to its fallback name; launching it starts
// nothing and shows the not-installed box instead.
TEST_F(OpenInGUIEngineTest, AProcedureNotInstalledShowsItsBox) {
    State().FormAppl = 30;
    State().FormTyp = 1;
    State().Switch = "-sv";
    Executor().OpenInGUIEngine(*user);
    const auto items = TakeOutput();
    EXPECT_EQ(Started(items), "<none>");
    EXPECT_EQ(Boxes(items),
              std::vector<std::string>{"Error<|>Procedure not installed. Please first install "
                                       "corresponding procedure.<|>0<|>&OK<|>"});
}

// Both forms exist but only form 6 is opened here, so the message naming form 5 must not sign
// while the one naming form 6 signs once.
TEST_F(OpenInGUIEngineTest, TheOpenedFormsReadyToSignMessageSignsInThisSessionOnly) {
    AddForm(5, 'F');
    AddForm(6, 'F');
    Grant({20312, 20324});
    user->Options->ClientIni.Add("SignImmediately=1");
    Show(6);
    Executor().ExecCommand(*user, ExecCode::EditDraft);
    TakeOutput();
    const auto signs = [&] { return LogLines("Signing form "); };
    user->HandleEngineMessage("120", "5"); // another session's form
    EXPECT_EQ(signs(), 0);
    user->HandleEngineMessage("120", "6");
    EXPECT_EQ(signs(), 1);
}

/// The GUI engine of the session starts the fake form-editing application as a client machine
/// would; the fake opens a session of its own on the SOAP listener named in its engine text and
/// sends its messages, which the host hands on to the logged-in session.
class FormEditorSessionTest : public OpenInGUIEngineTest {
protected:
    FormEditorSessionTest() {
        // The listener starts first so its port is known; every form item then points SOAPPort at
        // it, and the fake's engine text names that port.
        server.Start();
        for (auto& item : user->Options->FormItems)
            item->SOAPPort = server.Port();
        user->IsSOAPSession = true;
        // Each incoming client message is copied from its MID, MString and MType inputs into a
        // session message and posted to the user and, when one is open, to the peer.
        host.OnClientMessage = [this](TServerUser& sender) {
            TSessionMessage message;
            message.MessageID = sender.GetInputStr("MID");
            message.Text = sender.GetInputStr("MString");
            message.Type = sender.GetInputStr("MType");
            user->PostSessionMessage(message);
            if (peer)
                peer->PostSessionMessage(message);
        };
        ::setenv("EQIR_FAKE_FORM_RECORD", record.c_str(), 1);
        client->FormProgram = EQIR_FAKE_FORM_APP;
    }
    ~FormEditorSessionTest() override {
        // The listener stops before the peer objects are released, because the message handler
        // posts to peer.
        server.Stop();
        peerClient.reset();
        peer.reset();
        ::unsetenv("EQIR_FAKE_FORM_RECORD");
        ::unsetenv("EQIR_FAKE_FORM_MESSAGES");
    }
    static THttpServerOptions Options() {
        THttpServerOptions o;
        // The listener binds to loopback only.
        o.Address = "127.0.0.1";
        return o;
    }
    /// The messages the fake sends: "<n> <text>" per line.
    static void Messages(const std::string& lines) {
        ::setenv("EQIR_FAKE_FORM_MESSAGES", lines.c_str(), 1);
    }
    std::vector<std::string> Record() const {
        std::vector<std::string> lines;
        // A record file that does not exist reads as an empty list.
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    /// The text with each "||" as CR LF.
    static std::string Lines(std::string text) {
        // The search resumes at the replacement point, and "\r\n" contains no "|", so it is never
        // matched again; for example "1||1" becomes "1", CR LF, "1".
        for (std::size_t at = text.find("||"); at != std::string::npos; at = text.find("||", at))
            text.replace(at, 2, "\r\n");
        return text;
    }
    /// The text as the fake records it: CR and LF as backslash r and backslash n.
    static std::string Recorded(const std::string& text) {
        std::string out;
        // A CR LF pair becomes the four characters backslash, r, backslash, n, matching the fake's
        // one-line-per-entry record.
        for (char c : text)
            out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    }
    bool FakeDone() const {
        const auto lines = Record();
        // The fake writes DONE as its last line, so WaitUntil polls this until the program has
        // finished.
        return !lines.empty() && lines.back() == "DONE";
    }

    /// A second logged-in session on the same database, allowed to sign at once as well, with
    /// its own grid, folder tree and GUI engine.
    void OpenPeerSession() {
        // The peer shares the fake services and the database, acts as the administrator with the
        // same signing right and SignImmediately, and gets its own form list on ExecFolder and its
        // own scripted client.
        peer = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
        peer->IsLoggedIn = true;
        peer->OpenDatabase(databasePath, TestLogin());
        peer->TVROUser::UserID = AdministratorUserId;
        peer->Options->UserManagement = true;
        peer->RightsUserID = peer->TVROUser::UserID;
        peer->Rights.Add(20324);
        peer->Options->ClientIni.Add("SignImmediately=1");
        peer->FormList = std::make_unique<TDBFormList>(*peer, 'A');
        peer->FormList->FolderID = ExecFolder;
        peer->FormList->Reload(false);
        peerClient = std::make_unique<TScriptedClient>(*peer);
    }
    /// The text of the folder's node in the session's tree; "<none>" without one.
    static std::string FolderText(TUser& session, int folder) {
        // FindNode gives null when the tree has no node for the folder.
        Te3_TreeNodeServer* node = session.FolderTree->FindNode(folder);
        return node ? node->Text : "<none>";
    }

    const std::string record = root.File("fake-form-editor.txt");
    std::unique_ptr<TUser> peer;
    std::unique_ptr<TScriptedClient> peerClient;
    // The members are declared in dependency order, each built from the previous one: registry,
    // session list, request processor, then the server; reordering them would build one from a
    // member not yet constructed.
    TFakeUserRegistry users{host};
    TSOAPUserList sessions{&users};
    TSOAPRequestProcessor processor{sessions, nullptr};
    TSOAPHttpServer server{processor, Options()};
};

TEST_F(FormEditorSessionTest, ADraftOpenedForEditingStartsTheApplicationAndItsRefreshIsFull) {
    AddForm(5, 'F');
    Show(5);
    Messages("3 ");
    client->AnswerCallback("FMFrmMain_ExecMain_ExecMassCommand", {});
    client->Send("FMFrmMain_pmiAppEdit_OnClick");
    // Exactly one program start is expected, with a real process id.
    ASSERT_EQ(client->ProgramStarts().size(), 1u);
    const auto& start = client->ProgramStarts()[0];
    EXPECT_GT(start.Pid, 0);
    ASSERT_EQ(start.Args.size(), 3u);
    // The GUI engine reads "||" in an answer as a line break: the application gets its
    // items one per line.
    EXPECT_EQ(start.Args[0], Lines("GUIEngine=Plugin1||ORBBINDADDR=inet:127.0.0.1:" +
                                   std::to_string(server.Port())));
    EXPECT_EQ(start.Args[1], Lines("1||1"));
    EXPECT_EQ(start.Args[2], Lines("folderID=60001||fi=nat||demo=0||mode=-sv||language=en||"
                                   "proceedingslanguage=en||formid=5||"
                                   "referencenumber_b64=cmVmNQ==||templatedescr_b64=||"
                                   "accessrights=si||zipfile=||ifffile=||"
                                   "inifile=/opt/forms/plugin.ini||localize=1||formtype=1||"
                                   "customer-id=||user=10001||fmLastSaved=03/20/2023"));
    ASSERT_TRUE(WaitUntil([&] { return FakeDone(); }));
    // The application was started with exactly the three texts, and its message went out.
    EXPECT_EQ(Record(), (std::vector<std::string>{"ARG1 " + Recorded(start.Args[0]),
                                                  "ARG2 " + Recorded(start.Args[1]),
                                                  "ARG3 " + Recorded(start.Args[2]), "SENT 103",
                                                  "DONE"}));
    // The flag is still off right after the start; it turns on only when the next event takes in
    // the application's message, and that event also hides the info message.
    EXPECT_FALSE(user->GridFullRefresh);
    const auto next = client->Send("FMFrmMain_mniLegalInfo_OnClick");
    EXPECT_TRUE(user->GridFullRefresh);
    EXPECT_NE(std::find(next.begin(), next.end(), TOutputItem{"Client._HideInfoMessage", ""}),
              next.end());
}

TEST_F(FormEditorSessionTest, AnyMessageOfTheApplicationEndsTheWait) {
    // Form 6 is added with a third argument of 2; it opens with mode -su and a wait, and here a
    // message of number 99 is enough to end that wait.
    AddForm(6, 'F', 2);
    Show(6);
    Messages("99 ");
    client->AnswerCallback("FMFrmMain_ExecMain_ExecMassCommand", {});
    client->Send("FMFrmMain_btnForward_OnClick");
    ASSERT_EQ(client->ProgramStarts().size(), 1u);
    EXPECT_NE(client->ProgramStarts()[0].Args[2].find("\r\nmode=-su\r\n"), std::string::npos);
    EXPECT_TRUE(State().EngineWait);
    ASSERT_TRUE(WaitUntil([&] { return FakeDone(); }));
    EXPECT_EQ(Record()[3], "SENT 299");
    const auto next = client->Send("FMFrmMain_mniLegalInfo_OnClick");
    EXPECT_FALSE(State().EngineWait);
    EXPECT_NE(std::find(next.begin(), next.end(), TOutputItem{"Client._HideInfoMessage", ""}),
              next.end());
}

TEST_F(FormEditorSessionTest, AMissingProgramWritesNothingAndTheWaitLastsUntilTheDummyEvent) {
    AddForm(6, 'F', 2);
    Show(6);
    const std::string before = Row(6);
    // Pointing the program path at a file that does not exist makes the start fail, leaving
    // process id 0 while the three arguments are still recorded.
    client->FormProgram = root.File("no-such-form-editor");
    client->AnswerCallback("FMFrmMain_ExecMain_ExecMassCommand", {});
    client->Send("FMFrmMain_btnForward_OnClick");
    ASSERT_EQ(client->ProgramStarts().size(), 1u);
    EXPECT_EQ(client->ProgramStarts()[0].Pid, 0);
    EXPECT_EQ(client->ProgramStarts()[0].Args.size(), 3u);
    EXPECT_TRUE(State().EngineWait);
    // An ordinary event does not end the wait; only the dummy event does, and the form's row stays
    // unchanged throughout.
    client->Send("FMFrmMain_mniLegalInfo_OnClick");
    EXPECT_TRUE(State().EngineWait);
    EXPECT_EQ(Row(6), before);
    const auto dummy = client->Send("FMFrmMain_Dummy");
    EXPECT_FALSE(State().EngineWait);
    EXPECT_NE(std::find(dummy.begin(), dummy.end(), TOutputItem{"Client._HideInfoMessage", ""}),
              dummy.end());
    EXPECT_EQ(Row(6), before);
    // The fake never ran, so no record file exists.
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(FormEditorSessionTest, ItsMessagesSignOnlyInTheOpenerAndChangeEveryFolderTree) {
    AddForm(5, 'F');
    Grant({20312, 20324});
    user->Options->ClientIni.Add("SignImmediately=1");
    OpenPeerSession();
    for (TUser* session : {user.get(), peer.get()})
        session->FolderTree =
            Te3_TreeViewServer::Create<TDBEditFolderTree>(*session, "trvFolders");
    ASSERT_EQ(FolderText(*user, ExecFolder), "Work");
    ASSERT_EQ(FolderText(*peer, ExecFolder), "Work");
    Show(5);
    // Each line reads "<n> <text>": the first names form 5, the second carries ExecFolder and the
    // new name Renamed.
    Messages("20 5\n34 fake-editor||edit||" + std::to_string(ExecFolder) + "||Renamed");
    client->AnswerCallback("FMFrmMain_ExecMain_ExecMassCommand", {});
    client->Send("FMFrmMain_pmiAppEdit_OnClick");
    ASSERT_EQ(client->ProgramStarts().size(), 1u);
    ASSERT_TRUE(WaitUntil([&] { return FakeDone(); }));
    // Six record lines: three arguments, two sent messages and DONE.
    EXPECT_EQ(Record().size(), 6u);
    EXPECT_EQ(Record()[3], "SENT 120");
    EXPECT_EQ(Record()[4], "SENT 134");
    // Nothing signs until a session takes the messages in with its next event.
    EXPECT_EQ(LogLines("Signing form "), 0);

    // Each session takes the messages in with its next event.
    peerClient->Send("FMFrmMain_mniLegalInfo_OnClick");
    EXPECT_EQ(LogLines("Signing form "), 0);
    EXPECT_EQ(LogLines("Message 20 for form 5 ignored: not opened by this session"), 1);
    // The rename reaches the peer's tree at the peer's event, while the opener's tree keeps the
    // old text until its own event.
    EXPECT_EQ(FolderText(*peer, ExecFolder), "Renamed");
    EXPECT_EQ(FolderText(*user, ExecFolder), "Work");

    client->Send("FMFrmMain_mniLegalInfo_OnClick");
    EXPECT_EQ(LogLines("Signing form 5"), 1);
    EXPECT_EQ(LogLines("Message 20 for form 5 ignored"), 1);
    EXPECT_EQ(FolderText(*user, ExecFolder), "Renamed");
}

} // namespace
} // namespace eqir::test
