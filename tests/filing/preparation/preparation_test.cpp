/*
 * Checks the preparation run by command 20396 on a shown form. Each test stores a zip for the form
 * through the admin connection, shows the form and runs the command for the user. It then inspects
 * the client output, the session State and the user's work folder, where the package's files end
 * up. AddPackagedForm builds that zip from a folder written under root. Work turns a file name
 * into a path in the work folder.
 */
#include "filing/executor/executor_fixture.h"

#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "foundation/mini_zip.h"
#include "foundation/xml_manager.h"
#include "platform/paths.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

const char* Data = "<package-data><application-request file=\"request.xml\"/>"
                   "<d file=\"a.pdf\"/></package-data>";

class PreparationTest : public ExecutorTest {
protected:
    /// A form with a real package zip (header, data document, request, a PDF, receipts).
    void AddPackagedForm(int formId, char status) {
        AddForm(formId, status);
        const std::string folder = "pkg" + std::to_string(formId);
        root.Write(folder + "/package-data.xml", Data);
        root.Write(folder + "/pkgheader.xml",
                   "<pkgheader><wad-message-digest>old</wad-message-digest></pkgheader>");
        root.Write(folder + "/request.xml", "<request/>");
        root.Write(folder + "/a.pdf", "%PDF a");
        root.Write(folder + "/receipt.pdf", "%PDF receipt");
        root.Write(folder + "/stray.txt", "not of the package");
        // Each form gets its own zip folder and the name P<id>.zip, which the tests later expect
        // as State().PackageBaseName. For example, form 2 gives zips/2/P2.zip and base name P2.
        zipPath = root.File("zips/" + std::to_string(formId) + "/P" + std::to_string(formId) +
                            ".zip");
        fs::create_directories(fs::path(zipPath).parent_path());
        // Every file in the folder goes into the zip, stray.txt included, so its absence
        // afterwards is the work of the command under test, not of the packing.
        ASSERT_TRUE(ZipFolder(zipPath, root.File(folder), "*.*"));
        // The store is committed on the admin connection before the test shows the form and runs
        // the command.
        admin->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*admin, zipPath, formId, 1001));
        admin->Commit();
    }
    std::string Work(const std::string& name) {
        return JoinPath(user->Options->WorkFolder, name);
    }
    std::string zipPath;
};

TEST_F(PreparationTest, AttachmentViewShowsThePackagePdfsAndUnlocksAfterwards) {
    struct Case {
        char status;
        bool receiptShown;
    };
    // Each status maps to its own form id (S to 1, C to 2, F to 3), so the forms of the loop never
    // share a zip folder. Only status C expects receipt.pdf in the view.
    for (const Case& c : {Case{'S', false}, Case{'C', true}, Case{'F', false}}) {
        const int formId = c.status == 'S' ? 1 : c.status == 'C' ? 2 : 3;
        AddPackagedForm(formId, c.status);
        Show(formId);
        Executor().ExecCommand(*user, 20396);
        const std::vector<std::string> output = TakeOutput();
        std::string view;
        // rfind at position 0 is a starts-with test. If several items match, the last one is kept.
        for (const std::string& item : output)
            if (item.rfind("Client._ViewPDFExt=", 0) == 0)
                view = item;
        const std::string work = user->Options->WorkFolder;
        // The view lists full paths in the work folder, each ended by CR LF, so a.pdf must appear
        // with its path followed by \r\n.
        EXPECT_NE(view.find(JoinPath(work, "a.pdf") + "\r\n"), std::string::npos) << view;
        EXPECT_EQ(view.find("receipt.pdf") != std::string::npos, c.receiptShown) << view;
        EXPECT_NE(view.find("<|>FMFrmMain_ExecMain_ExitViewPDFList"), std::string::npos) << view;
        // The view first; the unlock comes back once the client has shown it.
        const auto unlock = std::find(output.begin(), output.end(),
                                      "Client._Callback=FMFrmMain_UnlockForm");
        ASSERT_NE(unlock, output.end());
        // Iterators into the same vector compare by position, so this holds only when the view
        // item comes before the unlock callback.
        EXPECT_LT(std::find(output.begin(), output.end(), view), unlock);
        EXPECT_EQ(State().LockedFormID, formId);
        EXPECT_TRUE(State().ViewOnly);
        EXPECT_EQ(State().PackageBaseName, "P" + std::to_string(formId));
        // Cleaned to the package's own files.
        EXPECT_FALSE(fs::exists(Work("stray.txt")));
        // request.xml is named by the package data, so it stays while stray.txt is removed.
        EXPECT_TRUE(fs::exists(Work("request.xml")));
        EXPECT_TRUE(Boxes(output).empty());
    }
}

TEST_F(PreparationTest, TheClientsAttachmentCommandReceivesThePdfViewThenTheUnlock) {
    AddPackagedForm(6, 'S');
    Show(6);
    const std::vector<TOutputItem> answer = client->Send("FMFrmMain_mniListAttached_OnClick");
    // Both indexes start at answer.size(), so a missing item fails the ASSERT_LT checks below
    // instead of passing as index 0.
    std::size_t view = answer.size(), unlock = answer.size();
    for (std::size_t i = 0; i < answer.size(); ++i) {
        if (answer[i].Name == "Client._ViewPDFExt" &&
            answer[i].Value.find(Work("a.pdf")) != std::string::npos)
            view = i;
        if (answer[i].Name == "Client._Callback" && answer[i].Value == "FMFrmMain_UnlockForm")
            unlock = i;
    }
    ASSERT_LT(view, answer.size());
    ASSERT_LT(unlock, answer.size());
    EXPECT_LT(view, unlock);
}

TEST_F(PreparationTest, ReadyToSendGetsTheZipsDigestInItsHeader) {
    AddPackagedForm(4, 'R');
    Show(4);
    Executor().ExecCommand(*user, 20396);
    // sha1sum prints 40 hex digits first. The loop rebuilds them as upper-case pairs joined by
    // colons, for example output starting ab12 becomes AB:12:..., and that text must replace old
    // in pkgheader.xml.
    const std::string sum = ProgramOutput({"sha1sum", zipPath});
    std::string colon;
    for (std::size_t i = 0; i < 40; i += 2)
        colon += (i ? ":" : "") + std::string(1, static_cast<char>(std::toupper(sum[i]))) +
                 static_cast<char>(std::toupper(sum[i + 1]));
    EXPECT_EQ(ReadXmlTagText(Work("pkgheader.xml"), "wad-message-digest"), colon);
}

TEST_F(PreparationTest, AStoredFileThatIsNoZipShowsNothingButUnlocks) {
    AddForm(5, 'S');
    // The stored file is not a zip, so nothing can be extracted. The command must still send the
    // unlock callback and show no message box.
    Store(5, "p.zip", 1001, "not a zip");
    Show(5);
    Executor().ExecCommand(*user, 20396);
    const std::vector<std::string> output = TakeOutput();
    EXPECT_FALSE(Has(output, "Client._ViewPDFExt"));
    // Besides the Has check, no item may even start with the view prefix, so a view with any value
    // fails the test.
    for (const std::string& item : output)
        EXPECT_NE(item.rfind("Client._ViewPDFExt", 0), 0u) << item;
    EXPECT_TRUE(Has(output, "Client._Callback=FMFrmMain_UnlockForm"));
    EXPECT_TRUE(Boxes(output).empty());
}

} // namespace
} // namespace eqir::test
