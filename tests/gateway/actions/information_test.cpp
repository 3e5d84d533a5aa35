/*
 * Tests the gateway's information action against a seeded database. The constructor adds two
 * people, three procedures and two folder trees that each hold a "Sub". It also adds seven forms
 * in different states and folders, stored form data with validations and notes, transmission logs,
 * and an answer stored by form 107. The tests ask by application id or by folder, procedure and
 * state filters, then read the listed ids with Ids, the attributes and messages of each
 * application, and the zip of transmission logs. Two tests follow the notice of a further filing
 * in SENDRECORD, which is told once to the PMS and once to people through TellFurtherFiling.
 * Others cover rights per state, the folder nesting limit and folder management.
 */
#include "data/db_files.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "formobjects/object_factory.h"
#include "foundation/mini_zip.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "platform/string_list.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

// Validation r1 has value TRUE and shows in the answer under its page's content as gui_tab. g1 has
// value false and does not. The note's date, stored as yyyymmdd, comes back as day.month.year with
// a zero time.
const std::string FormData =
    "<form name=\"f\"><pages name=\"pages\"><page name=\"General\" content=\"General information\"/></pages>"
    "<validations name=\"validations\">"
    "<validation name=\"r1\" pagename=\"General\" level=\"vlRed\" message=\"Applicant missing\" "
    "validationid=\"R-1\" gui-validation=\"true\" value=\"TRUE\"/>"
    "<validation name=\"g1\" pagename=\"General\" level=\"vlGreen\" message=\"not fired\" "
    "validationid=\"G-1\" value=\"false\"/></validations>"
    "<notes name=\"notes\"><note name=\"n1\" subject=\"Call\" author=\"Anna\" notetext=\"Ring back\" "
    "notedate=\"20240102\"/></notes></form>";

class InformationTest : public test::GatewayFixture {
protected:
    InformationTest() {
        RegisterFormClasses();
        test::SetManagement(*db, false);
        test::InsertGatewayPerson(*db, {.Uid = 70001, .Name = "anna", .Password = "secret", .Rights = test::ViewAllRights});
        // The filter tests show that 20314 alone lets this person list drafts under Client A but
        // not every state there.
        test::InsertGatewayPerson(*db, {.Uid = 70002, .Name = "viewer", .Password = "pw", .Rights = {20314}});
        test::InsertProcedure(*db, 1, 1, 1, "EP1001");
        test::InsertProcedure(*db, 2, 1, 2, "PCT");
        test::InsertProcedure(*db, 3, 3, 1, "K3");
        // Client A and Other each hold a sub-folder named Sub, so a folder path must be resolved
        // from its root and not by the last name alone.
        test::InsertTestFolder(*db, 60001, 0, "Client A");
        test::InsertTestFolder(*db, 60002, 60001, "Sub");
        test::InsertTestFolder(*db, 60003, 0, "Other");
        test::InsertTestFolder(*db, 60004, 60003, "Sub");
        // Going by the answers, status F reads as draft, C as sent and S as ready_to_sign. 104
        // (status V) and 105 (folder 50001) appear in none of the filtered listings.
        test::InsertTestForm(*db, {.FormID = 101, .RefNo = "D1", .Status = 'F', .Folder = 60001});
        test::InsertTestForm(*db, {.FormID = 102, .RefNo = "C1", .Status = 'C', .Folder = 60002});
        test::InsertTestForm(*db, {.FormID = 103, .RefNo = "R1", .Status = 'R', .Folder = 60003});
        test::InsertTestForm(*db, {.FormID = 104, .RefNo = "V1", .Status = 'V', .Folder = 60001});
        test::InsertTestForm(*db, {.FormID = 105, .RefNo = "T1", .Status = 'F', .Folder = 50001});
        // Form 106 gets no stored form data. Asking for it alone gives a failure that still names
        // the application.
        test::InsertTestForm(*db, {.FormID = 106, .RefNo = "S1", .Status = 'S', .Folder = 60004, .FormTyp = 2});
        test::InsertTestForm(*db, {.FormID = 107, .RefNo = "K1", .Status = 'S', .Folder = 60001, .FormAppl = 3});
        // A set retry count makes 103 answer with retries_sending="1" and attach its log.
        EXPECT_TRUE(db->ExecSQL("UPDATE FORMS SET RETRY = 1 WHERE FORMID = 103"));
        Store(101, "form.xml", FormData, 1003);
        Store(102, "send-1.tmp", "first try", 1007);
        Store(102, "send-2.tmp", "second try", 1007);
        // Stored under a different kind, this file is left out of 102's log zip although it
        // belongs to the same form.
        Store(102, "package.zip", "not a log", 1001);
        Store(103, "send-1.tmp", "retry log", 1007);
        // The stored answer says state="draft", but the answer for 107 comes out as ready_to_sign.
        Store(107, "PMSResponse.pms",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<QIR_2_PMS_response mode=\"demo\" language=\"en\" "
              "result=\"success\"><application application_ID=\"107\" procedure=\"K3\" user_reference=\"K1\" "
              "state=\"draft\"/></QIR_2_PMS_response>",
              1005);
        root.Write("config/forms/ep.ini", "[General]\nActivated=1\nFormCode=EP1001\nLocalize=1\nFormType=1\n");
        WriteConfiguration("[eQIR Applications]\nEP=" + root.File("config/forms/ep.ini") + "\n");
    }

    // Writes the bytes to stored/<name> and stores that file for the form under the given kind
    // inside a transaction that it commits.
    void Store(int formId, const std::string& name, const std::string& bytes, int kind) {
        db->StartTransaction();
        EXPECT_TRUE(DBStoreFile(*db, root.Write("stored/" + name, bytes), formId, kind)) << name;
        db->Commit();
    }

    // Wraps the inner elements in an information request. The person is anna unless another is
    // given.
    test::TPMSReply Ask(const std::string& inner, const std::string& user = "anna", const std::string& pw = "secret") {
        return PostSoap("information", Meta(user, pw, "<information>" + inner + "</information>"));
    }
    static std::string Id(int id) { return "<application_id>" + std::to_string(id) + "</application_id>"; }

    // The application ids an answer lists, in order.
    static std::vector<std::string> Ids(const test::TPMSReply& reply) {
        std::vector<std::string> ids;
        for (std::size_t at = reply.Response.find("application_ID=\""); at != std::string::npos;
             at = reply.Response.find("application_ID=\"", at + 1)) {
            const auto start = at + 16;
            ids.push_back(reply.Response.substr(start, reply.Response.find('"', start) - start));
        }
        return ids;
    }

};

TEST_F(InformationTest, OneApplicationWithItsValidationsAndNotes) {
    const auto reply = Ask(Id(101));
    EXPECT_EQ(reply.Method, "informationResponse");
    EXPECT_NE(reply.Response.find("result=\"success\""), std::string::npos) << reply.Response;
    EXPECT_EQ(Ids(reply), std::vector<std::string>{"101"});
    for (const char* part : {"state=\"draft\"", "folder=\"Client A\"", "procedure=\"EP1001\"", "user_reference=\"D1\"",
                             "validation_ID=\"R-1\" gui_tab=\"General information\">Applicant missing<",
                             "<internal_note author=\"Anna\" date=\"02.01.2024 00:00:00\" subject=\"Call\">Ring back<"})
        EXPECT_NE(reply.Response.find(part), std::string::npos) << part << "\n" << reply.Response;
    // g1 carries the value false, so its validation id never appears.
    EXPECT_EQ(reply.Response.find("G-1"), std::string::npos); // not fired
    EXPECT_FALSE(reply.HasAttachment);
    // Without stored form data the answer still names the application, as a failure.
    const auto bare = Ask(Id(106));
    EXPECT_NE(bare.Response.find("result=\"failure\""), std::string::npos);
    EXPECT_EQ(Ids(bare), std::vector<std::string>{"106"});
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(InformationTest, TransmissionLogsComeAsAZipOnBothPaths) {
    const auto sent = Ask(Id(102));
    ASSERT_TRUE(sent.HasAttachment) << sent.Response;
    // Over plain SOAP the zip travels as a multipart/related part.
    EXPECT_NE(sent.ContentType.find("multipart/related"), std::string::npos);
    EXPECT_EQ(ZipEntryNames(sent.Attachment), (std::vector<std::string>{"send-1.tmp", "send-2.tmp"}));
    // Ready to send after a failed try: its log too.
    const auto retried = Ask(Id(103));
    ASSERT_TRUE(retried.HasAttachment);
    EXPECT_EQ(ZipEntryNames(retried.Attachment), std::vector<std::string>{"send-1.tmp"});
    EXPECT_NE(retried.Response.find("retries_sending=\"1\""), std::string::npos);

    const auto mtomSent = PostMtom("information", Meta("anna", "secret", "<information>" + Id(102) + "</information>"));
    ASSERT_EQ(mtomSent.Status, 200);
    ASSERT_TRUE(mtomSent.HasAttachment) << mtomSent.Response;
    EXPECT_EQ(ZipEntryNames(mtomSent.Attachment), (std::vector<std::string>{"send-1.tmp", "send-2.tmp"}));
    EXPECT_EQ(Ids(mtomSent), std::vector<std::string>{"102"});
    // A draft: nothing over SOAP, an empty attachment over MTOM.
    EXPECT_FALSE(Ask(Id(101)).HasAttachment);
    const auto mtomDraft = PostMtom("information", Meta("anna", "secret", "<information>" + Id(101) + "</information>"));
    EXPECT_TRUE(mtomDraft.HasAttachment);
    EXPECT_EQ(mtomDraft.Attachment, "");
    EXPECT_EQ(Ids(mtomDraft), std::vector<std::string>{"101"});
    // A request that failed before its action was read answers without attachment on MTOM too.
    const auto broken = PostMtom("information", "<x");
    EXPECT_EQ(ErrorId(broken), "63");
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(InformationTest, FormApplicationsOfKindThreeKeepTheirOwnAnswer) {
    const auto reply = Ask(Id(107));
    EXPECT_NE(reply.Response.find("procedure=\"K3\""), std::string::npos) << reply.Response;
    EXPECT_NE(reply.Response.find("state=\"ready_to_sign\""), std::string::npos) << reply.Response;
    EXPECT_EQ(reply.Response.find("state=\"draft\""), std::string::npos);
}

// A receipt stored beside another filing's: the PMS that looks the application up next is told
// once, in a return value of its answer, that the office holds two filings and where each
// receipt is;
// the look-up after it is not. So for an answer made from the form's data and for one a form
// application of kind three stored itself.
TEST_F(InformationTest, TheNextLookUpIsToldOnceThatTheOfficeHoldsTwoFilings) {
    const std::string further =
        "The office holds two filings of this application: the receipt of the earlier filing is "
        "stored with it as P.rpt; the receipt of this one is stored beside it as filing2-P.rpt.";
    for (const int formId : {102, 107}) {
        SCOPED_TRACE(formId);
        // Adds a further-filing notice for the form and commits it before the look-up.
        ASSERT_TRUE(db->ExecSQL("INSERT INTO SENDRECORD (FORMID, STATE, FURTHER) VALUES (:F, "
                                "'filed', :T)",
                                {{"F", Variant(formId)}, {"T", Variant(further)}}));
        db->Commit();
        const auto told = Ask(Id(formId));
        // The notice comes as a return value with error id -1, alongside the application.
        const std::size_t at = told.Response.find("<return_value error_ID=\"-1\">" + further +
                                                  "</return_value>");
        EXPECT_NE(at, std::string::npos) << told.Response;
        EXPECT_EQ(Ids(told), std::vector<std::string>{std::to_string(formId)});
        // The next look-up still lists the application, but without the notice.
        const auto after = Ask(Id(formId));
        EXPECT_EQ(after.Response.find("The office holds two filings"), std::string::npos)
            << after.Response;
        EXPECT_EQ(Ids(after), std::vector<std::string>{std::to_string(formId)});
    }
}

// The PMS and the people are told apart, each once, whichever looks first: the PMS's look-up
// takes no person's notice, a person's opening takes none of the PMS. A further filing recorded
// anew (its text written, the people's mark cleared, as the store does) is told to both again.
TEST_F(InformationTest, ThePMSAndAPersonAreEachToldOnceOfTwoFilings) {
    const std::string further =
        "The office holds two filings of this application: the receipt of the earlier filing is "
        "stored with it as P.rpt; the receipt of this one is stored beside it as filing2-P.rpt.";
    const std::string third =
        "The office holds three filings of this application: the receipt of this one is stored "
        "beside them as filing3-P.rpt.";
    const auto pmsTold = [&](const std::string& text) {
        return Ask(Id(102)).Response.find("<return_value error_ID=\"-1\">" + text +
                                          "</return_value>") != std::string::npos;
    };
    // Runs once with a person reading the notice first and once with the PMS reading it first. The
    // notice's state is reset at the start of each run.
    for (const bool personFirst : {true, false}) {
        SCOPED_TRACE(personFirst ? "a person first" : "the PMS first");
        ASSERT_TRUE(db->ExecSQL("DELETE FROM SENDRECORD"));
        ASSERT_TRUE(db->ExecSQL("INSERT INTO SENDRECORD (FORMID, STATE, FURTHER) VALUES (102, "
                                "'filed', :T)",
                                {{"T", Variant(further)}}));
        db->Commit();
        if (personFirst) {
            // A person gets the text once and an empty string after that.
            EXPECT_EQ(TellFurtherFiling(*db, 102), further);
            EXPECT_EQ(TellFurtherFiling(*db, 102), "");
        }
        EXPECT_TRUE(pmsTold(further));
        EXPECT_FALSE(pmsTold(further)) << "the PMS is told once";
        if (!personFirst) {
            // When the PMS was told first, a person is still told.
            EXPECT_EQ(TellFurtherFiling(*db, 102), further) << "the PMS took no person's notice";
        }
        EXPECT_EQ(TellFurtherFiling(*db, 102), "");

        // New text with FURTHERTOLD cleared re-arms the notice, so the PMS and a person are each
        // told once more.
        ASSERT_TRUE(db->ExecSQL("UPDATE SENDRECORD SET FURTHER = :T, FURTHERTOLD = NULL WHERE "
                                "FORMID = 102",
                                {{"T", Variant(third)}}));
        db->Commit();
        EXPECT_TRUE(pmsTold(third));
        EXPECT_EQ(TellFurtherFiling(*db, 102), third);
        EXPECT_FALSE(pmsTold(third));
        EXPECT_EQ(TellFurtherFiling(*db, 102), "");
    }
}

TEST_F(InformationTest, FiltersByFolderProcedureAndState) {
    struct Case {
        const char* Name;
        std::string Filter;
        std::vector<std::string> Ids;
    };
    // The folder filter takes sub-folders, so 102 in Client A\Sub is listed. A path matches in any
    // case and with a backslash between levels, and Other\Sub picks 106 rather than 102. A state
    // filter crosses folders.
    const Case cases[] = {
        {"folder and everything below, not drafts of validation nor the trash", "<folder>Client A</folder>",
         {"101", "102", "107"}},
        {"a sub-folder in any case", "<folder>client a\\SUB</folder>", {"102"}},
        {"a namesake sub-folder elsewhere", "<folder>Other\\Sub</folder>", {"106"}},
        {"state", "<application_state><ready_to_sign/></application_state>", {"106", "107"}},
        {"procedure", "<procedure>EP1001</procedure>", {"101", "102", "103"}},
        {"procedure and state", "<procedure>EP1001</procedure><application_state><sent/></application_state>", {"102"}},
        {"folder without matches", "<folder>Other</folder><application_state><sent/></application_state>", {}},
    };
    for (const Case& c : cases) {
        const auto reply = Ask(c.Filter);
        EXPECT_NE(reply.Response.find("result=\"success\""), std::string::npos) << c.Name << "\n" << reply.Response;
        auto ids = Ids(reply);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, c.Ids) << c.Name;
    }
    const auto one = Ask("<procedure>EP1001</procedure><application_state><sent/></application_state>");
    // With no stored form data the application element is written empty.
    EXPECT_NE(one.Response.find("<application application_ID=\"102\" procedure=\"EP1001\" user_reference=\"C1\" "
                                "state=\"sent\"></application>"),
              std::string::npos)
        << one.Response;
    // Rights cover every state the filter selects.
    EXPECT_EQ(ErrorId(Ask("<folder>Client A</folder>", "viewer", "pw")), "9");
    EXPECT_EQ(Ids(Ask("<folder>Client A</folder><application_state><draft/></application_state>", "viewer", "pw")),
              std::vector<std::string>{"101"});
}

TEST_F(InformationTest, FolderTreesDeeperThanTheLimitAreRefused) {
    int parent = 0;
    // Builds a chain of 256 folders, 61001 to 61256, with Deep at the top and each folder the
    // parent of the next.
    for (int level = 1; level <= 256; ++level) {
        test::InsertTestFolder(*db, 61000 + level, parent, level == 1 ? "Deep" : "L" + std::to_string(level));
        parent = 61000 + level;
    }
    const auto deep = Ask("<folder>Deep</folder>");
    EXPECT_EQ(ErrorId(deep), "8");
    EXPECT_NE(deep.Response.find("Max sub-folder nesting exceeded 255"), std::string::npos);
    // Deleting the row with UID 61256 removes the deepest folder, leaving 255 levels. An answer
    // with no error id counts as success.
    ASSERT_TRUE(db->ExecSQL("DELETE FROM EUSERS WHERE UID = 61256"));
    EXPECT_EQ(ErrorId(Ask("<folder>Deep</folder>")), ""); // 255 levels are fine
}

TEST_F(InformationTest, FolderManagementHidesOtherPeoplesFolders) {
    test::SetManagement(*db, true);
    // Only Client A is linked to anna, and the listing test shows the link does not reach its
    // sub-folder.
    test::LinkFolderToPerson(*db, 60001, 70001);
    EXPECT_EQ(Ids(Ask(Id(101))), std::vector<std::string>{"101"});
    // A form in an unlinked folder answers as though it did not exist (17). Naming that folder as
    // a filter gives 11.
    EXPECT_EQ(ErrorId(Ask(Id(103))), "17");
    EXPECT_EQ(ErrorId(Ask("<folder>Other</folder>")), "11");
    auto ids = Ids(Ask("<procedure>EP1001</procedure>"));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"101"})); // 102 lies in an unlinked sub-folder, 103 in Other
}

} // namespace
} // namespace eqir
