/*
 * Exercises preview requests, where Validate is called with its second argument set. A good
 * package comes back with a zip of its PDFs, while blocking red GUI validations or a failed merge
 * refuse the preview. Each test builds a package from the fixture's GoodEntries and posts it. It
 * then checks the reply, the attachment unpacked through Entries, the drafts found by the
 * package's digest and the scripted actor's run counts, and ends by checking that nothing is left
 * in the temporary folder. Kind3PreviewTest reconfigures the server with a form application
 * reached over a fake CORBA service, so signing runs through it.
 */
#include "data/local_query.h"
#include "foundation/mini_zip.h"
#include "gateway/intake/intake_fixture.h"
#include "platform/sysutils.h"
#include "support/gateway/fake_corba_form_app.h"

#include <gtest/gtest.h>

#include <map>

namespace eqir {
namespace {

using test::TPackageEntries;

class PreviewTest : public test::IntakeFixture {
protected:
    /// The entries of a zip given as bytes, by name.
    std::map<std::string, std::string> Entries(const std::string& bytes) {
        // Each call gets its own numbered zip and folder under answers/, so unpacking the second
        // run's attachment never reads files left by the first.
        const std::string name = "answer" + std::to_string(++answers_);
        const std::string zip = root.Write("answers/" + name + ".zip", bytes);
        const std::string folder = root.File("answers/" + name);
        ForceDirectories(folder);
        // EXPECT rather than ASSERT, so a failed unzip is reported and the entry names are still
        // read from the bytes.
        EXPECT_TRUE(UnzipFiles(zip, folder));
        std::map<std::string, std::string> entries;
        // Names come from the zip bytes themselves, so each entry the archive declares is read
        // back under that same name.
        for (const std::string& entry : ZipEntryNames(bytes))
            entries[entry] = root.Read("answers/" + name + "/" + entry);
        return entries;
    }

    /// Form data with `count` fired red GUI validations "R-1" ... on one page.
    static std::string BlockingForm(int count) {
        // For count 12 the loop gives validations r1 to r12 with ids R-1 to R-12, all on page G at
        // level vlRed, marked as GUI validations with value TRUE.
        std::string validations;
        for (int i = 1; i <= count; ++i)
            validations += "<validation name=\"r" + std::to_string(i) + "\" pagename=\"G\" level=\"vlRed\" "
                           "validationid=\"R-" + std::to_string(i) + "\" gui-validation=\"true\" value=\"TRUE\"/>";
        return "<form name=\"f\"><pages name=\"pages\"><page name=\"G\" content=\"General\"/></pages>"
               "<validations name=\"validations\">" + validations + "</validations></form>";
    }

    // Counter behind the answer file names; it starts at 0, so the first call writes
    // answers/answer1.zip.
    int answers_ = 0;
};

TEST_F(PreviewTest, AGoodPreviewZipsThePdfsWithTheDraftsInformation) {
    TPackageEntries entries = GoodEntries();
    // Adds a reference to b.pdf in the package data (entry 1), so the extra PDF pushed next is
    // named and accepted.
    entries[1].second = StringReplace(entries[1].second, "</documents>", "<x file=\"b.pdf\"/></documents>");
    entries.push_back({"b.pdf", Pdf("b")});
    const std::string package = Package(entries);
    // The same package is sent twice: each run must still answer with both PDFs and leave just one
    // draft, the one the actor saw last.
    for (int run = 1; run <= 2; ++run) {
        const auto reply = Validate(package, true);
        EXPECT_EQ(ErrorId(reply), "") << reply.Response;
        EXPECT_NE(reply.Response.find("result=\"success\""), std::string::npos) << reply.Response;
        // The preview answer carries an empty application_ID and the form's procedure EP1001.
        EXPECT_NE(reply.Response.find("<application application_ID=\"\""), std::string::npos) << reply.Response;
        EXPECT_NE(reply.Response.find("procedure=\"EP1001\""), std::string::npos) << reply.Response;
        ASSERT_TRUE(reply.HasAttachment) << run;
        const auto pdfs = Entries(reply.Attachment);
        EXPECT_EQ(pdfs.size(), 2u);
        EXPECT_EQ(pdfs.at("a.pdf"), Pdf("a"));
        EXPECT_EQ(pdfs.at("b.pdf"), Pdf("b"));
        // One emptied draft, found again by the digest; the preview before it went.
        const auto drafts = DraftsOf(package);
        ASSERT_EQ(drafts.size(), 1u) << run;
        // The draft from run 1 is gone by run 2, so the only draft left is the newest one the
        // actor recorded.
        EXPECT_EQ(drafts[0], actor.Drafts().back());
        EXPECT_EQ(Stored(drafts[0]), std::vector<std::string>{});
    }
    // Two validation runs, one per preview, and no signing run.
    EXPECT_EQ(actor.Runs("-vd"), 2);
    EXPECT_EQ(actor.Runs("-pmssign"), 0);
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(PreviewTest, BlockingValidationsRefuseThePreviewAndTheDraftGoes) {
    // Twelve blocking messages, two more than the reply text lists.
    actor.SetScript({.FormData = BlockingForm(12)});
    const std::string package = Package(GoodEntries());
    const std::vector<int> before = RowCounts();
    // Both transports refuse alike; over MTOM the reply still flags an attachment, but it is
    // empty.
    for (const bool mtom : {false, true}) {
        const auto reply = Validate(package, true, mtom);
        EXPECT_EQ(ErrorId(reply), "72") << reply.Response;
        // The text lists the first ten ids in order and ends in "..." because two more remain.
        EXPECT_EQ(ReturnText(reply), "PDF Preview denied. Please first correct all issues resulting in severity 1 "
                                     "GUI validation messages: R-1, R-2, R-3, R-4, R-5, R-6, R-7, R-8, R-9, R-10...");
        // The response body still names all twelve, R-12 included.
        EXPECT_NE(reply.Response.find("validation_ID=\"R-12\""), std::string::npos) << reply.Response;
        EXPECT_EQ(reply.HasAttachment, mtom);
        EXPECT_EQ(reply.Attachment, "");
        EXPECT_TRUE(DraftsOf(package).empty());
        // Row counts match those taken before, so the refused preview leaves no draft rows behind.
        EXPECT_EQ(RowCounts(), before) << mtom;
    }
    // Ten exactly: no "...".
    actor.SetScript({.FormData = BlockingForm(10)});
    const auto ten = Validate(Package(GoodEntries(), "ten"), true);
    EXPECT_EQ(ReturnText(ten), "PDF Preview denied. Please first correct all issues resulting in severity 1 GUI "
                               "validation messages: R-1, R-2, R-3, R-4, R-5, R-6, R-7, R-8, R-9, R-10");
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(PreviewTest, ASignedPackageIsMergedAndRenderedBeforeItsPdfsGo) {
    // A signatory with a capacity and a text signature makes this a signed package, which the
    // preview must merge and render first.
    const std::string package =
        Package(GoodEntries(test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/"))));
    const auto reply = Validate(package, true);
    ASSERT_EQ(ErrorId(reply), "") << reply.Response;
    ASSERT_TRUE(reply.HasAttachment);
    const auto pdfs = Entries(reply.Attachment);
    EXPECT_EQ(pdfs.size(), 1u);
    EXPECT_EQ(pdfs.at("a.pdf"), Pdf("a"));
    // Still no signing run of the form application.
    EXPECT_EQ(actor.Runs("-pmssign"), 0);
    EXPECT_EQ(DraftsOf(package).size(), 1u);
    // Nothing of the merge reaches the stored draft: a preview signs nothing.
    EXPECT_EQ(Stored(DraftsOf(package)[0]), std::vector<std::string>{});
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(PreviewTest, AFailedPreviewLeavesNoDraft) {
    // Signatures but no index document to merge them into.
    TPackageEntries entries = GoodEntries(test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")));
    // Removes the third good entry, the index document the signatures would be merged into.
    entries.erase(entries.begin() + 2);
    const std::string package = Package(entries);
    const std::vector<int> before = RowCounts();
    const auto reply = Validate(package, true);
    // Error 54 even though the -vd run happened once: the failure comes after validation, and the
    // draft is still removed.
    EXPECT_EQ(ErrorId(reply), "54") << reply.Response;
    EXPECT_EQ(actor.Runs("-vd"), 1);
    EXPECT_TRUE(DraftsOf(package).empty());
    EXPECT_EQ(RowCounts(), before);
    EXPECT_EQ(LeftInTemp(), 0u);
}

/// Packages of a form type whose application is driven over CORBA.
class Kind3PreviewTest : public PreviewTest {
protected:
    // Forwards every CORBA call to the actor, so the fake form application records runs as the
    // SOAP one does. It then writes an ini for form code K3 handling PCTRO101 over CORBA at the
    // fake's port, and puts it in moreApplications before Configure(2) applies the configuration.
    Kind3PreviewTest() {
        corba.SetOnCall([this](const test::TFakeCorbaCall& call) { actor.OnCall(call.Method, call.Params); });
        moreApplications = "K3=" + root.Write("config/forms/k3/k3.ini",
                                              "[General]\nActivated=1\nFormCode=K3\nFormType210=PCTRO101\n"
                                              "Localize=3\nFormType=1\nIPAddress=127.0.0.1\nCorbaPort=" +
                                                  std::to_string(corba.Port()) + "\n") +
                           "\n";
        Configure(2);
    }

    // Fake CORBA form application; its port is written into the K3 ini above.
    test::TFakeCorbaFormApp corba{"FGUIEngineFactory", "IDL:FPCTGUIEngineFactory:1.0"};
};

TEST_F(Kind3PreviewTest, ASignedPackageIsRenderedAndSignedByItsFormApplication) {
    const std::string package = Package(
        GoodEntries(test::Signatory(test::Capacity(), test::TextSignature("/Jane Doe/")), "PCTRO101"));
    const auto reply = Validate(package, true);
    ASSERT_EQ(ErrorId(reply), "") << reply.Response << ServerLogText();
    EXPECT_EQ(actor.Error(), "");
    // Over this application the preview runs -pms, -pmssign and -si once each, so here a preview
    // does sign.
    EXPECT_EQ(actor.Runs("-pms"), 1);
    EXPECT_EQ(actor.Runs("-pmssign"), 1);
    EXPECT_EQ(actor.Runs("-si"), 1);
    ASSERT_TRUE(reply.HasAttachment);
    // The documents as the rendering after signing left them.
    EXPECT_EQ(Entries(reply.Attachment),
              (std::map<std::string, std::string>{{"request.pdf", "%PDF-1.4\n% -si run 1\n%%EOF\n"}}));
    EXPECT_EQ(DraftsOf(package).size(), 1u);
    EXPECT_EQ(LeftInTemp(), 0u);
}

} // namespace
} // namespace eqir
