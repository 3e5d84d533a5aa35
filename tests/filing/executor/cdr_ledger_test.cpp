// The CD-R roads judged as the online sends are: a receipt beside this server's mark of a
// database it does not serve refuses a save for offline filing and a package from a CD-R sent
// online (a mark without a receipt stops nothing); a save over a transmission whose sender is
// gone tells the user once and the next save goes ahead, while a live sender refuses every save.

#include "executor_fixture.h"

#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

constexpr const char* CdrUnservedDatabase = "db-host:/srv/firm/filings.fdb";
const std::string CdrNotSaved = " It was not saved for offline filing.";

class CdrLedgerTest : public ExecutorTest {
protected:
    static constexpr int Form = 40;

    CdrLedgerTest() {
        AddForm(Form, 'R');
        user->Options->CdrURL = "https://cdr.example/zaze";
        package_ = root.Write("cdr/pkg.zg1", "signed for the CD-R");
    }

    /// The user picked a file on the CD-R to save the application's package to.
    std::vector<TOutputItem> SaveForOfflineFiling() {
        TExecMainState& exec = State();
        exec.FormID = exec.SentFormID = Form;
        exec.TransmissionKind = 4; // the CD-R route, as the send command chose it
        exec.SendRoute = 0;
        exec.DataFile = package_;
        exec.ClientHeader = "C:\\Temp\\eqir\\pkg.sg1";
        exec.ClientData = "C:\\Temp\\eqir\\pkg.zg1";
        return client->Send("FMFrmMain_ExecMain_SendFormToCDR_0",
                            {{"Files", "E:\\cd.r\\app.sg1"}, {"ModalResult", "1"}});
    }
    /// The user's Send of the application's package read from a CD-R, its header naming it,
    /// confirmed in the warning: every answer to it and to its follow-ups.
    std::vector<TOutputItem> SendFromCdr() {
        TExecMainState& exec = State();
        exec.FormID = Form;
        exec.Reference = "ref" + std::to_string(Form);
        exec.FormAppl = 1;
        exec.FormTyp = 1;
        exec.PackageName = "imported";
        exec.ClientTempDir = "C:\\T";
        user->Options->TransmissionActive = false;
        const std::size_t before = client->History().size();
        client->AnswerDialog("FMFrmWarn", {{"ModalResult", "1"}});
        // The package's header was read: that answer named this step.
        user->OpenStep("FMFrmMain_mniCDRImport5_OnClick");
        client->Send("FMFrmMain_mniCDRImport5_OnClick");
        std::vector<TOutputItem> out;
        for (std::size_t i = before; i < client->History().size(); ++i)
            for (const TOutputItem& item : client->History()[i].Output)
                out.push_back(item);
        return out;
    }

    /// This server's mark of a transmission of the form to a database it does not serve, with
    /// the office's receipt beside it when `receipt`.
    void LeaveUnservedMark(bool receipt) {
        TSendMark mark;
        mark.DatabasePath = CdrUnservedDatabase;
        mark.FormID = Form;
        mark.PackageDigest = "d1";
        mark.Started = "2026-12-14 14:00:00";
        std::string error;
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        if (receipt) {
            ASSERT_TRUE(KeepMarkedReceipt(CdrUnservedDatabase, Form,
                                          root.Write("in-hand.rpt", "the office's receipt"), error,
                                          "d1"))
                << error;
        }
    }

    /// A record of a transmission of the form (run "RUN-B") by another server, started at a
    /// fixed time, by the connection numbered `conn` under the lease `lease` (none when empty).
    void LeaveTransmitting(const std::string& conn, const std::string& lease) {
        Exec("INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, "
             "SENDERLEASE, RUNTOKEN, STARTED, STATE) VALUES (:F, 'd1', 'other-host:/srv/other/', "
             "'B (7)', " +
                 conn + ", :L, 'RUN-B', CAST('2026-12-14 14:00:00' AS TIMESTAMP), 'transmitting')",
             {{"F", Variant(Form)}, {"L", lease.empty() ? Variant() : Variant(lease)}});
        admin->Commit();
    }

    /// The boxes shown as "<title>: <text>".
    static std::vector<std::string> Shown(const std::vector<TOutputItem>& out) {
        std::vector<std::string> boxes;
        for (const TOutputItem& item : out)
            if (item.Name == "Client._ShowMessage") {
                const std::vector<std::string> parts = SplitArray(item.Value);
                boxes.push_back(parts.at(0) + ": " + parts.at(1));
            }
        return boxes;
    }
    static bool Named(const std::vector<TOutputItem>& out, const std::string& name) {
        return std::any_of(out.begin(), out.end(),
                           [&](const TOutputItem& item) { return item.Name == name; });
    }
    std::string Status() {
        return Value("SELECT p.AppStatus FROM PatAppl p, Forms f WHERE f.ApplSeqNo = p.ApplSeqNo "
                     "AND f.FormID = :F",
                     Form);
    }
    std::string Record() { return Value("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", Form); }

private:
    std::string package_;
};

// Either CD-R road of the application: with the office's receipt beside the unserved
// database's mark, nothing is saved and nothing claimed or sent, and the user hears the main
// window's refusal; without one, both roads go on.
TEST_F(CdrLedgerTest, AReceiptBesideAMarkOfAnUnservedDatabaseRefusesBothCdrRoads) {
    struct Case {
        const char* Name;
        bool Mark;
        bool Receipt;
    };
    const Case cases[] = {{"a receipt beside an unserved mark", true, true},
                          {"a mark without a receipt", true, false},
                          {"no mark", false, false}};
    const std::string refusal =
        "This application was not sent. The office's receipt of a transmission of application " +
        std::to_string(Form) + " to the database " + CdrUnservedDatabase +
        ", started 2026-12-14 14:00:00, lies in " +
        SendMarkReceiptFolder(CdrUnservedDatabase, Form) +
        " on this server's disk and is not stored: this server does not serve that database "
        "now. It may be this very database under another name, and a send now could file the "
        "application twice. Please ask the administrator to serve the database " +
        CdrUnservedDatabase + " again: this server's next start stores the receipt.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DropSendMark(CdrUnservedDatabase, Form);
        Exec("DELETE FROM SENDRECORD");
        if (c.Mark) {
            ASSERT_NO_FATAL_FAILURE(LeaveUnservedMark(c.Receipt));
        }

        const std::vector<TOutputItem> saved = SaveForOfflineFiling();
        EXPECT_EQ(Named(saved, "Client._CopyFile"), !c.Receipt) << "saved";
        EXPECT_EQ(Shown(saved), c.Receipt
                                    ? std::vector<std::string>{"Warning: " + refusal + CdrNotSaved}
                                    : std::vector<std::string>{});

        const std::vector<TOutputItem> sent = SendFromCdr();
        EXPECT_EQ(Named(sent, "ZAZEProtocol._Execute"), !c.Receipt) << "the component started";
        EXPECT_EQ(Shown(sent), c.Receipt ? std::vector<std::string>{"Warning: " + refusal}
                                         : std::vector<std::string>{});
        EXPECT_EQ(Record(), c.Receipt ? "<none>" : "transmitting");
        EXPECT_EQ(Status(), "R");
        if (c.Receipt) {
            const auto mark = ReadSendMark(CdrUnservedDatabase, Form);
            ASSERT_TRUE(mark);
            EXPECT_TRUE(ReceiptInHandFor(*mark))
                << "the receipt stays for the start that serves it";
        }
    }
}

// A save for offline filing over another server's transmission: when that sender is gone without
// an outcome, the first save tells the user once that it may have reached the office and the
// record says so ("told"); the second goes ahead. A sender whose connection or server's lease
// lives refuses both saves and keeps its record.
TEST_F(CdrLedgerTest, ASaveOverACutOffTransmissionTellsOnceAndALiveSenderStopsEverySave) {
    const std::string running =
        "Warning: This application is being sent now from another window or server." + CdrNotSaved;
    const std::string interrupted =
        "Warning: The last transmission of this application (started 2026-12-14 14:00:00) was "
        "interrupted and may have reached the office. If the office's receipt reached the server "
        "at other-host:/srv/other/, it is on that server's disk (in its system temp folder when "
        "its data folder was full, which a restart of that machine may clear) and is stored at "
        "that server's next start that finds room in its data folder. Please check with the "
        "office whether it has this filing before "
        "you send it again. It was not sent now." +
        CdrNotSaved;
    enum class Sender { Gone, LiveConnection, LiveLease, OwnRunElsewhere };
    struct Case {
        const char* Name;
        Sender By;
        const std::string& FirstBox;
        const char* RecordAfter;
        bool SecondSaved;
    };
    const Case cases[] = {
        {"its sender is gone", Sender::Gone, interrupted, "told", true},
        {"its connection lives", Sender::LiveConnection, running, "transmitting", false},
        {"its server's lease lives", Sender::LiveLease, running, "transmitting", false},
        {"another session of this server runs it, its connection gone", Sender::OwnRunElsewhere,
         running, "transmitting", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Exec("DELETE FROM SENDRECORD");
        Exec("DELETE FROM SERVERLEASE");
        // The sender's connection, alive while the case runs.
        auto other = ConnectTestDatabase(databasePath);
        std::string live;
        {
            auto q = other->NewQuery();
            q->SetSQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
            q->Open();
            live = q->Fields(0).AsString();
            q->Close();
            other->Commit();
        }
        std::string lease;
        if (c.By == Sender::LiveLease) {
            lease = "LEASE-B";
            Exec("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES "
                 "('LEASE-B', 'other-host:/srv/other/', " +
                 live + ", CURRENT_TIMESTAMP)");
        }
        if (c.By == Sender::OwnRunElsewhere) {
            lease = ThisServerLease();
            BeginSendRun(*other, Form, "RUN-B");
        }
        ASSERT_NO_FATAL_FAILURE(
            LeaveTransmitting(c.By == Sender::LiveConnection ? live : "999999", lease));

        const std::vector<TOutputItem> first = SaveForOfflineFiling();
        EXPECT_FALSE(Named(first, "Client._CopyFile")) << "nothing saved";
        EXPECT_EQ(Shown(first), std::vector<std::string>{c.FirstBox});
        EXPECT_EQ(Record(), c.RecordAfter);

        const std::vector<TOutputItem> second = SaveForOfflineFiling();
        EXPECT_EQ(Named(second, "Client._CopyFile"), c.SecondSaved);
        EXPECT_EQ(Shown(second),
                  c.SecondSaved ? std::vector<std::string>{} : std::vector<std::string>{running});
        EXPECT_EQ(Record(), c.RecordAfter);
        EXPECT_EQ(Status(), "R");
        EndSendRun(*other, Form);
    }
}

} // namespace
} // namespace eqir::test
