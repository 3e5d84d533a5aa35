// The server's own send of 1, 10 and 100 MB packages to the office program over TLS 1.3 with a
// client certificate, the receipt checked and stored, beside the bare transfer of the same
// package by the transmission component in the same run; 20 sends in a row; and the receipt
// check of a 20 MiB receipt beside `openssl cms -verify` plus `unzip -o` of the same file.

#include "../data/bench_database.h"
#include "filing/transmission/postponed_send.h"
#include "filing/transmission/zaze_protocol.h"
#include "support/filing/fake_office_process.h"
#include "support/net/test_pki.h"
#include "support/openssl_cli.h"
#include "support/receipt_builder.h"
#include "support/run_program.h"

#include "best_seconds.h"
#include "pattern_file.h"
#include "program_root.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace eqir;
namespace fs = std::filesystem;

// One password protects the client PKCS#12 file and is written to the configuration and given to
// the bare transfer, so both sides open the same key.
constexpr const char* P12Password = "bench-secret";
constexpr int FormID = 1;

// Any failure ends the benchmark with exit code 1, so no figure is printed from a broken run.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_postponed_send: %s failed\n", what.c_str());
        std::exit(1);
    }
}

/// A receipt as the office signs it, its "receipt.pdf" of `pdfBytes`. Answers the DER file.
std::string SignedReceipt(const std::string& folder, const test::TCertificateFiles& signer,
                          std::size_t pdfBytes) {
    fs::create_directories(folder);
    // Pattern bytes do not compress, so the PDF keeps its full size inside the signed receipt.
    bench::WritePatternFile(folder + "/pattern.pdf", pdfBytes);
    // The whole PDF is read into memory and passed to the receipt builder as the content of
    // receipt.pdf.
    std::ifstream pdf(folder + "/pattern.pdf", std::ios::binary);
    test::TReceiptBuilder receipts(folder + "/made", signer);
    bench::WriteFile(
        folder + "/receipt.der",
        receipts.Receipt({{"xmit-receipt.xml", "<doc-number>EP1</doc-number>"},
                          {"receipt.pdf", std::string(std::istreambuf_iterator<char>(pdf), {})}}));
    return folder + "/receipt.der";
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-postponed-bench-");
    test::MapTestHostsToLoopback();
    test::TTestPKI pki(root + "/pki");
    // The CA exported here as DER is the CADir of the configuration and of the bare transfer, so
    // both sides check the office's certificate the same way.
    pki.ExportCADer(root + "/cadir");
    const auto server = pki.Issue("office", "localhost", {"localhost"});
    test::TCertificateRequest request;
    request.Name = "client";
    request.CommonName = "Bench Client";
    request.Rsa = true;
    const auto client = pki.Issue(request);
    const std::string p12 = pki.MakePkcs12(client, P12Password);
    const auto signer = pki.Issue("signer", "Office Signer", {});
    const std::string receipt = SignedReceipt(root + "/receipt", signer, 20000);
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\nCADir=" + root +
                                            "/cadir\n[PMS]\nPmsMode=2\nPmsSoftCertLoc=" + p12 +
                                            "\nPmsSoftPwd=" + P12Password + "\n");

    fs::create_directories(root + "/office");
    // The fake office asks for client certificates from the test CA, allows TLS up to 1.3 and
    // answers each send with the prepared receipt.
    test::TFakeOfficeProcess office({"--cert", server.Certificate, "--key", server.Key,
                                     "--client-ca", pki.CA().Certificate, "--tls-max", "1.3",
                                     "--receipt", receipt, "--no-keep"},
                                    root + "/office");
    auto db = bench::OpenBenchDatabase(root + "/data/send.fdb");
    Check(db != nullptr, "database");
    // The application starts in status "R" and form 1 belongs to it, as PostponedSendParams needs
    // with FormID 1.
    db->ExecSQL("INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) VALUES (1, 'R', 3, "
                "'R')");
    db->ExecSQL("INSERT INTO Forms (FormID, ApplSeqNo) VALUES (1, 1)");
    const std::string pkg = root + "/pkg/";
    fs::create_directories(pkg);
    bench::WritePatternFile(root + "/pkg/package.sg1", 4096);
    bench::WriteFile(root + "/pkg/package.zip", "zip");

    // The bare transfer uses the same header, blob, CA folder and client key as the postponed
    // send, but does no database or receipt work.
    const auto bare = [&] {
        Te3_EFIProtocol zaze;
        zaze.SetServerURL(office.URL());
        zaze.SSLCADir = root + "/cadir";
        zaze.HeaderFile = pkg + "package.sg1";
        zaze.SetBlobFile(pkg + "package.zg1");
        zaze.ReceiptFile = root + "/bare.rpt";
        zaze.SoftwareSecurity = true;
        zaze.SoftwareKeyFileName = p12;
        zaze.SecurityPassword.Assign(P12Password);
        zaze.EnterSecurityPassword = true;
        zaze.SetKeepAlive(true);
        zaze.HTTPVersion = "1.1";
        zaze.Execute();
        Check(zaze.Error == 0, "bare transfer: " + zaze.LastMsg);
    };
    // One send, the application put back to "R" first (not timed).
    const auto send = [&] {
        // The status is reset before the clock starts, so the reset is not part of the send's
        // time.
        db->ExecSQL("UPDATE PatAppl SET AppStatus = 'R'");
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        PostponedSendParams(*db, pkg, root + "/cadir", "en", office.URL(), FormID, 0, error);
        const double took = bench::Seconds(start);
        Check(error.empty(), "postponed send: " + error);
        return took;
    };
    for (std::size_t mb : {1u, 10u, 100u}) {
        // Sizes here are decimal: 1 MB is 1,000,000 bytes, unlike the 20 MiB receipt below.
        bench::WritePatternFile(pkg + "package.zg1", mb * 1000000);
        const double transfer = bench::BestSeconds(bare);
        // 1e30 is larger than any real time, so the first send always replaces it.
        double ours = 1e30;
        for (int run = 0; run < 3; ++run)
            ours = std::min(ours, send());
        std::printf("%3zu MB: postponed send %.3f s, bare transfer %.3f s; ratio %.2f\n", mb, ours,
                    transfer, ours / transfer);
    }
    bench::WritePatternFile(pkg + "package.zg1", 10 * 1000000);
    double first = 0, last = 0;
    // Comparing the first and the twentieth send shows whether repeated sends slow down.
    for (int i = 0; i < 20; ++i) {
        const double took = send();
        if (i == 0)
            first = took;
        last = took;
    }
    std::printf("20 sends of 10 MB in a row: first %.3f s, last %.3f s; ratio %.2f\n", first, last,
                last / first);

    // The receipt check of a 20 MiB receipt.
    const std::string large = SignedReceipt(root + "/large", signer, 20u << 20);
    fs::create_directories(root + "/check");
    Te3_EFIProtocol holder;
    holder.ReceiptFile = root + "/check/PKG.rpt";
    const double check = bench::BestSeconds([&] {
        // Each repetition checks a fresh copy, so it starts from the same file.
        fs::copy_file(large, holder.ReceiptFile, fs::copy_options::overwrite_existing);
        // The code starts at 1, so a code CheckReceipt never sets still counts as a failure.
        int code = 1;
        std::string msg;
        CheckReceipt(holder, 0, code, msg, root + "/cadir");
        Check(code == 0, "receipt check: " + msg);
    });
    fs::create_directories(root + "/cli");
    const double cli = bench::BestSeconds([&] {
        Check(test::RunProgram({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                                large, "-CAfile", pki.CA().Certificate, "-purpose", "any", "-out",
                                root + "/cli/receipt.zip"}) == 0,
              "openssl cms -verify");
        Check(test::RunProgram({"unzip", "-o", "-q", root + "/cli/receipt.zip", "-d",
                                root + "/cli"}) == 0,
              "unzip");
    });
    std::printf("receipt check of a 20 MiB receipt: %.3f s; openssl cms -verify + unzip -o %.3f "
                "s; ratio %.2f\n",
                check, cli, check / cli);
    // The office is stopped and the database closed before the root is removed.
    office.Stop();
    db.reset();
    fs::remove_all(root);
    return 0;
}
