/*
 * Tests importing intake packages into the draft, ready-to-sign and ready-to-send states, and what
 * each request leaves behind. ImportTest builds on IntakeFixture: it packages entries, validates
 * them to create drafts, backdates those drafts through LASTSAVED, and imports. It then reads the
 * reply's error id and text, the database rows and the stored files. The fake form application
 * `actor` runs a script set per test and records its drafts, runs and items. A refused import must
 * leave RowCounts as before, apart from a validated draft the attempt consumed, and most tests end
 * with nothing left in the temp folder.
 */
#include "data/local_query.h"
#include "gateway/intake/intake_fixture.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

namespace eqir {
namespace {

using test::TPackageEntries;

class ImportTest : public test::IntakeFixture {
protected:
    // A user of type 6 named Clients, with id 60001, which the folder case imports into by name.
    ImportTest() {
        EXPECT_TRUE(db->ExecSQL("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT, UDISABLED) "
                                "VALUES (60001, 'Clients', 6, 0, '0')"));
    }

    /// A package whose one signatory signed with a text signature.
    std::string SignedPackage(const std::string& name) {
        // This signature text comes back in internal.xml after a ready-to-send import.
        return Package(GoodEntries(test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/"))), name);
    }

    /// Validates the package and dates its draft `daysBack` days before the clock's today.
    void ValidatedDaysAgo(const std::string& package, int daysBack) {
        // Validation must succeed and leave exactly one draft for the package, so that the
        // backdating hits the right row.
        ASSERT_EQ(ErrorId(Validate(package)), "");
        const auto drafts = DraftsOf(package);
        ASSERT_EQ(drafts.size(), 1u);
        ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET LASTSAVED = :L WHERE FORMID = :F",
                                {{"L", Variant::FromDateTime(DaysAgo(daysBack))}, {"F", Variant(drafts[0])}}));
    }

    /// The application the answer names: its form id from "application_ID".
    static int AnsweredId(const test::TPMSReply& reply) {
        // 16 is the length of application_ID=", so the value starts right after the quote; the
        // result is -1 when the attribute is missing or not a number.
        const auto at = reply.Response.find("application_ID=\"");
        if (at == std::string::npos)
            return -1;
        const auto end = reply.Response.find('"', at + 16);
        return StrToIntDef(reply.Response.substr(at + 16, end - at - 16), -1);
    }
};

TEST_F(ImportTest, ImportsByStateAndRefusalsLeaveNoRows) {
    actor.SetScript({});
    struct Case {
        const char* Name;
        bool Signed;
        std::optional<int> ValidatedDaysAgo; // none: never validated
        std::string State;
        std::string Folder;
        std::string Code;  // "" for an import
        std::string Text;  // the refusal's text, or the state answered
        std::string Status;
        int FolderId;
    };
    // A validation stays fresh for two days: one and two days back import, while three days back
    // answers 16. Signatures must be absent for draft and ready_to_sign (56) and present for
    // ready_to_send (55). A missing or unknown state answers 48 with an empty status name, and an
    // unknown folder answers 11. State names match regardless of case, and with no folder the
    // draft goes to 50003.
    const Case cases[] = {
        {"a draft never validated", false, std::nullopt, "draft", "", "", "draft", "F", 50003},
        {"a draft into a folder", false, std::nullopt, "DRAFT", "Clients", "", "draft", "F", 60001},
        {"ready to sign validated yesterday", false, 1, "ready_to_sign", "", "", "ready_to_sign", "S", 50003},
        {"ready to sign on the term's last day", false, 2, "ready_to_sign", "", "", "ready_to_sign", "S", 50003},
        {"ready to sign validated three days ago", false, 3, "ready_to_sign", "", "16",
         "The information of the application validation is out of date. You must revalidate the application!", "", 0},
        {"ready to sign never validated", false, std::nullopt, "ready_to_sign", "", "14",
         "The application must first be validated", "", 0},
        {"ready to send never validated", true, std::nullopt, "ready_to_send", "", "14",
         "The application must first be validated", "", 0},
        {"signed into a draft", true, std::nullopt, "draft", "", "56",
         "No signatures can be present in the package when importing into the 'Drafts' or the 'Ready to Sign' "
         "state.", "", 0},
        {"signed into ready to sign", true, 0, "ready_to_sign", "", "56",
         "No signatures can be present in the package when importing into the 'Drafts' or the 'Ready to Sign' "
         "state.", "", 0},
        {"unsigned into ready to send", false, 0, "ready_to_send", "", "55",
         "At least one alphabetical or facsimile signature must be present in the package in order to import "
         "into the 'Ready to Send' state.", "", 0},
        {"no import state", false, std::nullopt, "", "", "48", "Application can not be imported with status . ", "", 0},
        {"a state of no name", false, std::nullopt, "filed", "", "48", "Application can not be imported with status . ", "", 0},
        {"an unknown folder", false, std::nullopt, "draft", "Nowhere", "11", "Folder Nowhere does not exist", "", 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        // Each case gets its own package name, so drafts of earlier cases do not count.
        const std::string name = "case" + std::to_string(index++);
        const std::string package = c.Signed ? SignedPackage(name) : Package(GoodEntries(), name);
        if (c.ValidatedDaysAgo)
            ValidatedDaysAgo(package, *c.ValidatedDaysAgo);
        // Counts taken just before the import, for comparison afterwards.
        const std::vector<int> before = RowCounts();
        const int runs = actor.Runs("-vd");
        const auto reply = Import(package, c.State, c.Folder);
        EXPECT_EQ(ErrorId(reply), c.Code) << c.Name << "\n" << reply.Response;
        // Whatever the outcome, no draft of the package remains.
        EXPECT_TRUE(DraftsOf(package).empty()) << c.Name << ": the validated draft is used up or gone";
        if (!c.Code.empty()) {
            EXPECT_EQ(ReturnText(reply), c.Text) << c.Name;
            // The old draft (when there was one) went; nothing new stayed.
            std::vector<int> expected = before;
            // A validated draft is removed even on refusal, taking one row from each of the first
            // two counts; the other two stay.
            if (c.ValidatedDaysAgo)
                expected = {before[0] - 1, before[1] - 1, before[2], before[3]};
            EXPECT_EQ(RowCounts(), expected) << c.Name;
            continue;
        }
        // A successful import runs the actor's -vd once more.
        EXPECT_EQ(actor.Runs("-vd"), runs + 1) << c.Name;
        EXPECT_NE(reply.Response.find("result=\"success\""), std::string::npos) << c.Name << reply.Response;
        EXPECT_NE(reply.Response.find("state=\"" + c.Text + "\""), std::string::npos) << c.Name << reply.Response;
        const int id = AnsweredId(reply);
        // The answered id is the draft the actor stored last.
        ASSERT_EQ(id, actor.Drafts().back()) << c.Name << reply.Response;
        EXPECT_EQ(Status(id), c.Status) << c.Name;
        EXPECT_EQ(Column("SELECT FOLDERID FROM FORMS WHERE FORMID = :F", id), std::to_string(c.FolderId)) << c.Name;
        // The actor's form_status item is F for a draft and empty otherwise.
        EXPECT_EQ(actor.Items().at("form_status"), c.Status == "F" ? "F" : "") << c.Name;
        // The package digest stays: the sign action takes the application.
        EXPECT_EQ(Column("SELECT CRYPTOHEX FROM FORMS WHERE FORMID = :F", id).size(), 40u) << c.Name;
    }
    EXPECT_EQ(LeftInTemp(), 0u);
}

// Of two validated drafts of one package the one saved last counts, whichever was stored first.
TEST_F(ImportTest, TheDraftSavedLastDecidesWhetherTheValidationIsFresh) {
    actor.SetScript({});
    struct Case {
        const char* Name;
        int FirstDaysAgo, SecondDaysAgo;
        std::string Code;
    };
    // drafts[0], the lower id, was stored first. The draft with fewer days back was saved last and
    // decides: 1 against 3 passes either way, while 4 against 3 reads as three days and is stale.
    const Case cases[] = {
        {"the first stored is fresh, the second stale", 1, 3, ""},
        {"the first stored is stale, the second fresh", 3, 1, ""},
        {"both stale", 4, 3, "16"},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string package = Package(GoodEntries(), "two" + std::to_string(index++));
        ASSERT_EQ(ErrorId(Validate(package)), "");
        ASSERT_EQ(ErrorId(Validate(package)), "");
        std::vector<int> drafts = DraftsOf(package);
        ASSERT_EQ(drafts.size(), 2u) << c.Name;
        std::sort(drafts.begin(), drafts.end());
        for (const auto& [draft, days] : {std::pair{drafts[0], c.FirstDaysAgo}, std::pair{drafts[1], c.SecondDaysAgo}})
            ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET LASTSAVED = :L WHERE FORMID = :F",
                                    {{"L", Variant::FromDateTime(DaysAgo(days))}, {"F", Variant(draft)}}));
        const auto reply = Import(package, "ready_to_sign");
        EXPECT_EQ(ErrorId(reply), c.Code) << c.Name << "\n" << reply.Response;
        // The draft that counted went (a stale other one goes with the import's own validation).
        const std::vector<int> left = DraftsOf(package);
        // The more recently saved draft, the one with the smaller days-back.
        const int counted = c.FirstDaysAgo < c.SecondDaysAgo ? drafts[0] : drafts[1];
        EXPECT_TRUE(std::find(left.begin(), left.end(), counted) == left.end()) << c.Name;
    }
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(ImportTest, ASignedPackageIntoReadyToSendIsSignedForTransmission) {
    const std::string package = SignedPackage("signed");
    ValidatedDaysAgo(package, 0);
    const auto reply = Import(package, "ready_to_send");
    ASSERT_EQ(ErrorId(reply), "") << reply.Response;
    EXPECT_NE(reply.Response.find("state=\"ready_to_send\""), std::string::npos) << reply.Response;
    const int id = AnsweredId(reply);
    ASSERT_GT(id, 0) << reply.Response;
    // Signed for transmission: status R and no package digest left.
    EXPECT_EQ(Status(id), "R");
    EXPECT_EQ(Column("SELECT CRYPTOHEX FROM FORMS WHERE FORMID = :F", id), "<null>");
    std::string sg1, zg1;
    for (const std::string& file : Stored(id)) {
        if (EndsText(".sg1", file))
            sg1 = file.substr(5);
        if (EndsText(".zg1", file))
            zg1 = file.substr(5);
    }
    ASSERT_FALSE(sg1.empty());
    ASSERT_FALSE(zg1.empty());
    // The .zg1 content carries the application files but neither internal.xml nor the input
    // signatures.
    const std::string transmission = VerifiedContent(StoredBytes(id, zg1), "import-zg1");
    const std::vector<std::string> entries = ZipEntryNames(transmission);
    for (const char* name : {"a.pdf", "data.xml", "package-data.xml", "pkgheader.xml"})
        EXPECT_NE(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
    for (const char* name : {"internal.xml", "PMSInputSignatures.xml"})
        EXPECT_EQ(std::find(entries.begin(), entries.end(), name), entries.end()) << name;
    // The .sg1 content holds only the package header.
    EXPECT_EQ(ZipEntryNames(VerifiedContent(StoredBytes(id, sg1), "import-sg1")),
              std::vector<std::string>{"pkgheader.xml"});
    const std::string internal = StoredBytes(id, "internal.xml");
    EXPECT_NE(internal.find("<signature>/Jane Doe/</signature>"), std::string::npos) << internal;
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(ImportTest, RedValidationsAndBlockingDraftsAreRefused) {
    // Red = 1 makes the actor's validation red; the draft is still removed, as in the refusal
    // table.
    actor.SetScript({.Red = 1});
    const std::string red = Package(GoodEntries(), "red");
    ValidatedDaysAgo(red, 0);
    std::vector<int> before = RowCounts();
    auto reply = Import(red, "ready_to_sign");
    EXPECT_EQ(ErrorId(reply), "48") << reply.Response;
    EXPECT_EQ(ReturnText(reply), "Application can not be imported with status ready_to_sign. ");
    EXPECT_EQ(RowCounts(), (std::vector<int>{before[0] - 1, before[1] - 1, before[2], before[3]}));

    const std::string signedRed = SignedPackage("signed-red");
    ValidatedDaysAgo(signedRed, 0);
    before = RowCounts();
    reply = Import(signedRed, "ready_to_send");
    EXPECT_EQ(ErrorId(reply), "48") << reply.Response;
    EXPECT_EQ(ReturnText(reply), "Application can not be imported with status ready_to_send. ");
    EXPECT_EQ(RowCounts(), (std::vector<int>{before[0] - 1, before[1] - 1, before[2], before[3]}));

    // A draft whose red GUI validation fired: the refusal lists it, the draft goes.
    actor.SetScript({.FormData = "<form name=\"f\"><pages name=\"pages\"><page name=\"G\" content=\"General\"/></pages>"
                                 "<validations name=\"validations\"><validation name=\"r\" pagename=\"G\" "
                                 "level=\"vlRed\" validationid=\"R-1\" gui-validation=\"true\" value=\"TRUE\" "
                                 "message=\"Name missing\"/></validations></form>"});
    // The script's form data carries a red GUI validation, R-1, that fires; the import into draft
    // answers 70, lists the id and leaves no rows.
    before = RowCounts();
    reply = Import(Package(GoodEntries(), "blocking"), "draft");
    EXPECT_EQ(ErrorId(reply), "70") << reply.Response;
    EXPECT_NE(reply.Response.find("validation_ID=\"R-1\""), std::string::npos) << reply.Response;
    EXPECT_EQ(RowCounts(), before);
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(ImportTest, AnEnhancedSignatureOrAFacsimileOutsideTheFolderIsRefused) {
    struct Case {
        const char* Name;
        std::string Signatory;
        std::string Code;
    };
    const Case cases[] = {
        {"an enhanced signature", "<signatory>" + test::Capacity() +
                                      "<electronic-signature date=\"20261213\"><enhanced-signature/>"
                                      "</electronic-signature></signatory>",
         "57"},
        {"a facsimile outside the work folder", test::Signatory(test::Capacity(), test::FaxSignature("../x")), "67"},
    };
    for (const Case& c : cases) {
        const std::vector<int> before = RowCounts();
        // The error code doubles as the package name, keeping the two cases' packages apart.
        const auto reply = Import(Package(GoodEntries(c.Signatory), c.Code), "draft");
        EXPECT_EQ(ErrorId(reply), c.Code) << c.Name << "\n" << reply.Response;
        EXPECT_EQ(RowCounts(), before) << c.Name;
    }
    // Both are refused before any validation runs.
    EXPECT_EQ(actor.Runs("-vd"), 0);
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(ImportTest, AFormApplicationFailingAfterItStoredItsDraftLeavesNoRows) {
    // The application stores its draft, then its answer never comes.
    app.OnCall = [this](const test::TFakeFormCall& call) {
        // The actor handles the call first, so its draft exists; then the command event throws.
        actor.OnCall(call.Method, call.Params);
        if (call.Param("EventName") == "Client.OnPMSCommand")
            throw std::runtime_error("the form application went away");
    };
    // The validation's failure (1) is the answer of both.
    struct Case {
        const char* Name;
        bool Preview;
    };
    const Case cases[] = {{"an import", false}, {"a preview", true}};
    for (const Case& c : cases) {
        const std::string package = Package(GoodEntries(), c.Name);
        const std::vector<int> before = RowCounts();
        // The actor's draft count before the request; it must grow by one while RowCounts do not.
        const int drafts = static_cast<int>(actor.Drafts().size());
        const auto reply = c.Preview ? Validate(package, true) : Import(package, "draft");
        // Both an import and a preview answer 1.
        EXPECT_EQ(ErrorId(reply), "1") << c.Name << "\n" << reply.Response;
        EXPECT_EQ(static_cast<int>(actor.Drafts().size()), drafts + 1) << c.Name << ": the draft was stored";
        EXPECT_EQ(RowCounts(), before) << c.Name;
    }
    EXPECT_EQ(LeftInTemp(), 0u);
}

// A request's files, the checked ones among them, go once its answer is sent: by the time a
// server stopped right after the answer has stopped, nothing of the request is left.
TEST_F(ImportTest, ARequestsFilesAreGoneWhenTheServerStopsRightAfterItsAnswer) {
    actor.SetScript({});
    // Counts every file under data/temp, recursively, except the .keep placeholder.
    const auto leftNow = [this] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.File("data/temp")))
            if (entry.path().filename() != ".keep")
                ++count;
        return count;
    };
    struct Case {
        const char* Name;
        std::string Code;
        std::function<test::TPMSReply(const std::string& package)> Request;
    };
    // The import case validates first and checks that the temp folder is empty between its two
    // requests. The failing case ignores its argument and adds notes.txt, an entry nothing in the
    // package names, which answers 58.
    const Case cases[] = {
        {"a validation", "", [this](const std::string& package) { return Validate(package); }},
        {"a preview", "", [this](const std::string& package) { return Validate(package, true); }},
        {"an import into ready_to_sign", "",
         [this](const std::string& package) {
             EXPECT_EQ(ErrorId(Validate(package)), "");
             EXPECT_EQ(LeftInTemp(), 0u);
             return Import(package, "ready_to_sign");
         }},
        {"an import that fails its checks", "58", [this](const std::string&) {
             TPackageEntries entries = GoodEntries();
             entries.push_back({"notes.txt", "not named anywhere"});
             return Import(Package(entries, "unexpected"), "draft");
         }},
    };
    for (const Case& c : cases) {
        const auto reply = c.Request(Package(GoodEntries(), "stop"));
        EXPECT_EQ(reply.Status, 200) << c.Name;
        EXPECT_EQ(ErrorId(reply), c.Code) << c.Name << "\n" << reply.Response;
        // Stopping must end every session and remove the request's files.
        server->Stop();
        EXPECT_EQ(sessions.Count(), 0u) << c.Name;
        EXPECT_EQ(leftNow(), 0u) << c.Name;
        // A fresh server on loopback, with the gateway on for every name, so the next case has one
        // to talk to.
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        options.GatewayEnabled = [](const std::string&) { return true; };
        server = std::make_unique<TSOAPHttpServer>(processor, options, &serverLog);
        server->Start();
    }
}

} // namespace
} // namespace eqir
