#include "filing/formapp/engine_launch.h"

#include "../executor/executor_fixture.h"
#include "app/settings/options_item.h"

namespace eqir::test {
namespace {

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
    const Case cases[] = {
        {"", true, "GUIEngine=QZPlugin||ORBBINDADDR=inet:10.0.0.5:61000"},
        {"", false, "GUIEngine=QZPlugin||ORBBINDADDR=inet:10.0.0.5:51000"},
        {"x.exe", true, "CLIENT=x.exe||GUIEngine=QZPlugin||ORBBINDADDR=inet:10.0.0.5:61000"},
        // The combined client names the engine itself and always talks CORBA.
        {"C:\\QZ\\CL_CM.EXE", true,
         "CLIENT=C:\\QZ\\CL_CM.EXE||GUIEngine=QZ12GUIEngine||ORBBINDADDR=inet:10.0.0.5:51000"},
    };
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
        Executor().LoadSelectedForm(*user, ExecCode::EditDraft);
        State().Switch = "-sv";
        State().Customer = customer;
        State().TemplateRef = templateRef;
        Executor().OpenInGUIEngine(*user);
    }
    /// The "Client._StartGUIEngine" item of the items; "<none>" when there is none.
    static std::string Started(const std::vector<std::string>& items) {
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
    EXPECT_EQ(State().EngineFormID, 5);
    EXPECT_FALSE(State().EngineWait);
}

TEST_F(OpenInGUIEngineTest, ValuesThatWouldAddItemsStopTheStart) {
    AddForm(5, 'F');
    const std::string refused =
        "Error<|>The request cannot be passed to the form-editing application.<|>0<|>&OK<|>";
    struct Case {
        const char* Name;
        std::string Customer, Template;
    };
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
    EXPECT_EQ(LogLines("Form-editing application not started"), 3);
}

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
    EXPECT_EQ(parts[2].find("fmLastSaved"), std::string::npos);
    EXPECT_NE(parts[2].find("||language=pt||proceedingslanguage=pt||formid=-1||"),
              std::string::npos);
    EXPECT_NE(parts[2].find("||customer-id=C-17||user=10001||TemplateName=Standard"),
              std::string::npos)
        << parts[2];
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
        EXPECT_EQ(Has(items, "FMFrmMain.Cursor=-11"), *c.Wait != 0) << c.Name;
        EXPECT_EQ(Has(items, std::string("Client._ShowInfoMessage=Warning<|>") + c.Wait),
                  *c.Wait != 0)
            << c.Name;
        EXPECT_EQ(State().EngineWait, *c.Wait != 0) << c.Name;
    }
}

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

} // namespace
} // namespace eqir::test
