// Attachment image checks per second over 1,000 mixed files already in the page cache, and
// ExecuteEvent round trips per second to the fake form application over SOAP and CORBA.

#include "gateway/clients/orb_client.h"
#include "gateway/clients/soap_client.h"
#include "gateway/images/image_checks.h"
#include "gateway/images/image_fixtures.h"
#include "support/gateway/fake_form_process.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A rate from a count and a duration: 1,000 checks in 0.25 s give 4,000 per second.
double PerSecond(int count, Clock::duration elapsed) {
    return count / std::chrono::duration<double>(elapsed).count();
}

void ImageChecks() {
    eqir::test::TempDir dir;
    std::vector<std::string> tiffs;
    std::vector<std::string> jpegs;
    // 500 TIFFs and 500 JPEGs whose sizes grow with i, so no two files of a kind are alike. Every
    // fifth TIFF uses compression 5 and the rest 4.
    for (int i = 0; i < 500; ++i) {
        eqir::test::TiffPage page;
        page.width = 1000 + 4 * i;
        page.length = 1500 + 2 * i;
        page.compression = i % 5 == 0 ? 5 : 4;
        tiffs.push_back(dir.File("page" + std::to_string(i) + ".tif"));
        eqir::test::WriteTiff(tiffs.back(), page);
        jpegs.push_back(dir.Write("photo" + std::to_string(i) + ".jpg",
                                  eqir::test::MakeJpeg(64 + i % 64, 48 + i % 32)));
    }
    int valid = 0;
    for (int round = 0; round < 2; ++round) { // the first round fills the page cache
        valid = 0;
        const auto start = Clock::now();
        for (int i = 0; i < 500; ++i) {
            // Each check adds 1 when it passes, so valid runs from 0 to 1000.
            valid += eqir::IsValidTiff(tiffs[i]);
            valid += eqir::IsValidJpeg(jpegs[i]);
        }
        const auto elapsed = Clock::now() - start;
        // Only the second round is printed, the one that reads from the page cache.
        if (round == 1)
            std::printf("image checks: %.0f checks/s over 1000 files (%d valid)\n",
                        PerSecond(1000, elapsed), valid);
    }
}

void SoapRoundTrips(int count) {
    eqir::test::TempDir dir;
    eqir::test::TFakeFormProcess app(dir.File("record.txt"));
    eqir::Te3SOAPClient client("127.0.0.1", std::to_string(app.SoapPort()), dir.File("none.ini"));
    // Without a connection nothing is timed and the function returns after the message.
    if (!client.Connect()) {
        std::printf("SOAP: no connection\n");
        return;
    }
    const auto start = Clock::now();
    // The same event with the same empty-object argument on every call. The answer is not looked
    // at, so only the round trip is measured.
    for (int i = 0; i < count; ++i)
        client.ExecuteEvent("TClient", "Client", "TClient", "Client.OnPMSCommand", "{\r\n}");
    std::printf("SOAP ExecuteEvent: %.0f round trips/s (%d, fake in a child process)\n",
                PerSecond(count, Clock::now() - start), count);
}

void CorbaRoundTrips(int count) {
    eqir::test::TempDir dir;
    eqir::test::TFakeFormProcess app(dir.File("record.txt"));
    eqir::TORBClientSettings settings;
    // The fake's key lets the client reach the fake's factory.
    settings.FactoryKey = app.Key();
    eqir::TmtdORBClient client("GUIEngine", "inet:127.0.0.1:" + std::to_string(app.CorbaPort()),
                               settings);
    if (!client.Connect()) {
        std::printf("CORBA: no connection\n");
        return;
    }
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        client.ExecuteEvent("TClient", "Client", "TClient", "Client.OnPMSCommand", "{\r\n}");
    std::printf("CORBA ExecuteEvent: %.0f round trips/s (%d, fake in a child process)\n",
                PerSecond(count, Clock::now() - start), count);
}

} // namespace

int main() {
    ImageChecks();
    // Each transport starts its own fake in a child process and closes it on return.
    SoapRoundTrips(3000);
    CorbaRoundTrips(8000);
    return 0;
}
