/*
 * Tests the new-application dialog in two layers. First come its free helpers (customer-number
 * checks, language codes), its form resource and its handler registry. Then a fixture drives the
 * dialog's handlers against a real test database, with a logged-in administrator, four form types
 * and a work folder. Handlers run in the order the client would call them: OnCreate, OnShow, combo
 * and edit changes, OkClick, CreateClick, OnDestroy. Each handler reads inputs set with SetInput
 * and writes named OUTPUT items, which the tests clear between steps so that Last sees only the
 * newest result.
 */
#include "app/dialogs/form_new.h"

#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/session/lib_consts.h"
#include "app/settings/options_item.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "app/app_session_fixture.h"
#include "controls/resources.h"
#include "data/local_query.h"
#include "data/profile_files.h"
#include "platform/string_list.h"
#include "support/fake_session_services.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

// A number is valid only at exactly six characters, each an ASCII '0'..'9'. Five or seven digits,
// signs, spaces, letters and full-width digits all fail.
TEST(CustomerNumberTest, ExactlySixAsciiDigits) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"012345", true},        {"999999", true},  {"000000", true},  {"12345", false},
        {"1234567", false},      {"12a456", false}, {"+12345", false}, {"-12345", false},
        {" 12345", false},       {"12345 ", false}, {"$0FFFF", false}, {"", false},
        {"１２３４５６", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsValidCustomerNumber(c.text), c.valid) << '"' << c.text << '"';
}

// Stored numbers are ';'-separated, and the result is sorted as text with empty entries dropped. A
// number already present is not added twice, e.g. "333333;;111111" plus "222222" gives
// "111111;222222;333333".
TEST(CustomerNumberTest, AddedOnceAndSorted) {
    struct Case {
        const char* stored;
        const char* number;
        const char* expected;
    };
    const Case cases[] = {
        {"", "012345", "012345"},
        {"222222;111111", "123456", "111111;123456;222222"},
        {"111111;222222", "111111", "111111;222222"},
        {"333333;;111111", "222222", "111111;222222;333333"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AddCustomerNumber(c.stored, c.number), c.expected) << c.stored;
}

// A null item and an item whose Languages is only blanks both fall back to en, de, fr. Otherwise
// the comma list is split in its own order.
TEST(FormLanguageCodesTest, TheFormTypesOwnOrTheThreeDefaults) {
    TOptionsItem item;
    EXPECT_EQ(FormLanguageCodes(nullptr), (std::vector<std::string>{"en", "de", "fr"}));
    item.Languages = "  ";
    EXPECT_EQ(FormLanguageCodes(&item), (std::vector<std::string>{"en", "de", "fr"}));
    item.Languages = "pt,es";
    EXPECT_EQ(FormLanguageCodes(&item), (std::vector<std::string>{"pt", "es"}));
}

// IndexOf must find every control name in the dialog's resource text. Each event name must also be
// found, and the line just before it must contain ".On", so the handler is bound to a property.
TEST(NewDialogTemplateTest, HoldsTheControlsAndBindsTheEvents) {
    const auto resource = FindProgramResource("FMNEW_TFM");
    ASSERT_TRUE(resource.has_value());
    const TStringList lines(*resource);
    for (const char* control :
         {"FMFrmNew", "cmbGroup", "cmbProcedure", "cmbTemplate", "cmbLanguage", "edtReference",
          "lblReference", "edtCustomer", "edtDescription", "pnlDescription", "memDescr", "btnOK",
          "btnCancel", "trvNAFolders"})
        EXPECT_GE(lines.IndexOf(control), 0) << control;
    for (const char* event :
         {"FMFrmNew_OnCreate", "FMFrmNew_OnDestroy", "FMFrmNew_OnShow", "FMFrmNew_OnKeyDown",
          "FMFrmNew_btnOK_OnClick", "FMFrmNew_cmbGroup_OnChange", "FMFrmNew_edtReference_OnChange",
          "FMFrmNew_cmbTemplate_OnChange", "FMFrmNew_cmbLanguage_OnChange",
          "FMFrmNew_cmbProcedure_OnChange"}) {
        const int at = lines.IndexOf(event);
        // At least 1, so that reading the previous line stays inside the list.
        ASSERT_GE(at, 1) << event;
        EXPECT_NE(lines[at - 1].find(".On"), std::string::npos) << event << " is bound";
    }
}

// btnOK1 and btnOK2 are registered here but absent from the resource; the tests below see OkClick
// request the btnOK2 callback from the client.
TEST(NewDialogScreenTest, RegistersItsTwelveEvents) {
    TFormNew screen;
    EXPECT_EQ(screen.Handlers.Count(), 12);
    for (const char* event : {"FMFrmNew_OnCreate", "FMFrmNew_btnOK1_OnClick",
                              "FMFrmNew_btnOK2_OnClick", "FMFrmNew_cmbProcedure_OnChange"})
        EXPECT_TRUE(screen.Handlers.Contains(event)) << event;
}

/// One application or template row: one form with its application.
struct Row {
    // FormID of the Forms row; the PatAppl row gets ApplSeqNo formId + 1000, which links the two.
    int formId;
    std::string refNo;
    // Written both as a one-character AppStatus and as its character code in AppStatusInt.
    char status;
    int folder;
    // Defaults 1 and 1 match the Patent type added by the fixture (localize 1, type 1).
    int formAppl = 1;
    int formTyp = 1;
};

// A logged-in administrator session on a fresh database, plus helpers that set inputs, call one
// handler and read back its output.
class NewDialogTest : public AppSessionTest {
protected:
    NewDialogTest() {
        path = NewDatabase();
        admin = ConnectTestDatabase(path);
        user = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
        // Must run before OpenDatabase, per the existing note.
        user->PrepareParts(); // as after the client's first event: the executor is made
        user->IsLoggedIn = true;
        user->OpenDatabase(path, TestLogin());
        // The administrator id passes the rights check that the creating clicks repeat.
        user->TVROUser::UserID = AdministratorUserId;
        // Draft mode takes its language from here, so it is "pt" in those tests.
        user->Options->Language = "pt";
        // Arguments are localize, type, name, group, build, code. Design is the only one with
        // build 0900; the tests treat it as an older build, left out of templates and refused on a
        // taken reference.
        AddType(1, 1, "Patent", "Office 1", "1020", "PT1");
        AddType(2, 3, "Design", "Office 2", "0900", "DS1");
        AddType(1, 5, "Payment", "Office 1", "1020", "QZMPTL");
        AddType(19, 1, "Trademark", "Office 19", "1010", "TM1");
        user->FormList = std::make_unique<TDBFormList>(*user, 'A');
        // Created on disk because CreateClick deletes receipt files from this folder.
        user->ExecState.WorkFolder = root.File("work");
        std::filesystem::create_directories(user->ExecState.WorkFolder);
    }
    // Releases the session explicitly in the destructor body, before fakes and admin are
    // destroyed.
    ~NewDialogTest() override { user.reset(); }

    // Returns the stored item so a test can change it afterwards, as the language test does with
    // Languages. The description becomes name + " request", e.g. "Trademark request".
    TOptionsItem& AddType(int localize, int type, const std::string& name, const std::string& group,
                          const std::string& build, const std::string& code) {
        auto item = std::make_unique<TOptionsItem>();
        item->Localize = localize;
        item->FormType = type;
        item->TemplateName = name;
        item->TemplateDescription = name + " request";
        item->LocalizeTitle = group;
        item->FormBuild = "1.0." + build;
        item->BuildSuffix = build;
        item->FormCode = code;
        user->Options->FormItems.push_back(std::move(item));
        return *user->Options->FormItems.back();
    }

    // An ASSERT inside a void helper returns only from this helper; the test body keeps running
    // after the failure is recorded.
    void Exec(const std::string& sql, const TSQLParams& params = {}) {
        ASSERT_TRUE(admin->ExecSQL(sql, params)) << sql;
    }
    // Inserts the application first, then the form that points to it through ApplSeqNo.
    void Add(const Row& r) {
        Exec("INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatus, AppStatusInt, FormAppl) VALUES "
             "(:A, :R, :S, :I, :FA)",
             {{"A", Variant(r.formId + 1000)},
              {"R", Variant(r.refNo)},
              {"S", Variant(std::string(1, r.status))},
              {"I", Variant(static_cast<int>(r.status))},
              {"FA", Variant(r.formAppl)}});
        Exec("INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp, LastSaved, "
             "RedValidCount, YellowValidCount, GreenValidCount, FormValid, AttachCount) VALUES "
             "(:F, :A, :U, :D, :T, :L, 0, 0, 0, 0, 0)",
             {{"F", Variant(r.formId)},
              {"A", Variant(r.formId + 1000)},
              {"U", Variant(AdministratorUserId)},
              {"D", Variant(r.folder)},
              {"T", Variant(r.formTyp)},
              {"L", Variant::FromDateTime(TDateTime(45000))}});
    }

    /// Opens the dialog in a mode: the caller's FormTyp, then create and show; output cleared.
    void Open(int mode, bool show = true) {
        // Set before OnCreate, since the mode chooses the switch, the captions and the right that
        // the later clicks check.
        user->DialogMode = mode;
        TFormNew::OnCreate(*user);
        if (show)
            TFormNew::OnShow(*user);
    }
    // With text given, cmbGroup.Text is set too. The group handler filters by that text and not by
    // the index: index 3 with "Office 99" yields no procedures.
    void Choose(const char* input, int index, void (*handler)(TUser&),
                const std::string& text = "") {
        user->SetInput(input, Variant(index));
        if (!text.empty())
            user->SetInput("cmbGroup.Text", Variant(text));
        handler(*user);
    }
    void ChooseProcedure(const std::string& name) {
        // The index into the list that OnShow or GroupChange last built; the assert fails early if
        // the procedure is not offered.
        const int index = user->ExecState.Procedures.IndexOf(name);
        ASSERT_GE(index, 0) << name;
        Choose("cmbProcedure.ItemIndex", index, TFormNew::ProcedureChange);
    }
    void TypeReference(const std::string& reference) {
        // ReferenceChange trims the text, e.g. "  REF-1  " is stored as "REF-1".
        user->SetInput("edtReference.Text", Variant(reference));
        TFormNew::ReferenceChange(*user);
    }
    /// The value of the last OUTPUT item of that name; "<none>" when there is none.
    std::string Last(const std::string& name) const { return LastOutput(*user, name); }
    /// The texts of the last message box of that kind, joined by "|".
    std::string Box(const std::string& kind = "Client._ShowMessage") const {
        std::string text = "<none>";
        for (const auto& e : user->Output)
            if (e.Name == kind) {
                text.clear();
                for (const Variant& v : e.Object.Value.AsArray())
                    text += (text.empty() ? "" : "|") + v.AsString();
            }
        return text;
    }
    void Clear() { user->Output.Clear(); }

    // Records which executor calls were made and lets a test make a conversion fail.
    TFakeSessionServices fakes;
    std::string path;
    // A separate connection, used to insert rows straight into the tables.
    std::unique_ptr<TLocalDataSet> admin;
    std::unique_ptr<TUser> user;
};

// Each list starts with a placeholder entry, so real entries begin at index 1. Names are sorted as
// text.
TEST_F(NewDialogTest, ProceduresFilteredByModeGroupBuildPaymentToolAndPendingImport) {
    struct Case {
        const char* what;
        int mode;
        bool pending;
        const char* group;
        const char* expected;
    };
    const Case cases[] = {
        {"every form type", NewDraftMode, false, "",
         "<none>\r\nDesign\r\nPatent\r\nPayment\r\nTrademark"},
        {"a group", NewDraftMode, false, "Office 1", "<none>\r\nPatent\r\nPayment"},
        {"templates: recent builds, no payment tool", NewTemplateMode, false, "",
         "<none>\r\nPatent\r\nTrademark"},
        {"pending import: convertible targets", ImportPackageMode, true, "",
         "<none>\r\nDesign\r\nTrademark"},
    };
    // PT1 converts to TM1 and DS1, each through its own stylesheet. A pending import offers only
    // those targets, here Design and Trademark.
    user->Options->ConvertTable.Add("PT1=TM1<|>xsl/pt-tm.xsl||DS1<|>xsl/pt-ds.xsl");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset on every case, because the handlers overwrite these values.
        user->ExecState.FormAppl = 1;
        user->ExecState.FormTyp = 1;
        user->ImportFromPending = c.pending;
        Open(c.mode);
        // An empty group string means the case picks no group.
        if (*c.group)
            Choose("cmbGroup.ItemIndex", 1, TFormNew::GroupChange, c.group);
        EXPECT_EQ(Last("cmbProcedure.ItemsString"), c.expected);
        if (c.pending) {
            EXPECT_EQ(user->ExecState.ConvertTargets.Values("TM1"), "xsl/pt-tm.xsl");
            EXPECT_EQ(user->ExecState.Switch, "-iff");
        }
        // OnDestroy frees the folder tree and empties the procedure list, so the next case opens a
        // fresh dialog.
        TFormNew::OnDestroy(*user);
        EXPECT_EQ(user->DialogFolderTree, nullptr);
        EXPECT_EQ(user->ExecState.Procedures.Count(), 0);
        Clear();
    }
}

TEST_F(NewDialogTest, TheOnlyProcedureOfAGroupIsPreselectedAndNoneLeavesOkDisabled) {
    Open(NewDraftMode);
    // Sorted as text, so "Office 19" comes before "Office 2".
    EXPECT_EQ(Last("cmbGroup.ItemsString"), "<none>\r\nOffice 1\r\nOffice 19\r\nOffice 2");
    // Office 19 offers only Trademark. That sole procedure is preselected at index 1 and sets
    // FormAppl 19 and FormTyp 1. The Trademark type enables the customer field and fills the
    // description.
    Choose("cmbGroup.ItemIndex", 2, TFormNew::GroupChange, "Office 19");
    EXPECT_EQ(Last("cmbProcedure.ItemsString"), "<none>\r\nTrademark");
    EXPECT_EQ(Last("cmbProcedure.ItemIndex"), "1");
    EXPECT_EQ(user->ExecState.FormAppl, 19);
    EXPECT_EQ(user->ExecState.FormTyp, 1);
    EXPECT_EQ(Last("edtCustomer.Enabled"), "True");
    EXPECT_EQ(Last("edtDescription.Text"), "Trademark request");
    TypeReference("  REF-1  ");
    EXPECT_EQ(user->ExecState.Reference, "REF-1");
    // OK turns on once a procedure is chosen and the reference is not blank.
    EXPECT_EQ(Last("btnOK.Enabled"), "True");

    Clear();
    // A group with no types empties the list and resets FormTyp to 0. OK and the customer field
    // are then disabled.
    Choose("cmbGroup.ItemIndex", 3, TFormNew::GroupChange, "Office 99");
    EXPECT_EQ(Last("cmbProcedure.ItemsString"), "<none>");
    EXPECT_EQ(user->ExecState.FormTyp, 0);
    EXPECT_EQ(Last("btnOK.Enabled"), "False");
    EXPECT_EQ(Last("edtCustomer.Enabled"), "False");
}

// Open without show checks what OnCreate alone prepares for each mode.
TEST_F(NewDialogTest, PreparingSetsTheRequestByMode) {
    user->FormList->FormAppl = 1;
    user->FormList->FormID = 77;
    user->FormList->FilLang = "de";
    user->ExecState.FormTyp = 1;
    user->ExecState.Reference = "old";
    Open(NewDraftMode, false);
    EXPECT_EQ(user->ExecState.Switch, "-nw");
    // Draft mode clears the caller's FormTyp unless the grid is in template mode, and takes
    // TemplateID from the grid's FormID.
    EXPECT_EQ(user->ExecState.FormTyp, 0) << "the grid is not in template mode";
    EXPECT_EQ(user->ExecState.Language, "pt");
    EXPECT_EQ(user->ExecState.Reference, "");
    EXPECT_EQ(user->ExecState.TemplateID, 77);
    EXPECT_EQ(user->ExecState.FormKey, 101);
    EXPECT_EQ(user->ExecState.RequestViewCode, NewRequestViewCode);
    ASSERT_NE(user->DialogFolderTree, nullptr);
    EXPECT_EQ(user->DialogFolderTree->ControlName, "trvNAFolders");
    TFormNew::OnDestroy(*user);

    Clear();
    // In template mode the switch is "-nt", FormTyp is kept, and the language comes from the
    // grid's FilLang rather than the options. The folder tree becomes a template tree.
    user->FormList->TemplateMode = true;
    user->ExecState.FormTyp = 1;
    Open(NewTemplateMode, false);
    EXPECT_EQ(user->ExecState.Switch, "-nt");
    EXPECT_EQ(user->ExecState.FormTyp, 1);
    EXPECT_EQ(user->ExecState.Language, "de");
    EXPECT_EQ(Last("FMFrmNew.Caption"), "Create a New Template");
    EXPECT_EQ(Last("lblReference.Caption"), "Template Name:");
    EXPECT_EQ(Last("pnlDescription.Visible"), "True");
    EXPECT_NE(dynamic_cast<TTemplFolderTree*>(user->DialogFolderTree.get()), nullptr);
    TFormNew::OnDestroy(*user);

    Clear();
    // An import keeps and shows its reference. It locks the group combo but leaves the procedure
    // combo enabled.
    user->ExecState.Reference = "IMPORTED";
    user->ImportFromPending = true;
    Open(ImportPackageMode, false);
    EXPECT_EQ(user->ExecState.Switch, "-iff");
    EXPECT_EQ(user->ExecState.Reference, "IMPORTED");
    EXPECT_EQ(Last("edtReference.Text"), "IMPORTED");
    EXPECT_EQ(Last("cmbGroup.Enabled"), "False");
    EXPECT_EQ(Last("cmbProcedure.Enabled"), "True");
    TFormNew::OnDestroy(*user);
}

TEST_F(NewDialogTest, KeysClickTheButtons) {
    struct Case {
        int key;
        const char* ok;
        const char* cancel;
    };
    // Enter (13) clicks OK and Escape (27) clicks Cancel; any other key clicks nothing. An empty
    // string means the click item was written with no value.
    const Case cases[] = {{13, "", "<none>"}, {27, "<none>", ""}, {65, "<none>", "<none>"}};
    for (const Case& c : cases) {
        Clear();
        user->SetInput("Key", Variant(c.key));
        TFormNew::OnKeyDown(*user);
        EXPECT_EQ(Last("btnOK._Click"), c.ok) << c.key;
        EXPECT_EQ(Last("btnCancel._Click"), c.cancel) << c.key;
    }
}

// Offered templates are rows with status 'T' of the grid's FormAppl and FormTyp, outside Trash and
// the Forms folder. Rows 11, 12, 14 and 15 drop out, leaving B and C, sorted by reference.
TEST_F(NewDialogTest, TemplatesOfTheTypeLeaveOutTrashAndFormsFolder) {
    Add({10, "B-template", 'T', TemplatesFolderId});
    Add({11, "A-in-trash", 'T', TrashFolderId});
    Add({12, "A-in-forms", 'T', FormsFolderId});
    Add({13, "C-template", 'T', 60010});
    Add({14, "D-sent", 'C', TemplatesFolderId});
    Add({15, "E-design", 'T', TemplatesFolderId, 2, 3});
    user->FormList->TemplateMode = true;
    user->FormList->FormAppl = 1;
    user->FormList->FormID = 13;
    user->ExecState.FormTyp = 1;
    Open(NewDraftMode);
    EXPECT_EQ(Last("cmbTemplate.ItemsString"), "<none>\r\nB-template\r\nC-template");
    // Ids run parallel to the combo items, with -1 for the placeholder.
    EXPECT_EQ(user->ExecState.TemplateIDs.Text(), TStringList("-1\r\n10\r\n13").Text());
    // The grid's form 13 is preselected, at index 2.
    EXPECT_EQ(Last("cmbTemplate.ItemIndex"), "2") << "the grid's form";
    EXPECT_EQ(user->ExecState.TemplateID, 13);
    EXPECT_EQ(Last("cmbTemplate.Enabled"), "True");

    struct Case {
        int index;
        int templateId;
    };
    // Index 0 or below gives -1. Past the end, e.g. 3 or 99, the previous id stays, which is why
    // {2, 13} comes first and sets 13 for those cases.
    const Case cases[] = {{1, 10}, {0, -1}, {-4, -1}, {2, 13}, {3, 13}, {99, 13}};
    for (const Case& c : cases) {
        Choose("cmbTemplate.ItemIndex", c.index, TFormNew::TemplateChange);
        EXPECT_EQ(user->ExecState.TemplateID, c.templateId) << c.index;
    }
}

TEST_F(NewDialogTest, LanguagesFallBackAndUnknownCodesShowInParentheses) {
    // The Patent type lists "de" and the unknown "xx". Design has no list, so it gets the three
    // defaults.
    user->Options->FormItems[0]->Languages = "de,xx";
    struct Case {
        const char* procedure;
        const char* items;
    };
    const Case cases[] = {{"Patent", "German\r\n(xx)"}, {"Design", "English\r\nGerman\r\nFrench"}};
    Open(NewDraftMode);
    for (const Case& c : cases) {
        Clear();
        ChooseProcedure(c.procedure);
        EXPECT_EQ(Last("cmbLanguage.ItemsString"), c.items) << c.procedure;
        // Each procedure change asks the client to call the language handler back.
        EXPECT_EQ(Last("Client._Callback"), "FMFrmNew_cmbLanguage_OnChange");
    }
    ChooseProcedure("Patent");
    struct Pick {
        int index;
        const char* language;
    };
    // With two items, index 2 is past the end and -1 is none; both fall back to "en".
    const Pick picks[] = {{1, "xx"}, {0, "de"}, {2, "en"}, {-1, "en"}};
    for (const Pick& p : picks) {
        Choose("cmbLanguage.ItemIndex", p.index, TFormNew::LanguageChange);
        EXPECT_EQ(user->ExecState.Language, p.language) << p.index;
    }
}

// Trademark demands a valid customer number: a bad one keeps the dialog open, focuses the field
// and shows the message.
TEST_F(NewDialogTest, CustomerNumberIsCheckedForItsFormType) {
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {{"012345", true},  {"12345", false},   {"12a456", false},
                          {"+12345", false}, {"012345 ", false}, {"", false}};
    Open(NewDraftMode);
    ChooseProcedure("Trademark");
    TypeReference("TM-1");
    for (const Case& c : cases) {
        Clear();
        user->SetInput("edtCustomer.Text", Variant(c.text));
        TFormNew::OkClick(*user);
        EXPECT_EQ(Last("Client._Callback"), c.accepted ? "FMFrmNew_btnOK2_OnClick" : "<none>")
            << c.text;
        EXPECT_EQ(Last("edtCustomer._SetFocus"), c.accepted ? "<none>" : "True") << c.text;
        if (!c.accepted) {
            EXPECT_NE(Box().find("Customer Identification No. is invalid, please re-enter"),
                      std::string::npos)
                << c.text;
        }
    }
    // another form type takes no customer number
    ChooseProcedure("Patent");
    TypeReference("PT-1");
    Clear();
    user->SetInput("edtCustomer.Text", Variant("12a"));
    TFormNew::OkClick(*user);
    EXPECT_EQ(Last("Client._Callback"), "FMFrmNew_btnOK2_OnClick");
}

TEST_F(NewDialogTest, ExistingReferenceWarnsForRecentBuildsAndRefusesOlderOnes) {
    // A taken reference for Patent (build 1020) and one for Design (build 0900).
    Add({20, "TAKEN", 'A', DefaultFolderId, 1, 1});
    Add({21, "TAKEN", 'A', DefaultFolderId, 2, 3});
    struct Case {
        const char* procedure;
        const char* reference;
        const char* callback;
        const char* box;
    };
    const Case cases[] = {
        {"Patent", "FREE", "FMFrmNew_btnOK2_OnClick", "<none>"},
        {"Patent", "TAKEN", "<none>",
         "Are you sure to create an application with an already existing user reference ?"},
        {"Design", "TAKEN", "<none>",
         "Please give your application a unique application reference"},
        {"Design", "FREE", "FMFrmNew_btnOK2_OnClick", "<none>"},
    };
    Open(NewDraftMode);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.procedure) + " " + c.reference);
        ChooseProcedure(c.procedure);
        TypeReference(c.reference);
        Clear();
        TFormNew::OkClick(*user);
        EXPECT_EQ(Last("Client._Callback"), c.callback);
        const std::string box = Box("Client._ShowMessage") + Box("Client._ShowMessageCheck");
        if (std::string(c.box) == "<none>") {
            EXPECT_EQ(box, "<none><none>");
        } else {
            EXPECT_NE(box.find(c.box), std::string::npos) << box;
        }
        // The reference field gets focus whenever the reference is taken, whether the result is a
        // warning or a refusal.
        EXPECT_EQ(Last("edtReference._SetFocus"),
                  std::string(c.reference) == "TAKEN" ? "True" : "<none>");
    }
}

TEST_F(NewDialogTest, DontShowAgainIsStoredAndLaterSkipsTheWarning) {
    Add({20, "TAKEN", 'A', DefaultFolderId, 1, 1});
    Open(NewDraftMode);
    ChooseProcedure("Patent");
    TypeReference("TAKEN");

    Clear();
    // ModalResult true is treated as declining: no callback follows, even with the box checked.
    user->SetInput("ModalResult", Variant(true));
    user->SetInput("Checked", Variant(true));
    TFormNew::WarningAnswer(*user);
    EXPECT_EQ(Last("Client._Callback"), "<none>") << "declined";

    Clear();
    // Answering with ModalResult false goes on to the create callback. Because the box is checked,
    // it also stores WarnUserRefExist as "0" in the database.
    user->SetInput("ModalResult", Variant(false));
    user->SetInput("Checked", Variant(true));
    TFormNew::WarningAnswer(*user);
    EXPECT_EQ(Last("Client._Callback"), "FMFrmNew_btnOK2_OnClick");
    // Read through a new connection, so the value must really be stored in the database.
    TDBUserIni stored(ConnectTestDatabase(path).get(), AdministratorUserId);
    EXPECT_EQ(stored.ReadString("Common", "WarnUserRefExist", "<unset>"), "0");

    Clear();
    // With the setting stored, OkClick skips the warning even though the reference is still taken.
    TFormNew::OkClick(*user);
    EXPECT_EQ(Box("Client._ShowMessageCheck"), "<none>");
    EXPECT_EQ(Last("Client._Callback"), "FMFrmNew_btnOK2_OnClick");
}

TEST_F(NewDialogTest, CreateRemembersTheCustomerRemovesReceiptsAndOpensTheForm) {
    user->Options->SetClientValue("CustomerNumbers", "222222;111111");
    for (const char* name : {"receipt.pdf", "xmit-receipt.xml", "keep.txt"})
        std::ofstream(std::filesystem::path(user->ExecState.WorkFolder) / name) << "x";
    Open(NewDraftMode);
    // The stored list is shown in its stored order, and input is limited to six characters.
    EXPECT_EQ(Last("edtCustomer.ItemsString"), "222222\r\n111111");
    EXPECT_EQ(Last("edtCustomer.MaxLength"), "6");
    ChooseProcedure("Trademark");
    TypeReference("TM-9");
    user->SetInput("edtCustomer.Text", Variant("012345"));
    user->SetInput("memDescr.Text", Variant("line one\r\nline two"));
    TFormNew::OkClick(*user);
    Clear();
    // Create runs after OkClick. It merges the customer number into the sorted list, closes the
    // dialog and keeps the description. It removes the two receipt files but leaves keep.txt, then
    // opens the form through exactly one executor call.
    TFormNew::CreateClick(*user);
    EXPECT_EQ(user->Options->GetClientValue("CustomerNumbers"), "012345;111111;222222");
    EXPECT_EQ(Last("FMFrmNew._Close"), "");
    EXPECT_EQ(user->ExecState.Description, "line one\r\nline two");
    const std::filesystem::path work = user->ExecState.WorkFolder;
    EXPECT_FALSE(std::filesystem::exists(work / "receipt.pdf"));
    EXPECT_FALSE(std::filesystem::exists(work / "xmit-receipt.xml"));
    EXPECT_TRUE(std::filesystem::exists(work / "keep.txt"));
    EXPECT_EQ(fakes.ExecCalls, (TCallLog{"OpenInGUIEngine"}));
}

TEST_F(NewDialogTest, CreateStartsNothingForABlankReferenceOrAFailedConversion) {
    Open(NewDraftMode);
    ChooseProcedure("Patent");
    // A blank or all-space reference disables OK, and both clicks then write no output and start
    // no executor call.
    for (const char* blank : {"", "   "}) {
        TypeReference(blank);
        EXPECT_EQ(Last("btnOK.Enabled"), "False");
        Clear();
        TFormNew::OkClick(*user);
        TFormNew::CreateClick(*user);
        EXPECT_TRUE(user->Output.Empty()) << '"' << blank << '"';
    }
    EXPECT_TRUE(fakes.ExecCalls.empty());

    TypeReference("PT-2");
    // Set after Open, so CreateClick reads the flag at click time. A failed conversion shows the
    // error, keeps the dialog open and calls only the converter.
    user->ImportFromPending = true;
    fakes.LastExecMain->ConvertResult = false;
    Clear();
    TFormNew::CreateClick(*user);
    EXPECT_NE(Box().find("Error during xslt transformation."), std::string::npos);
    EXPECT_EQ(Last("FMFrmNew._Close"), "<none>");
    EXPECT_EQ(fakes.ExecCalls, (TCallLog{"ConvertImportedForm"}));
}

TEST_F(NewDialogTest, TheCreatingClicksReCheckTheRightOfTheCommandThatOpenedTheDialog) {
    Open(NewDraftMode);
    ChooseProcedure("Patent");
    TypeReference("PT-7");
    struct Case {
        const char* name;
        int mode;
        bool holdsRights;
        bool creates;
    };
    // Mode 0 fails even for the administrator. With user management on, a non-administrator id
    // lacks the right for draft and import alike.
    const Case cases[] = {
        {"opened by the new-draft command", NewDraftMode, true, true},
        {"opened by no command", 0, true, false},
        {"new draft without its right", NewDraftMode, false, false},
        {"package import without its right", ImportPackageMode, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user->DialogMode = c.mode;
        // Turns user management on only for the cases that lack the right.
        user->Options->UserManagement = !c.holdsRights;
        user->TVROUser::UserID = c.holdsRights ? AdministratorUserId : 20001;
        Clear();
        TFormNew::OkClick(*user);
        EXPECT_EQ(Last("Client._Callback"), c.creates ? "FMFrmNew_btnOK2_OnClick" : "<none>");
        const bool box =
            Box().find("You do not have appropriate rights to perform this operation") !=
            std::string::npos;
        // Every refused case shows the rights message, and only the creating case shows none.
        EXPECT_EQ(box, !c.creates);
        Clear();
        TFormNew::CreateClick(*user);
        EXPECT_EQ(Last("FMFrmNew._Close"), c.creates ? "" : "<none>");
    }
    // Only the first case opens a form, so one call is logged over all four cases.
    EXPECT_EQ(fakes.ExecCalls, (TCallLog{"OpenInGUIEngine"}));
}

} // namespace
} // namespace eqir::test
