// The program itself over SOAP: a GUI engine logs in as the administrator, opens the main
// window and moves two applications ready to send back to ready to sign, one form per round
// trip, as a client would.

#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/config.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/program_over_soap.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

TEST(ProgramOverSoapTest, BackwardOnTwoReadyToSendRowsLeavesBothReadyToSign) {
    TempDir dir;
    const TSoapProgram program = InstallSoapProgram(dir);
    const std::string& database = program.Database;
    ASSERT_NO_FATAL_FAILURE(InsertTwoPackagedForms(dir, database, 'R'));

    const pid_t pid = StartServer(program.Exe, {"/A", "/Q"});
    ASSERT_GT(pid, 0);
    const int port = WaitSoapPort(dir);
    std::vector<std::string> callbacks;
    if (port != 0) {
        TSOAPClient client(static_cast<std::uint16_t>(port));
        OpenMainWindow(client);
        client.ExecuteEvent("FMFrmMain_sgdFileList_OnDLClick",
                            EncodeEventValues({{"sgdFileList._Row", "0"},
                                               {"sgdFileList.RowSelectList", "0,1"}}));
        TSOAPReply reply = client.ExecuteEvent("FMFrmMain_btnBackward_OnClick",
                                               EncodeEventValues({{"sgdFileList._Row", "0"}}));
        // The client sends the callback back until the run asks for no further step.
        for (int i = 0; i < 5 && LastCallback(reply) == "FMFrmMain_ExecMain_ExecMassCommand"; ++i) {
            callbacks.push_back(LastCallback(reply));
            reply = client.ExecuteEvent("FMFrmMain_ExecMain_ExecMassCommand", EncodeEventValues({}));
        }
    }
    test::SignalChild(pid, SIGTERM);
    WaitServer(pid);
    ASSERT_NE(port, 0);
    // The start and one step per form each asked for the next step; the last did not.
    EXPECT_EQ(callbacks.size(), 3u);
    EXPECT_EQ(StatusesOfTwoPackagedForms(database), "SS");
}

} // namespace
} // namespace eqir::test
