#pragma once
/// A root folder with its configuration, a seeded demo database and the gateway's two paths
/// served on loopback; requests are posted as a patent management system sends them and the
/// answers read back with the program's own envelope code.

#include "foundation/config.h"
#include "foundation/logger.h"
#include "gateway/actions/gateway_services.h"
#include "gateway/session/pms_session.h"
#include "server/soap/soap_http_server.h"
#include "server/session/login_throttle.h"
#include "server/soap/soap_session.h"
#include "support/database/test_database.h"
#include "support/raw_http_client.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

/// One gateway answer as read off the wire.
struct TPMSReply {
    int Status = 0;
    std::string ContentType;
    /// The answer element's name ("informationResponse").
    std::string Method;
    std::string Response;
    /// The attachment's bytes; `HasAttachment` tells an empty one from none.
    bool HasAttachment = false;
    std::string Attachment;
    std::string Fault;
};

/// The fault of every gateway request while "[PMS] PmsMode" is 0, on both paths.
inline constexpr const char* GatewayOffFaultText =
    "The patent management system gateway is off on this server: its administrator switches it on "
    "with \"[PMS] PmsMode\" (1: smart card, 2: software key) and user management on, in the "
    "server options";

/// Posts a SOAP gateway call to a listener on loopback (with an attachment part when
/// `attachment` names bytes to send).
TPMSReply PostPMSSoap(int port, const std::string& operation, const std::string& meta,
                      const std::string* attachment = nullptr, const std::string& contentId = "pkg");

class GatewayFixture : public ::testing::Test {
public:
    /// A request document for `user` and `password` (Base64-encoded here) around `action`.
    static std::string Meta(const std::string& user, const std::string& password, const std::string& action,
                            const std::string& rootAttributes = {});
    /// Reads an HTTP answer of either path.
    static TPMSReply ReadAnswer(int status, const std::string& contentType, const std::string& body);
    /// The error_ID of the answer's first return value; "" without one.
    static std::string ErrorId(const TPMSReply& reply);

protected:
    GatewayFixture();
    ~GatewayFixture() override;

    /// Writes the configuration file: databases, login and "[PMS]" (PmsMode `pmsMode`) with
    /// `pmsLines` added.
    void WriteConfiguration(const std::string& pmsLines = {}, int pmsMode = 1);
    /// Posts a SOAP call (with an attachment part when `attachment` names bytes to send).
    TPMSReply PostSoap(const std::string& operation, const std::string& meta,
                       const std::string* attachment = nullptr, const std::string& contentId = "pkg");
    /// Posts `body` as it stands to a gateway path with the given content type.
    RawHttpAnswer PostBody(const std::string& path, const std::string& contentType, const std::string& body);
    /// Posts an MTOM call.
    TPMSReply PostMtom(const std::string& operation, const std::string& meta);
    /// Everything below data/temp (files and folders) once the sessions are gone.
    std::size_t LeftInTemp();
    std::string ServerLogText();
    /// The entry names of a zip given as bytes, in archive order; the zip must pass "unzip -t".
    std::vector<std::string> ZipEntryNames(const std::string& bytes);
    /// The form object classes, registered once per process (form data trees need them).
    static void RegisterFormClasses();

    TempDir root;
    std::string demoPath;
    std::unique_ptr<TLocalDataSet> db;
    TSimulatedClock clock;
    /// The process-wide failed-login count (the application's in the program).
    TLoginThrottle throttle;
    TApplicationLogger serverLog;
    std::shared_ptr<TPMSGateway> gateway;
    TSOAPUserList sessions{nullptr};
    TSOAPRequestProcessor processor{sessions, &serverLog};
    std::unique_ptr<TSOAPHttpServer> server;
};

} // namespace eqir::test
