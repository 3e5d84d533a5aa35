// The program itself over SOAP with two GUI engines of the administrator: one signs two
// applications whose route needs no signature; both become ready to send at once and the
// other session hears of each through the program's broadcast.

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

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

int Count(const TSOAPReply& reply, const TOutputItem& wanted) {
    const std::vector<TOutputItem> items = ParseAnswer(reply.Return);
    return static_cast<int>(std::count(items.begin(), items.end(), wanted));
}

TEST(ProgramSigningTest, DisketteRouteIsReadyToSendAtOnceAndEverySessionHearsOfIt) {
    TempDir dir;
    const TSoapProgram program = InstallSoapProgram(dir);
    const std::string& database = program.Database;
    ASSERT_NO_FATAL_FAILURE(InsertTwoPackagedForms(dir, database, 'S'));

    const pid_t pid = StartServer(program.Exe, {"/A", "/Q"});
    ASSERT_GT(pid, 0);
    const int port = WaitSoapPort(dir);
    int steps = 0;
    int heardBefore = -1, heardAfter = -1;
    if (port != 0) {
        TSOAPClient signer(static_cast<std::uint16_t>(port));
        TSOAPClient other(static_cast<std::uint16_t>(port));
        OpenMainWindow(signer);
        OpenMainWindow(other);
        const TOutputItem heard{"FMFrmMain.Cursor", "0"};
        heardBefore =
            Count(other.ExecuteEvent("Client.OnClientIdle", EncodeEventValues({})), heard);
        signer.ExecuteEvent(
            "FMFrmMain_sgdFileList_OnDLClick",
            EncodeEventValues({{"sgdFileList._Row", "0"}, {"sgdFileList.RowSelectList", "0,1"}}));
        TSOAPReply reply = signer.ExecuteEvent("FMFrmMain_mniWorkSign_OnClick",
                                               EncodeEventValues({{"sgdFileList._Row", "0"}}));
        for (int i = 0; i < 5 && LastCallback(reply) == "FMFrmMain_ExecMain_ExecMassCommand";
             ++i, ++steps)
            reply =
                signer.ExecuteEvent("FMFrmMain_ExecMain_ExecMassCommand", EncodeEventValues({}));
        // The other session's next request delivers what was broadcast meanwhile.
        heardAfter = Count(other.ExecuteEvent("Client.OnClientIdle", EncodeEventValues({})), heard);
    }
    test::SignalChild(pid, SIGTERM);
    WaitServer(pid);
    ASSERT_NE(port, 0);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(heardBefore, 0);
    EXPECT_EQ(heardAfter, 2);
    EXPECT_EQ(StatusesOfTwoPackagedForms(database), "RR");
}

} // namespace
} // namespace eqir::test
