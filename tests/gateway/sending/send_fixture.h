#pragma once
/// Ready-to-send applications of the gateway's test database, the fake office over TLS as the
/// filing server of their form type (trusting the test CA's client certificates and signing
/// its receipts with a certificate of that CA), and the process's send queue in the root's
/// data folder, started when a test says so.

#include "foundation/mini_zip.h"
#include "gateway/sending/pms_send.h"
#include "gateway/sending/pms_send_queue.h"
#include "gateway/signing/signing_fixture.h"
#include "platform/sysutils.h"
#include "support/filing/fake_office.h"
#include "support/openssl_cli.h"
#include "support/receipt_builder.h"
#include "support/run_program.h"
#include "support/wait_until.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {

class SendFixture : public SigningFixture {
protected:
    SendFixture() {
        pki.ExportCADer(root.File("cadir"));
        officeFiles = pki.Issue("office", "localhost", {"localhost"});
        receiptSigner = pki.Issue("receipt-signer", "Office Signer", {});
        TOfficeOptions options;
        options.CertificatePem = officeFiles.Certificate;
        options.KeyPem = officeFiles.Key;
        options.ClientCAPem = pki.CA().Certificate;
        options.Receipt = GoodReceipt();
        office = std::make_unique<TFakeOffice>(options);
        InsertFilingServer(office->URL(), office->URL());
        ConfigureSend(2);
        queue = std::make_unique<TPMSSendQueue>(root.File("data/gateway/sendqueue"), root.File("data/gateway/send"),
                                                &serverLog);
        SetGatewaySendQueue(queue.get());
    }
    ~SendFixture() override {
        SetGatewaySendQueue(nullptr);
        queue->Stop(std::chrono::seconds(10));
    }

    /// The configuration of SigningFixture::Configure with the CA folder that the transmission
    /// checks the office and its receipts against.
    void ConfigureSend(int mode, const std::string& extra = {}) {
        Configure(mode, extra);
        std::string conf = root.Read("config/eqir3-server.conf");
        conf.replace(conf.find("[Location]\n"), 11, "[Location]\nCADir=" + root.File("cadir") + "\n");
        root.Write("config/eqir3-server.conf", conf);
    }

    /// The code table "fmFilO" with the filing servers (production, demonstration) of the form
    /// type EP1001.
    void InsertFilingServer(const std::string& production, const std::string& demo) {
        ASSERT_TRUE(db->ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (301, "
                                "'fmFilO', '2000-01-01', '2100-01-01')"));
        ASSERT_TRUE(db->ExecSQL(
            "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) VALUES (301, 301, "
            "'Filing options', 'SELECT TICODE AS CODE, TINAME AS PServer, TIVALUE1 AS DServer FROM TABLEITEM "
            "WHERE ID_TABLENAME = 301 ORDER BY TICODE', '2000-01-01', '2100-01-01')"));
        ASSERT_TRUE(db->ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1) "
                                "VALUES (1, 301, 'EP1001', :P, :D)",
                                {{"P", Variant(production)}, {"D", Variant(demo)}}));
    }

    void StartQueue() { StartSendQueue(*queue); }

    /// The office's receipt, signed by its receipt signer.
    std::string GoodReceipt() {
        return receipts.Receipt(TReceiptBuilder::Documents(), receiptSigner);
    }

    TPMSReply SendRequest(int formId) {
        return PostSoap("send",
                        Meta("anna", "secret", "<send><application_id>" + std::to_string(formId) + "</application_id></send>"));
    }
    static std::string Code(const TPMSReply& reply) { return ErrorId(reply); }

    /// An action posted by the zeep client made from the gateway's WSDL as served at `port`,
    /// with the file attached when one is given: the answer's PMSResponse and its zip, files
    /// below "zeep/" named after `name`.
    TPMSReply PostByZeep(int port, const std::string& operation, const std::string& name,
                         const std::string& meta, const std::string& attachment = "-") {
        std::ifstream in(std::string(EQIR_SOURCE_DIR "/resources/wsdl/IIPMSGateway.xml"),
                         std::ios::binary);
        const std::string wsdl((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const std::string served =
            root.Write("served/IIPMSGateway.xml",
                       StringReplace(wsdl, "%HREF%", "http://127.0.0.1:" + std::to_string(port),
                                     rfReplaceAll));
        const std::string metaFile = root.Write("zeep/" + name + ".xml", meta);
        std::string output;
        EXPECT_EQ(RunProgramOutput({"/usr/bin/python3",
                                    EQIR_SOURCE_DIR "/tests/gateway/support/pms_client.py", served,
                                    "soap", operation, metaFile, attachment,
                                    root.File("zeep/answer-" + name)},
                                   output),
                  0)
            << output;
        TPMSReply reply;
        reply.Response = root.Read("zeep/answer-" + name + ".xml");
        reply.HasAttachment = std::filesystem::exists(root.File("zeep/answer-" + name + ".zip"));
        if (reply.HasAttachment)
            reply.Attachment = root.Read("zeep/answer-" + name + ".zip");
        return reply;
    }
    /// A send of the application posted by the zeep client.
    TPMSReply SendByZeep(int port, int formId) {
        const std::string id = std::to_string(formId);
        return PostByZeep(
            port, "send", "send-" + id,
            Meta("anna", "secret", "<send><application_id>" + id + "</application_id></send>"));
    }
    /// The information on the application as the zeep client reads it, and the transmission log
    /// "package.tmp" from its zip in `log` (empty when the zip holds none).
    TPMSReply InformationByZeep(int port, int formId, std::string& log) {
        const std::string id = std::to_string(formId);
        TPMSReply reply = PostByZeep(
            port, "information", "info-" + id,
            Meta("anna", "secret",
                 "<information><application_id>" + id + "</application_id></information>"));
        log.clear();
        if (reply.HasAttachment &&
            RunProgramOutput({"/usr/bin/unzip", "-p", root.File("zeep/answer-info-" + id + ".zip"),
                              "package.tmp"},
                             log) != 0)
            log.clear();
        return reply;
    }

    /// The record files of the queue folder.
    std::vector<std::string> QueueFiles() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root.File("data/gateway/sendqueue"), ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    /// A record file as a stop leaves it, for the demo database.
    void WriteRecord(const std::string& id, int formId, const std::string& state, int retry) {
        root.Write("data/gateway/sendqueue/" + id + ".rec",
                   "id=" + id + "\nformid=" + std::to_string(formId) + "\ndatabase=" + demoPath +
                       "\nlanguage=en\nstate=" + state + "\nretry=" + std::to_string(retry) + "\n");
    }

    /// True once every one of the applications is sent.
    bool WaitSent(const std::set<int>& forms) {
        return WaitUntil([&] {
            return std::all_of(forms.begin(), forms.end(), [&](int form) { return Status(form) == "C"; });
        });
    }
    std::map<std::string, TOfficeSession> Sessions() const { return office->Sessions(); }
    /// Transaction ids in the order their first request reached the office.
    std::vector<std::string> TransactionOrder() const {
        std::vector<std::string> order;
        for (const auto& request : office->Requests())
            if (!request.TransactionId.empty() &&
                std::find(order.begin(), order.end(), request.TransactionId) == order.end())
                order.push_back(request.TransactionId);
        return order;
    }

    TCertificateFiles officeFiles, receiptSigner;
    std::unique_ptr<TFakeOffice> office;
    std::unique_ptr<TPMSSendQueue> queue;
    TReceiptBuilder receipts{root.File("receipts")};
};

} // namespace eqir::test
