// What decides a queued send's outcome: once the office's receipt passed its check, the
// application is filed, whatever fails after it in the transmission.

#include "gateway/sending/send_fixture.h"

#include <algorithm>
#include <filesystem>

namespace eqir {
namespace {

namespace fs = std::filesystem;

class SendOutcomeTest : public test::SendFixture {
protected:
    std::size_t Begins() const {
        std::size_t begins = 0;
        for (const auto& request : office->Requests())
            begins += request.Type == "pbeg";
        return begins;
    }
};

// The office holds its answer to the goodbye, the receipt accepted; meanwhile the debug file of
// the transmission starts failing its writes, as on a full disk.
TEST_F(SendOutcomeTest, ADebugFileFailingAfterTheReceiptNeitherCountsATryNorLosesTheReceipt) {
    test::TOfficeFault hold;
    hold.Step = TZazeType::End;
    hold.Kind = test::TOfficeFaultKind::Hold;
    office->AddFault(hold);
    AddApplication(461, 'R', 1, "");
    StartQueue();
    ASSERT_EQ(Code(SendRequest(461)), "-1");
    const bool held = test::WaitUntil([&] { return office->Holding() > 0; });
    const auto records = queue->Records();
    if (held && records.size() == 1) {
        const std::string debugFile = queue->WorkFolderOf(records.front()) + "package.tmp";
        EXPECT_TRUE(fs::exists(debugFile));
        fs::remove(debugFile);
        fs::create_symlink("/dev/full", debugFile);
    }
    office->Release();
    ASSERT_TRUE(held) << "the send never reached its goodbye";
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));

    EXPECT_EQ(Status(461), "C");
    EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", 461), "EP123");
    EXPECT_EQ(Column("SELECT RETRY FROM FORMS WHERE FORMID = :F", 461), "<null>") << "no failed try";
    const auto stored = Stored(461);
    for (const char* file : {"1006 package.rpt", "1006 xmit-receipt.xml", "1006 receipt.pdf"})
        EXPECT_NE(std::find(stored.begin(), stored.end(), file), stored.end()) << file;
    EXPECT_TRUE(QueueFiles().empty());

    // Sending it again is refused: the office counts one filing.
    const std::string again = Code(SendRequest(461));
    EXPECT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(again, "22");
    EXPECT_EQ(Begins(), 1u);
}

} // namespace
} // namespace eqir
