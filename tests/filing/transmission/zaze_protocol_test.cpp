/*
 * Tests the component's whole run against the in-process fake office: begin, header, data, receipt
 * and end requests, block sizes, retries after injected faults, the receipt handler's verdict,
 * time-outs on a simulated clock, concurrent runs on threads, the debug file and the header dump.
 * Run wires the receipt, error and exit events into the fixture's lists and then calls Execute.
 * Tests compare these lists with the office's logged requests and assembled sessions. Fault builds
 * the office faults, set by step, starting request, number of requests and kind.
 */
#include "zaze_fixture.h"

#include "filing/transmission/zaze_remote_face.h"
#include "platform/exception.h"
#include "support/wait_until.h"

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

namespace eqir {
namespace {

using test::TFakeOffice;
using test::TOfficeFault;
using test::TOfficeFaultKind;
using test::TOfficeRequest;

class ZazeProtocolTest : public test::ZazeTest {
protected:
    /// Runs the component against the office, recording the events.
    void Run(TCustomZAZEProtocol& zaze) {
        // Each receipt step is recorded before the optional handler runs. With no handler, code
        // and msg stay as the component passed them.
        zaze.OnZAZEReceipt = [&](TCustomZAZEProtocol&, int step, int& code, std::string& msg) {
            receiptSteps.push_back(step);
            if (receiptHandler)
                receiptHandler(step, code, msg);
        };
        zaze.OnZAZEError = [&](TCustomZAZEProtocol&, int state, int error, const std::string& msg) {
            // Strings read "state error message". An empty message gives two blanks, as in
            // "epClose 0  0 0", where the exit form adds the exit bits and GoodBye.
            errors.push_back(ZazeStateName(state) + " " + std::to_string(error) + " " + msg);
        };
        zaze.OnZAZEExit = [&](TCustomZAZEProtocol&, int state, int error, const std::string& msg,
                              int stateExit, int goodBye) {
            exits.push_back(ZazeStateName(state) + " " + std::to_string(error) + " " + msg + " " +
                            std::to_string(stateExit) + " " + std::to_string(goodBye));
        };
        zaze.Execute();
    }
    /// A second run's component beside the first: the office at "server.test", a package,
    /// receipt file and clock of its own.
    void PrepareOther(TCustomZAZEProtocol& zaze, const TFakeOffice& office,
                      const std::string& otherBlob, test::TSimulatedClock& otherClock) {
        Prepare(zaze, office, "server.test");
        zaze.Clock = &otherClock;
        zaze.SetBlobFile(otherBlob);
        zaze.ReceiptFile = dir.File("pkg2/receipt.p7");
    }
    /// Offsets and lengths of the office's requests of a type.
    static std::vector<std::pair<std::uint64_t, std::uint64_t>> Parts(const TFakeOffice& office,
                                                                      const std::string& type) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
        for (const auto& r : OfType(office, type))
            parts.emplace_back(r.Offset, r.Length);
        return parts;
    }
    /// The one transaction's files as the office assembled them.
    static test::TOfficeSession OnlySession(const TFakeOffice& office) {
        const auto sessions = office.Sessions();
        EXPECT_EQ(sessions.size(), 1u);
        return sessions.empty() ? test::TOfficeSession{} : sessions.begin()->second;
    }

    std::vector<int> receiptSteps;
    std::function<void(int, int&, std::string&)> receiptHandler;
    std::vector<std::string> errors, exits;
};

using PartList = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// At is the number of the first affected request of that step, counting from 1, and Count is how
// many requests in a row are affected. For example, At 2 and Count 11 on data requests leave the
// first one alone. Status is used only by HTTP status faults.
TOfficeFault Fault(TZazeType step, int at, int count, TOfficeFaultKind kind, int status = 500) {
    TOfficeFault f;
    f.Step = step;
    f.At = at;
    f.Count = count;
    f.Kind = kind;
    f.Status = status;
    return f;
}

TEST_F(ZazeProtocolTest, DefaultsAreThoseOfTheComponent) {
    Te3_EFIProtocol zaze;
    EXPECT_EQ(zaze.AcceptLanguage, "en");
    EXPECT_EQ(zaze.BlockSize, 100000);
    EXPECT_EQ(zaze.CertIndex(), -1);
    EXPECT_EQ(zaze.CommandTimeOut, 600);
    EXPECT_EQ(zaze.ZAZEProtocolState, epNot);
    EXPECT_EQ(zaze.GetStatusTimeOut, 5);
    EXPECT_EQ(zaze.HTTPVersion, "1.0");
    EXPECT_FALSE(zaze.KeepAlive());
    EXPECT_EQ(zaze.RecursiveCount, 10);
    EXPECT_EQ(zaze.RecursiveTimeOut, 5);
    EXPECT_EQ(zaze.RequestTimeOut, 60);
    EXPECT_EQ(zaze.SecurityPasswordLevel, 0);
    EXPECT_EQ(zaze.SecurityPinLevel, 0);
    EXPECT_TRUE(zaze.ShowProgress);
    EXPECT_TRUE(zaze.SSL);
    EXPECT_FALSE(zaze.SoftwareSecurity);
    // The debug file is the blob's path with its extension replaced by ".tmp".
    zaze.SetBlobFile("/data/pkg/package.zg1");
    EXPECT_EQ(zaze.DebugFileName(), "/data/pkg/package.tmp");
}

// The 1500-byte header goes in one part. The 250000-byte blob in 100000-byte parts gives two full
// parts and a last one of 50000. The receipt handler is called for step 0 and then step 1.
TEST_F(ZazeProtocolTest, APackageGoesInBlockSizedPartsAndTheReceiptComesBack) {
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    Run(zaze);
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    EXPECT_EQ(zaze.GoodBye, 0);
    EXPECT_EQ(zaze.ZAZEProtocolState, epClose);
    EXPECT_EQ(Parts(office, "phdr"), (PartList{{0, 1500}}));
    EXPECT_EQ(Parts(office, "pdat"), (PartList{{0, 100000}, {100000, 100000}, {200000, 50000}}));
    for (const auto& r : OfType(office, "pdat"))
        EXPECT_EQ(r.Total, 250000u);
    const auto session = OnlySession(office);
    EXPECT_EQ(session.Header, dir.Read("pkg/package.sg1"));
    EXPECT_EQ(session.Blob, dir.Read("pkg/package.zg1"));
    EXPECT_TRUE(session.Ended);
    EXPECT_EQ(EndCode(office), 0);
    EXPECT_EQ(dir.Read("pkg/receipt.p7"), test::Bytes(30000, 3));
    EXPECT_EQ(receiptSteps, (std::vector<int>{0, 1}));
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(exits, (std::vector<std::string>{"epClose 0  0 0"}));
    EXPECT_EQ(office.LastClientSubject(), "/CN=Filer Client");
    // Every request after the begin carries the office's 36-character transaction id.
    const auto requests = office.Requests();
    ASSERT_FALSE(requests.empty());
    // The begin request, at index 0, is skipped because it goes out before the office has assigned
    // the transaction id.
    const std::string id = requests[1].TransactionId;
    EXPECT_EQ(id.size(), 36u);
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].TransactionId, id) << requests[i].Type;
}

// The office offers 50000, below the component's 100000, and the component adopts it. 250000 /
// 50000 gives five data parts.
TEST_F(ZazeProtocolTest, TheOfficesBlockSizeLowersTheParts) {
    auto options = Options();
    options.BlockSize = 50000;
    TFakeOffice office(options);
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    Run(zaze);
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    EXPECT_EQ(zaze.BlockSize, 50000);
    EXPECT_EQ(Parts(office, "pdat").size(), 5u);
}

// Zero and negative sizes fall back to the default of 100000, while 1 is kept and anything above
// MaxZazeBlockSize is clamped to it. The office offers twice the maximum to show that a larger
// offer never raises the size. The one-part files keep each case to a few requests.
TEST_F(ZazeProtocolTest, BlockSizeOutsideItsBoundsIsTakenBackInside) {
    const struct {
        int given, used;
    } cases[] = {{0, 100000}, {-5, 100000}, {1, 1}, {MaxZazeBlockSize + 1, MaxZazeBlockSize}};
    for (const auto& c : cases) {
        auto options = Options();
        options.BlockSize = 2ull * MaxZazeBlockSize; // offered sizes above ours change nothing
        options.Receipt = "rc";
        TFakeOffice office(options);
        Te3_EFIProtocol zaze;
        Prepare(zaze, office);
        zaze.BlockSize = c.given;
        zaze.HeaderFile = dir.Write("pkg/small.sg1", "hdr");
        zaze.SetBlobFile(dir.Write("pkg/small.zg1", "blob"));
        Run(zaze);
        EXPECT_EQ(zaze.Error, 0) << c.given << " " << zaze.LastMsg;
        EXPECT_EQ(zaze.BlockSize, c.used) << c.given;
    }
}

// The 150000-byte header goes in two divisions, at 0 and at 100000. With no data requests, the
// first receipt request keeps the offset of the second header division.
TEST_F(ZazeProtocolTest, AnOfficeThatNeedsNoWaspGetsNone) {
    auto options = Options();
    options.NoWaspNeeded = true;
    TFakeOffice office(options);
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    zaze.HeaderFile = dir.Write("pkg/big.sg1", test::Bytes(150000, 4));
    Run(zaze);
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    EXPECT_TRUE(OfType(office, "pdat").empty());
    const auto receipts = OfType(office, "prct");
    ASSERT_FALSE(receipts.empty());
    // The first receipt request still carries the last header division's offset.
    EXPECT_EQ(receipts[0].Offset, 100000u);
    EXPECT_EQ(dir.Read("pkg/receipt.p7"), test::Bytes(30000, 3));
}

// Two not-ready answers lead to three get_receipt commands. On the simulated clock, each pair is
// more than the 5-second status wait apart but less than 6 seconds.
TEST_F(ZazeProtocolTest, ANotReadyReceiptIsAskedForAgainAfterTheStatusWait) {
    auto options = Options();
    options.NotReadyCount = 2;
    TFakeOffice office(options);
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    std::vector<IClock::MonotonicTime> asked;
    zaze.OnZAZEDebug = [&](TCustomZAZEProtocol&, std::string& text) {
        if (text == "\r\nSend command:  get_receipt")
            asked.push_back(clock.MonotonicNow());
    };
    Run(zaze);
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_GT(asked[1] - asked[0], std::chrono::seconds(5));
    EXPECT_GT(asked[2] - asked[1], std::chrono::seconds(5));
    EXPECT_LT(asked[2] - asked[1], std::chrono::seconds(6));
}

// The office never becomes ready. With a 20-second command time-out and waits of over 5 seconds,
// at most six receipt requests go out before the run ends with the time-out message.
TEST_F(ZazeProtocolTest, AReceiptNotReadyForLongerThanTheCommandTimeOutEndsTheRun) {
    auto options = Options();
    options.NotReadyCount = 1000;
    TFakeOffice office(options);
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    zaze.CommandTimeOut = 20;
    Run(zaze);
    EXPECT_EQ(zaze.Error, ZazeErrorException);
    EXPECT_EQ(zaze.LastMsg, "receipt not ready within 20 seconds");
    EXPECT_EQ(EndCode(office), 0x8AC9);
    EXPECT_LE(OfType(office, "prct").size(), 6u);
}

// A non-zero code at step 0 stops the run before step 1. The code becomes Error and GoodBye and is
// the code sent to the office with the end request. A handler that raises gives
// ZazeErrorReceiptRefused with the exception's text.
TEST_F(ZazeProtocolTest, TheReceiptHandlersVerdictGoesToTheOffice) {
    const struct {
        const char* name;
        std::function<void(int, int&, std::string&)> handler;
        std::vector<int> steps;
        int error;
        std::string message;
        int endCode;
    } cases[] = {
        {"accepted", nullptr, {0, 1}, 0, "", 0},
        {"code 5 at step 0", [](int, int& code, std::string& msg) { code = 5; msg = "refused"; },
         {0}, 5, "refused", 5},
        {"code at step 1", [](int step, int& code, std::string&) { code = step == 1 ? 7 : 0; },
         {0, 1}, 7, "", 7},
        {"handler raises",
         [](int, int&, std::string&) { throw Exception("Receipt signature not valid"); }, {0},
         ZazeErrorReceiptRefused, "Receipt signature not valid", 0x8ABF},
    };
    for (const auto& c : cases) {
        TFakeOffice office(Options());
        Te3_EFIProtocol zaze;
        Prepare(zaze, office);
        receiptSteps.clear();
        receiptHandler = c.handler;
        Run(zaze);
        EXPECT_EQ(receiptSteps, c.steps) << c.name;
        EXPECT_EQ(zaze.Error, c.error) << c.name;
        EXPECT_EQ(zaze.GoodBye, c.error) << c.name;
        if (c.error != 0) {
            EXPECT_EQ(zaze.LastMsg, c.message) << c.name;
        }
        EXPECT_EQ(EndCode(office), c.endCode) << c.name;
    }
}

// The first data part succeeds. The second is refused eleven times, which is the first try plus
// RecursiveCount (10) retries, so the run ends with the status and its reason phrase. The 10
// pauses of RecursiveTimeOut (5 s) move the clock past 50 seconds. No end request is sent, and the
// error event fires once.
TEST_F(ZazeProtocolTest, AnHttpErrorRepeatsThePartUntilTheRetriesAreUsedUp) {
    TFakeOffice office(Options());
    office.AddFault(Fault(TZazeType::Data, 2, 11, TOfficeFaultKind::HttpStatus, 500));
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    const auto start = clock.MonotonicNow();
    Run(zaze);
    EXPECT_EQ(zaze.Error, 500);
    EXPECT_EQ(zaze.LastMsg, "Internal Server Error");
    EXPECT_EQ(EndCode(office), -1) << "no goodbye after an HTTP failure";
    const auto parts = Parts(office, "pdat");
    ASSERT_EQ(parts.size(), 12u);
    for (std::size_t i = 1; i < parts.size(); ++i)
        EXPECT_EQ(parts[i], (std::pair<std::uint64_t, std::uint64_t>{100000, 100000}));
    EXPECT_GT(clock.MonotonicNow() - start, std::chrono::seconds(50));
    EXPECT_EQ(errors.size(), 1u);
}

// Data requests 1–10 fail, 11 succeeds at offset 0, 12–21 fail, and 22 succeeds at 100000. Ten
// failures in a row fit within one part's retries only if the count starts again after the good
// part.
TEST_F(ZazeProtocolTest, TheRetryCounterRestartsAfterEachGoodWaspPart) {
    TFakeOffice office(Options());
    office.AddFault(Fault(TZazeType::Data, 1, 10, TOfficeFaultKind::HttpStatus, 503));
    office.AddFault(Fault(TZazeType::Data, 12, 10, TOfficeFaultKind::HttpStatus, 503));
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    Run(zaze);
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    EXPECT_EQ(OnlySession(office).Blob, dir.Read("pkg/package.zg1"));
}

// Faults limited to one request are recovered with error 0. Those covering eleven requests use up
// the retries and end with the listed error and end code. The office's error code and its message,
// with the surrounding blanks trimmed, become Error and LastMsg. A short begin ends the run at
// once. A 2.5-second delay with a 1-second command time-out still completes.
TEST_F(ZazeProtocolTest, FaultsOfTheOfficeEndAsTheyShould) {
    struct Case {
        const char* name;
        TOfficeFault fault;
        int error;
        std::string message; // start of LastMsg
        int endCode;         // -1: no goodbye
    };
    const auto fault = [](TZazeType step, int at, int count, TOfficeFaultKind kind) {
        return Fault(step, at, count, kind);
    };
    TOfficeFault serverError = fault(TZazeType::Data, 2, 1, TOfficeFaultKind::ErrorCode);
    serverError.Code = 0x8001;
    serverError.Message = "  quota exceeded  ";
    TOfficeFault dropReading = fault(TZazeType::Data, 2, 1, TOfficeFaultKind::DropWhileReading);
    dropReading.DropAfterBytes = 1000;
    TOfficeFault slow = fault(TZazeType::Receipt, 1, 1, TOfficeFaultKind::Delay);
    slow.Delay = std::chrono::milliseconds(2500);
    const Case cases[] = {
        {"server code", serverError, -32769, "quota exceeded", 0x7FFF},
        {"short header once", fault(TZazeType::Header, 1, 1, TOfficeFaultKind::ShortHeader), 0, "",
         0},
        {"short header always", fault(TZazeType::Header, 1, 11, TOfficeFaultKind::ShortHeader),
         ZazeErrorBadHeader, "bad response header", 0x8AC7},
        {"wrong type once", fault(TZazeType::Receipt, 1, 1, TOfficeFaultKind::WrongType), 0, "", 0},
        {"short begin", fault(TZazeType::Begin, 1, 1, TOfficeFaultKind::ShortBegin),
         ZazeErrorException, "bad begin transaction header", 0x8AC9},
        {"receipt hash once", fault(TZazeType::Receipt, 1, 1, TOfficeFaultKind::WrongReceiptHash),
         0, "", 0},
        {"receipt hash always",
         fault(TZazeType::Receipt, 1, 11, TOfficeFaultKind::WrongReceiptHash), ZazeErrorHash,
         "Hash of division is wrong: hash = ", 0x8AC2},
        {"dropped while reading", dropReading, 0, "", 0},
        {"dropped after storing", fault(TZazeType::Data, 2, 1, TOfficeFaultKind::DropAfterStoring),
         0, "", 0},
        {"busy once", fault(TZazeType::Header, 1, 1, TOfficeFaultKind::HttpStatus), 0, "", 0},
        {"slow past the command time-out", slow, 0, "", 0},
    };
    for (const Case& c : cases) {
        TFakeOffice office(Options());
        office.AddFault(c.fault);
        Te3_EFIProtocol zaze;
        Prepare(zaze, office);
        // Only the slow office meets a short time-out; a loaded machine must not.
        if (c.fault.Kind == TOfficeFaultKind::Delay)
            zaze.CommandTimeOut = 1;
        // Errors and the receipt file are cleared per case, so the error count and the
        // receipt-absent check see only this run.
        errors.clear();
        std::filesystem::remove(dir.File("pkg/receipt.p7"));
        Run(zaze);
        EXPECT_EQ(zaze.Error, c.error) << c.name << ": " << zaze.LastMsg;
        EXPECT_EQ(zaze.LastMsg.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_EQ(EndCode(office), c.endCode) << c.name;
        // Said with the goodbye, the error is told once before it and once as the run ends.
        EXPECT_EQ(errors.size(), c.error == 0 ? 0u : c.endCode == -1 ? 1u : 2u) << c.name;
        if (c.error == 0) {
            const auto session = OnlySession(office);
            EXPECT_EQ(session.Header, dir.Read("pkg/package.sg1")) << c.name;
            EXPECT_EQ(session.Blob, dir.Read("pkg/package.zg1")) << c.name;
            EXPECT_EQ(dir.Read("pkg/receipt.p7"), test::Bytes(30000, 3)) << c.name;
        } else {
            // A failed run must leave no receipt file behind.
            EXPECT_FALSE(std::filesystem::exists(dir.File("pkg/receipt.p7"))) << c.name;
        }
    }
}

// With 10000-byte receipt divisions, the 30000-byte receipt comes in three. A wrong hash on the
// second request makes the third ask again from offset 10000 with DivisionRC 0xFFFE and
// ApplicationRC 0. That gives four receipt requests in all.
TEST_F(ZazeProtocolTest, ARepeatedReceiptRequestSaysSoAndAsksFromTheBytesReceived) {
    auto options = Options();
    options.ReceiptBlock = 10000;
    TFakeOffice office(options);
    office.AddFault(Fault(TZazeType::Receipt, 2, 1, TOfficeFaultKind::WrongReceiptHash));
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    Run(zaze);
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    const auto receipts = OfType(office, "prct");
    ASSERT_EQ(receipts.size(), 4u);
    EXPECT_EQ(receipts[1].DivisionRC, 0u);
    EXPECT_EQ(receipts[2].Offset, 10000u);
    EXPECT_EQ(receipts[2].DivisionRC, 0xFFFEu);
    EXPECT_EQ(receipts[2].ApplicationRC, 0u);
    // The counter is not reset by good receipt divisions: later requests still say so.
    EXPECT_EQ(receipts[3].Offset, 20000u);
    EXPECT_EQ(dir.Read("pkg/receipt.p7"), test::Bytes(30000, 3));
}

// The second data request is cut after 5000 bytes on a kept-alive HTTP/1.1 connection. The office
// logs only completed requests, so there are three. The resent part has the same offset and
// transaction id but arrives on a new connection.
TEST_F(ZazeProtocolTest, ADroppedDivisionIsSentAgainOnANewConnection) {
    TFakeOffice office(Options());
    TOfficeFault drop;
    drop.Step = TZazeType::Data;
    drop.At = 2;
    drop.Kind = TOfficeFaultKind::DropWhileReading;
    drop.DropAfterBytes = 5000;
    office.AddFault(drop);
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    zaze.SetKeepAlive(true);
    zaze.HTTPVersion = "1.1";
    Run(zaze);
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    const auto parts = OfType(office, "pdat");
    ASSERT_EQ(parts.size(), 3u) << "the dropped request is not logged";
    EXPECT_EQ(parts[1].Offset, 100000u);
    EXPECT_NE(parts[1].Connection, parts[0].Connection);
    EXPECT_EQ(parts[1].TransactionId, parts[0].TransactionId);
    EXPECT_EQ(OnlySession(office).Blob, dir.Read("pkg/package.zg1"));
}

// A missing or blank blob ends the run before any request, with GoodBye 1 and no end request. A
// missing or empty header, or an empty blob, is found after the begin, and the end request carries
// the listed code.
TEST_F(ZazeProtocolTest, MissingOrEmptyFilesEndTheRun) {
    struct Case {
        const char* name;
        std::string header, blob;
        int error;
        std::string message;
        int goodBye;
        int endCode;
        bool anyRequest;
    };
    const std::string empty = dir.Write("pkg/empty", "");
    // The blank blob name's debug file is named relative to the working folder.
    test::InWorkingFolder inDir(dir.Path());
    const Case cases[] = {
        {"no blob", header, dir.File("pkg/missing.zg1"), ZazeErrorNoBlob, "blob file not found", 1,
         -1, false},
        {"blank blob name", header, "  ", ZazeErrorNoBlob, "blob file not found", 1, -1, false},
        {"empty header", empty, blob, ZazeErrorHeaderEmpty, "Header file zero size",
         ZazeErrorHeaderEmpty, 0x8AC5, true},
        {"missing header", dir.File("pkg/missing.sg1"), blob, ZazeErrorHeaderEmpty,
         "Header file zero size", ZazeErrorHeaderEmpty, 0x8AC5, true},
        {"empty blob", header, empty, ZazeErrorWaspEmpty, "WASP file zero size", ZazeErrorWaspEmpty,
         0x8AC4, true},
    };
    for (const Case& c : cases) {
        TFakeOffice office(Options());
        Te3_EFIProtocol zaze;
        Prepare(zaze, office);
        zaze.HeaderFile = c.header;
        zaze.SetBlobFile(c.blob);
        Run(zaze);
        EXPECT_EQ(zaze.Error, c.error) << c.name;
        EXPECT_EQ(zaze.LastMsg, c.message) << c.name;
        EXPECT_EQ(zaze.GoodBye, c.goodBye) << c.name;
        EXPECT_EQ(EndCode(office), c.endCode) << c.name;
        EXPECT_EQ(!office.Requests().empty(), c.anyRequest) << c.name;
    }
}

// A zero-byte receipt and one a byte over MaxReceiptFileBytes are both refused with
// ZazeErrorReceiptSize. The office is told with the listed end code, and no receipt file is
// written.
TEST_F(ZazeProtocolTest, ReceiptsOfNoBytesOrTooManyAreRefused) {
    const struct {
        const char* name;
        std::string receipt;
        std::string message;
    } cases[] = {
        {"empty", "", "Receipt file zero size"},
        {"too large", std::string(MaxReceiptFileBytes + 1, 'r'), "Receipt file too large"},
    };
    for (const auto& c : cases) {
        auto options = Options();
        options.Receipt = c.receipt;
        TFakeOffice office(options);
        Te3_EFIProtocol zaze;
        Prepare(zaze, office);
        Run(zaze);
        EXPECT_EQ(zaze.Error, ZazeErrorReceiptSize) << c.name;
        EXPECT_EQ(zaze.LastMsg, c.message) << c.name;
        EXPECT_EQ(EndCode(office), 0x8AC3) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.File("pkg/receipt.p7"))) << c.name;
    }
}

// Every one of the eleven receipt requests, the first try plus ten retries, is out of range. The
// handler is never called and the receipt is not accepted. No file is written.
TEST_F(ZazeProtocolTest, AReceiptDivisionOutsideTheAnnouncedSizeIsNeverWritten) {
    const struct {
        const char* name;
        TOfficeFaultKind kind;
        std::string message;
    } cases[] = {
        {"one byte past the total", TOfficeFaultKind::ReceiptPastTotal,
         "Receipt division outside the file: offset = 0 size = 30000"},
        {"placed past the end", TOfficeFaultKind::ReceiptPastEnd,
         "Receipt division outside the file: offset = 30001 size = 30000"},
    };
    for (const auto& c : cases) {
        TFakeOffice office(Options());
        // Every receipt request, retries included.
        office.AddFault(Fault(TZazeType::Receipt, 1, 100, c.kind));
        Te3_EFIProtocol zaze;
        Prepare(zaze, office);
        receiptSteps.clear();
        std::filesystem::remove(dir.File("pkg/receipt.p7"));
        Run(zaze);
        EXPECT_EQ(zaze.Error, ZazeErrorHash) << c.name;
        EXPECT_EQ(zaze.LastMsg, c.message) << c.name;
        EXPECT_FALSE(zaze.ReceiptAccepted()) << c.name;
        EXPECT_TRUE(receiptSteps.empty()) << c.name << ": no receipt to check";
        EXPECT_EQ(OfType(office, "prct").size(), 11u) << c.name;
        EXPECT_EQ(EndCode(office), 0x8AC2) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.File("pkg/receipt.p7"))) << c.name;
    }
}

// Each case faults every end request. Whether or not the run then reports an error, the receipt
// already accepted stays accepted and stays on disk.
TEST_F(ZazeProtocolTest, AnAcceptedReceiptStaysAcceptedWhateverTheGoodbyeBrings) {
    TOfficeFault endCode = Fault(TZazeType::End, 1, 100, TOfficeFaultKind::ErrorCode);
    endCode.Code = 0x8001;
    endCode.Message = "closing failed";
    const struct {
        const char* name;
        TOfficeFault fault;
        bool failed; ///< the run reports an error
    } cases[] = {
        {"HTTP 500", Fault(TZazeType::End, 1, 100, TOfficeFaultKind::HttpStatus, 500), true},
        {"office error code", endCode, true},
        {"short answer", Fault(TZazeType::End, 1, 100, TOfficeFaultKind::ShortHeader), true},
        {"cut answer", Fault(TZazeType::End, 1, 100, TOfficeFaultKind::DropAfterStoring), false},
    };
    for (const auto& c : cases) {
        TFakeOffice office(Options());
        office.AddFault(c.fault);
        Te3_EFIProtocol zaze;
        Prepare(zaze, office);
        receiptHandler = nullptr;
        Run(zaze);
        EXPECT_EQ(zaze.Error != 0, c.failed) << c.name << ": " << zaze.LastMsg;
        EXPECT_TRUE(zaze.ReceiptAccepted()) << c.name;
        EXPECT_EQ(dir.Read("pkg/receipt.p7"), test::Bytes(30000, 3)) << c.name;
    }
    // A refused receipt is never accepted, and a new run starts without the verdict of the last.
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    Run(zaze);
    EXPECT_TRUE(zaze.ReceiptAccepted());
    receiptHandler = [](int, int& code, std::string&) { code = 5; };
    // The second run's handler refuses with code 5, so ReceiptAccepted goes back to false and does
    // not keep the first run's verdict.
    Run(zaze);
    EXPECT_FALSE(zaze.ReceiptAccepted());
}

// An empty CA folder trusts no office certificate. The run ends with -30012 and the listed
// message, and no session starts.
TEST_F(ZazeProtocolTest, AnUntrustedOfficeCertificateIsSaidWithTheGoodbyeAttempt) {
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    zaze.SSLCADir = dir.File("empty-cadir");
    std::filesystem::create_directories(zaze.SSLCADir);
    Run(zaze);
    EXPECT_EQ(zaze.Error, -30012);
    EXPECT_EQ(zaze.LastMsg,
              "The receiving Office server certificate used to establish a connection is not trusted");
    EXPECT_TRUE(office.Sessions().empty());
}

// In both cases the certificate checks pass, yet the handshake fails. The run reports -30008
// through a single error event at the begin step, after retrying with pauses totalling at least
// RecursiveCount × RecursiveTimeOut seconds.
TEST_F(ZazeProtocolTest, AHandshakeFailingWithoutACertificateVerdictIsRetriedAsSuch) {
    // The office's certificate is trusted in both: the handshake fails for another reason.
    test::TTestPKI otherPki(dir.File("other-pki"), "Other Root CA");
    struct Case {
        const char* name;
        bool plain;
        std::string clientCA;
    };
    const Case cases[] = {
        {"a peer that speaks no TLS", true, ""},
        {"client certificates of another CA asked for", false, otherPki.CA().Certificate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TOfficeOptions options = Options();
        options.Plain = c.plain;
        if (!c.clientCA.empty())
            options.ClientCAPem = c.clientCA;
        // Refused inside the handshake, not after it as TLS 1.3 would.
        options.MaxTLSVersion = TLS1_2_VERSION;
        TFakeOffice office(options);
        Te3_EFIProtocol zaze;
        // The URL is given directly rather than through office.URL, so an https address is used
        // even for the plain office.
        Prepare(zaze, "https://localhost:" + std::to_string(office.Port()) + "/zaze");
        errors.clear();
        const auto start = clock.MonotonicNow();
        Run(zaze);
        EXPECT_EQ(zaze.Error, -30008);
        EXPECT_EQ(zaze.LastMsg, "SSL handshake failure");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "epBegin_transaction -30008 SSL handshake failure");
        // Tried again after each pause until the tries were used up.
        EXPECT_GE(clock.MonotonicNow() - start,
                  std::chrono::seconds(zaze.RecursiveCount * zaze.RecursiveTimeOut));
        EXPECT_TRUE(office.Sessions().empty());
    }
}

// The second Execute starts a new transaction and sends the whole blob again. After the first
// run's three data parts, the fourth data request is back at offset 0.
TEST_F(ZazeProtocolTest, ANewExecuteBeginsANewTransaction) {
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    Run(zaze);
    Run(zaze);
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
    const auto sessions = office.Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& [id, session] : sessions) {
        EXPECT_EQ(session.Blob, dir.Read("pkg/package.zg1")) << id;
        EXPECT_TRUE(session.Ended) << id;
    }
    EXPECT_EQ(OfType(office, "pdat")[3].Offset, 0u);
}

// Each thread has its own component and office. The second also has its own blob, receipt file and
// clock, so the two runs share only the fixture's log and CA folder.
TEST_F(ZazeProtocolTest, TwoRunsOnTwoThreadsAgainstTwoOffices) {
    TFakeOffice first(Options()), second(Options());
    const std::string otherBlob = dir.Write("pkg2/package.zg1", test::Bytes(180000, 9));
    int firstError = -1, secondError = -1;
    test::TSimulatedClock otherClock;
    std::thread one([&] {
        Te3_EFIProtocol zaze;
        Prepare(zaze, first);
        zaze.Execute();
        firstError = zaze.Error;
    });
    std::thread two([&] {
        Te3_EFIProtocol zaze;
        PrepareOther(zaze, second, otherBlob, otherClock);
        zaze.Execute();
        secondError = zaze.Error;
    });
    one.join();
    two.join();
    EXPECT_EQ(firstError, 0);
    EXPECT_EQ(secondError, 0);
    EXPECT_EQ(OnlySession(first).Blob, dir.Read("pkg/package.zg1"));
    EXPECT_EQ(OnlySession(second).Blob, test::ReadFileBytes(otherBlob));
}

// One run's receipt handler takes its time (its database hangs): another run on another thread
// goes on meanwhile, from its first request to its goodbye.
TEST_F(ZazeProtocolTest, AReceiptHandlerThatTakesItsTimeHoldsUpNoOtherRun) {
    // The first run's handler blocks until released, or until twice kWaitBound. Meanwhile the
    // second run must finish on its own thread.
    TFakeOffice first(Options()), second(Options());
    const std::string otherBlob = dir.Write("pkg2/package.zg1", test::Bytes(180000, 9));
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> handling{false}, secondDone{false};
    int firstError = -1, secondError = -1;
    test::TSimulatedClock otherClock;
    std::thread one([&] {
        Te3_EFIProtocol zaze;
        Prepare(zaze, first);
        zaze.OnZAZEReceipt = [&](TCustomZAZEProtocol&, int, int&, std::string&) {
            handling = true;
            std::unique_lock<std::mutex> held(lock);
            released.wait_for(held, test::kWaitBound * 2, [&] { return release; });
        };
        zaze.Execute();
        firstError = zaze.Error;
    });
    // Whatever fails below: the handler lets go and the first run ends.
    struct TRelease {
        std::mutex& Lock;
        std::condition_variable& Released;
        bool& Release;
        std::thread& One;
        void Let() {
            {
                std::lock_guard<std::mutex> held(Lock);
                Release = true;
            }
            Released.notify_all();
        }
        // The destructor releases the handler and joins the first thread, even when an ASSERT
        // below returns early. The first thread therefore never outlives the locals it references.
        ~TRelease() {
            Let();
            One.join();
        }
    } end{lock, released, release, one};
    // The second run starts only once the first is inside its handler, so the two runs truly
    // overlap.
    ASSERT_TRUE(test::WaitUntil([&] { return handling.load(); }));

    std::thread two([&] {
        Te3_EFIProtocol zaze;
        PrepareOther(zaze, second, otherBlob, otherClock);
        zaze.Execute();
        secondError = zaze.Error;
        secondDone = true;
    });
    const bool wentOn = test::WaitUntil([&] { return secondDone.load(); });
    // Checked before the release: no end request from the first run shows that its handler was
    // still blocking.
    const bool firstStillHandling = OfType(first, "pend").empty();
    end.Let();
    two.join();
    EXPECT_TRUE(wentOn) << "the second run waited for the first one's receipt handler";
    EXPECT_TRUE(firstStillHandling);
    EXPECT_EQ(secondError, 0);
    EXPECT_EQ(OnlySession(second).Blob, test::ReadFileBytes(otherBlob));
}

// Setting Terminated from the handler ends the loop with exit bit 4, and Suspended ends it with
// exit bit 1. Either way no end request is sent and the debug file lacks the completion line.
TEST_F(ZazeProtocolTest, StoppingFromAHandlerEndsTheLoopWithItsExitBit) {
    const struct {
        const char* name;
        bool suspend;
        std::string exit;
    } cases[] = {
        {"terminated", false, "epEnd_transaction 0  4 0"},
        {"suspended", true, "epEnd_transaction 0  1 0"},
    };
    for (const auto& c : cases) {
        TFakeOffice office(Options());
        Te3_EFIProtocol zaze;
        Prepare(zaze, office);
        receiptHandler = [&](int, int&, std::string&) {
            (c.suspend ? zaze.Suspended : zaze.Terminated) = true;
        };
        exits.clear();
        Run(zaze);
        EXPECT_EQ(exits, std::vector<std::string>{c.exit}) << c.name;
        EXPECT_EQ(EndCode(office), -1) << c.name;
        EXPECT_EQ(dir.Read("pkg/package.tmp").find("Your Application filing has been completed."),
                  std::string::npos)
            << c.name;
    }
}

// Matching accepts "tlsv1" as well as "TLSv1", and "SSL" selects SSLv2. Any other word, including
// "TLSv1.2" and "", selects SSLv23.
TEST_F(ZazeProtocolTest, SslVersionWordsSelectTheirKind) {
    const struct {
        const char* word;
        const char* kind;
    } cases[] = {{"SSLv2", "SSLv2"}, {"SSL", "SSLv2"},   {"SSLv3", "SSLv3"}, {"tlsv1", "TLSv1"},
                 {"TLSv1", "TLSv1"}, {"SSLv23", "SSLv23"}, {"", "SSLv23"},   {"TLSv1.2", "SSLv23"},
                 {"v2", "SSLv23"},   {"anything", "SSLv23"}};
    for (const auto& c : cases) {
        Te3_EFIProtocol zaze;
        zaze.SetSSLVersion(c.word);
        EXPECT_EQ(zaze.SSLVersion(), c.kind) << c.word;
    }
    // Every kind still runs a modern protocol.
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    zaze.SetSSLVersion("SSLv2");
    Run(zaze);
    EXPECT_EQ(zaze.Error, 0) << zaze.LastMsg;
}

// The earlier contents of the debug file are gone, so the file is rewritten per run. It starts
// with CRLF and a "[dd.dd.yyyy hh:mm:ss:mmm]" stamp before the URL. The proxy password appears
// only masked, and the PKCS#12 password not at all. Header dumps and the client certificate block
// appear as the component writes them.
TEST_F(ZazeProtocolTest, TheDebugFileHasStampsHeaderDumpsAndNoSecrets) {
    TFakeOffice office(Options());
    Te3_EFIProtocol zaze;
    Prepare(zaze, office);
    zaze.TunnelProxyPassword = "proxy-secret";
    zaze.SSL = true;
    dir.Write("pkg/package.tmp", "an earlier run\n");
    Run(zaze);
    ASSERT_EQ(zaze.Error, 0) << zaze.LastMsg;
    const std::string text = dir.Read("pkg/package.tmp");
    EXPECT_EQ(text.find("an earlier run"), std::string::npos);
    EXPECT_EQ(text.rfind("\r\n[", 0), 0u);
    EXPECT_TRUE(std::regex_search(text, std::regex("^\\r\\n\\[\\d\\d\\.\\d\\d\\.\\d{4} "
                                                   "\\d\\d:\\d\\d:\\d\\d:\\d{3}\\]\\r\\n<URL>")));
    EXPECT_NE(text.find("<ProxyPassword>*****</ProxyPassword>"), std::string::npos);
    EXPECT_EQ(text.find("proxy-secret"), std::string::npos);
    EXPECT_EQ(text.find(P12Password), std::string::npos);
    EXPECT_NE(text.find("\r\n                           transaction_type: pbeg\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("<Client sertificate>\r\n  <Subject>\r\n    /CN=Filer Client\r\n"
                        "  </Subject>\r\n  <Issuer>\r\n    /CN=Test Root CA\r\n  </Issuer>\r\n"
                        "</Client sertificate>\r\n"),
              std::string::npos)
        << text.substr(0, 2000);
    EXPECT_NE(text.find("Your Application filing has been completed."), std::string::npos);
}

// Every field is printed in fixed order. Each line has a 27-blank indent and the name padded to 16
// characters. Unset fields show zeros of their width: 40 for the hash, 36 for the id, 32 reserved,
// 16 digits for counts and 4 for codes. The last line has no CRLF.
TEST_F(ZazeProtocolTest, DumpHeaderPrintsTheNamedFields) {
    TZazeHeader header;
    header.SetText(TZazeField::TransactionType, "pdat");
    header.SetNumber(TZazeField::TotalBytes, 250000);
    const std::string dump = TCustomZAZEProtocol::DumpHeader(header);
    const std::string pad(27, ' ');
    EXPECT_EQ(dump, pad + "division_hash   : " + std::string(40, '0') + "\r\n" + pad +
                        "protocol_version: 0000\r\n" + pad + "transaction_type: pdat\r\n" + pad +
                        "transaction_id  : " + std::string(36, '0') + "\r\n" + pad +
                        "reserved_use    : " + std::string(32, '0') + "\r\n" + pad +
                        "total_bytes     : 0000000000250000\r\n" + pad +
                        "division_length : 0000000000000000\r\n" + pad +
                        "division_offset : 0000000000000000\r\n" + pad +
                        "division_RC     : 0000\r\n" + pad + "application_RC  : 0000");
}

// Only exact published names are accepted. Wrong case, a missing underscore, an empty name and
// unlisted members all throw.
TEST_F(ZazeProtocolTest, TheRemoteFaceNamesOnlyPublishedNames) {
    EXPECT_EQ(ZazeRemoteName("BlobFile"), "ZAZEProtocol.BlobFile");
    EXPECT_EQ(ZazeRemoteName("_Execute"), "ZAZEProtocol._Execute");
    for (const std::string& name : ZazeRemoteNames())
        EXPECT_EQ(ZazeRemoteName(name), "ZAZEProtocol." + name);
    for (const char* refused : {"blobfile", "Execute", "", "SSLCADir", "ClientKeys"})
        EXPECT_THROW(ZazeRemoteName(refused), Exception) << refused;
}

} // namespace
} // namespace eqir
