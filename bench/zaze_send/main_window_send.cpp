// One application signed and sent from the main window of the real program, walked by the
// scripted GUI engine (its signature made with `openssl cms -sign`, as the client's component
// makes it), timed from the close of the preview to the end of the send; beside it, in the same
// turn, `openssl cms -sign` of the same package and one whole transaction of the signed package
// to the same office. Each turn has a program, a database and an application of its own.

#include "main_window_send.h"

#include "filing/transmission/zaze_protocol.h"
#include "support/filing/main_window_road.h"
#include "support/program_over_soap.h"

#include "pattern_file.h"
#include "support/openssl_cli.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace eqir::bench {

namespace {

using Clock = std::chrono::steady_clock;

void Require(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "main window send: %s\n", what.c_str());
        std::exit(1);
    }
}

/// Bytes that do not compress, so the package is as large as its document.
std::string Noise(std::size_t size) {
    test::TempDir dir;
    WritePatternFile(dir.File("noise"), size);
    return dir.Read("noise");
}

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct TTurn {
    /// From the preview's close to the end of the send; its signing run and its send run.
    double Ours = 0, Signing = 0, Sending = 0;
    double Cms = 0, Transaction = 0;
};

TTurn OneTurn(const std::string& document) {
    test::TempDir dir;
    test::TMainWindowRoad road(dir);
    test::TFakeOffice office(road.Office());
    const std::string exe = road.Install(office.URL(), nullptr, document);
    const pid_t pid = test::StartServer(exe, {"/A", "/Q"});
    const int port = test::WaitSoapPort(dir);
    TTurn turn;
    Clock::time_point previewClosed{}, signed_{}, sendClicked{}, sent{};
    if (port != 0) {
        test::TSOAPClient client(static_cast<std::uint16_t>(port));
        // A large package's answer is built whole before its first byte goes out; on a busy
        // machine that takes longer than the client's usual wait.
        client.SilenceMs = 300000;
        test::TSoapGuiEngine engine(client, dir.File("client"));
        test::OpenMainWindow(engine);
        // The signing run the Sign click starts has ended when the user's next click goes out;
        // the send is the Send click's run.
        engine.OnEvent = [&](const std::string& event) {
            if (event == "FMFrmMain_ExecMain_ExitViewPDFList")
                previewClosed = Clock::now();
            else if (event == "FMFrmMain_sgdFileList_OnDLClick" &&
                     previewClosed != Clock::time_point{} && signed_ == Clock::time_point{})
                signed_ = Clock::now();
            else if (event == "FMFrmMain_mniWorkSend_OnClick")
                sendClicked = Clock::now();
        };
        test::TMainWindowRoad::SignAndSend(engine);
        sent = Clock::now();
        turn.Ours = std::chrono::duration<double>(sent - previewClosed).count();
        turn.Signing = std::chrono::duration<double>(signed_ - previewClosed).count();
        turn.Sending = std::chrono::duration<double>(sent - sendClicked).count();
        for (const std::string& problem : engine.Problems)
            std::fprintf(stderr, "main window send: the engine could not: %s\n", problem.c_str());
        if (std::getenv("MAIN_WINDOW_SEND_TRACE"))
            for (const std::string& event : engine.Sent)
                std::fprintf(stderr, "main window send: sent %s\n", event.c_str());
        for (const std::string& box : engine.Boxes)
            std::fprintf(stderr, "main window send: box %s\n", box.c_str());
    }
    ::kill(pid, SIGTERM);
    test::WaitServer(pid);
    Require(port != 0, "the program did not listen");
    Require(previewClosed != Clock::time_point{} && signed_ != Clock::time_point{} &&
                sendClicked != Clock::time_point{},
            "the road did not run to its end");
    Require(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001") == "C",
            "the application was not sent");
    const std::string zg1 = dir.File("cli.zg1");
    auto start = Clock::now();
    test::RunOpenSsl({"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in",
                      dir.File("P1.zip"), "-signer", road.signer.Certificate, "-inkey",
                      road.signer.Key, "-out", zg1});
    turn.Cms = Since(start);

    const std::string header = dir.Write("cli.sg1", std::string(4096, 'h'));
    start = Clock::now();
    Te3_EFIProtocol zaze;
    zaze.SetServerURL(office.URL());
    zaze.SSLCADir = dir.File("ca");
    zaze.HeaderFile = header;
    zaze.SetBlobFile(zg1);
    zaze.ReceiptFile = dir.File("cli.rpt");
    zaze.SoftwareSecurity = true;
    zaze.SoftwareKeyFileName = road.tlsClientP12;
    zaze.SecurityPassword.Assign(test::TMainWindowRoad::TlsPassword);
    zaze.EnterSecurityPassword = true;
    zaze.SetKeepAlive(true);
    zaze.HTTPVersion = "1.1";
    zaze.Execute();
    turn.Transaction = Since(start);
    Require(zaze.Error == 0, "the transaction: " + zaze.LastMsg);
    return turn;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

void MainWindowSend(int turns) {
    for (std::size_t mib : {1u, 16u}) {
        const std::string document = Noise(mib << 20);
        std::vector<double> ours, signing, sending, cms, transaction, ratios;
        for (int i = 0; i < turns; ++i) {
            const TTurn t = OneTurn(document);
            ours.push_back(t.Ours);
            signing.push_back(t.Signing);
            sending.push_back(t.Sending);
            cms.push_back(t.Cms);
            transaction.push_back(t.Transaction);
            ratios.push_back(t.Ours / (t.Cms + t.Transaction));
        }
        const double o = Median(ours), c = Median(cms), x = Median(transaction);
        std::printf("Main window sign and send, %zu MiB document, %d turns: ours median %.3f s "
                    "(signing run %.3f s, send run %.3f s); openssl cms -sign %.3f s + one "
                    "transaction %.3f s = %.3f s; ratio of medians %.2f (turns %.2f-%.2f; limit "
                    "1.20)\n",
                    mib, turns, o, Median(signing), Median(sending), c, x, c + x, o / (c + x),
                    *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
        std::fflush(stdout);
    }
}

} // namespace eqir::bench
