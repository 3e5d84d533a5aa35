// The main window's send through the program itself: once the office's receipt passed its
// check, the application is filed whatever fails after it in the transmission.

#include "main/server_process.h"
#include "support/filing/fake_office.h"
#include "support/filing/main_window_road.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

/// The transmission's debug file of application 1 below the program's root, once there.
std::optional<fs::path> DebugFileBelow(const std::string& root) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() == "P1.tmp" && fs::exists(it->path().parent_path() / "P1.zg1"))
            return it->path();
    return std::nullopt;
}

// The office holds its answer to the goodbye, the receipt accepted; meanwhile the debug file
// starts failing its writes, as on a full disk.
TEST(AcceptedReceiptRoadTest, ADebugFileFailingAfterTheReceiptLeavesTheApplicationFiled) {
    TempDir dir;
    TMainWindowRoad road{dir};
    TFakeOffice office(road.Office());
    office.Hold(TZazeType::End);
    const std::string exe = road.Install(office.URL());
    const pid_t pid = StartServer(exe, {"/A", "/Q"});
    ASSERT_GT(pid, 0);
    const int port = WaitSoapPort(dir);
    if (port == 0) {
        test::SignalChild(pid, SIGKILL);
        WaitServer(pid);
        FAIL() << "the program did not listen";
    }
    std::vector<std::string> boxes, problems;
    std::thread user([&] {
        try {
            TSOAPClient client(static_cast<std::uint16_t>(port));
            TSoapGuiEngine engine(client, dir.File("client"));
            const bool shown = OpenMainWindow(engine);
            if (shown)
                TMainWindowRoad::SignAndSend(engine);
            boxes = engine.Boxes;
            problems = engine.Problems;
            if (!shown)
                problems.push_back("the main window is not shown");
        } catch (const std::exception& e) {
            problems.push_back(e.what());
        }
    });
    const bool held = WaitUntil([&] { return office.Holding() > 0; });
    if (held) {
        if (const auto debugFile = DebugFileBelow(dir.File("root"))) {
            fs::remove(*debugFile);
            fs::create_symlink("/dev/full", *debugFile);
        } else {
            ADD_FAILURE() << "no debug file beside the package";
        }
    }
    office.Release();
    user.join();
    test::SignalChild(pid, SIGTERM);
    WaitServer(pid);
    ASSERT_TRUE(held) << "the send never reached its goodbye";

    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_EQ(boxes, std::vector<std::string>{}) << "no failure is reported";
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "C");
    EXPECT_EQ(road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP77");
    const std::vector<std::string> stored = road.StoredFiles();
    for (const char* file : {"P1.rpt:1006", "receipt.pdf:1006"})
        EXPECT_NE(std::find(stored.begin(), stored.end(), file), stored.end()) << file;
    std::size_t begins = 0;
    for (const auto& request : office.Requests())
        begins += request.Type == "pbeg";
    EXPECT_EQ(begins, 1u) << "the office counts one filing";
}

} // namespace
} // namespace eqir::test
