#pragma once
/// A fake office with a TLS certificate for "localhost" and "server.test", a client
/// certificate as a PKCS#12 file, package files in a temp folder and a simulated clock.

#include "filing/transmission/zaze_protocol.h"
#include "foundation/logger.h"
#include "support/filing/fake_office.h"
#include "support/net/test_pki.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace eqir::test {

/// Deterministic bytes of a given size.
inline std::string Bytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return bytes;
}

class ZazeTest : public ::testing::Test {
protected:
    static constexpr const char* P12Password = "client-secret";

    void SetUp() override {
        MapTestHostsToLoopback();
        pki.ExportCADer(dir.File("cadir"));
        serverFiles = pki.Issue("office", "localhost", {"localhost", "server.test"});
        TCertificateRequest request;
        request.Name = "client";
        request.CommonName = "Filer Client";
        request.Rsa = true;
        clientFiles = pki.Issue(request);
        clientP12 = pki.MakePkcs12(clientFiles, P12Password);
        header = dir.Write("pkg/package.sg1", Bytes(1500, 1));
        blob = dir.Write("pkg/package.zg1", Bytes(250000, 2));
        log.SetFileName(dir.File("server.log"));
    }

    TOfficeOptions Options(bool clientCertificate = true) {
        TOfficeOptions options;
        options.CertificatePem = serverFiles.Certificate;
        options.KeyPem = serverFiles.Key;
        if (clientCertificate)
            options.ClientCAPem = pki.CA().Certificate;
        options.Receipt = Bytes(30000, 3);
        return options;
    }

    /// A component for the office with the soft client certificate.
    void Prepare(TCustomZAZEProtocol& zaze, const TFakeOffice& office,
                 const std::string& host = "localhost") {
        Prepare(zaze, office.URL(host));
    }
    /// The same for the office at `url`.
    void Prepare(TCustomZAZEProtocol& zaze, const std::string& url) {
        zaze.Clock = &clock;
        zaze.ServerLog = &log;
        zaze.SetServerURL(url);
        zaze.SSLCADir = dir.File("cadir");
        zaze.HeaderFile = header;
        zaze.SetBlobFile(blob);
        zaze.ReceiptFile = dir.File("pkg/receipt.p7");
        zaze.SoftwareSecurity = true;
        zaze.SoftwareKeyFileName = clientP12;
        zaze.SecurityPassword.Assign(P12Password);
        zaze.EnterSecurityPassword = true;
    }

    /// The office's requests of one type.
    static std::vector<TOfficeRequest> OfType(const TFakeOffice& office, const std::string& type) {
        std::vector<TOfficeRequest> found;
        for (const auto& r : office.Requests())
            if (r.Type == type)
                found.push_back(r);
        return found;
    }
    /// The code "pend" carried, or -1 without "pend".
    static int EndCode(const TFakeOffice& office) {
        const auto ends = OfType(office, "pend");
        return ends.empty() ? -1 : ends.back().ApplicationRC;
    }
    std::string ServerLog() const { return dir.Read("server.log"); }

    TempDir dir;
    TTestPKI pki{dir.File("pki")};
    TCertificateFiles serverFiles, clientFiles;
    std::string clientP12, header, blob;
    TSimulatedClock clock;
    TApplicationLogger log;
};

} // namespace eqir::test
