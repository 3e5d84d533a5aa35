// The gateway's "information" request for one application (20 KB of form data, 10 validations,
// 3 notes) on the listener that also serves the GUI engine, and where one request's time goes.
//
//   bench_gateway_requests --serve DIR [--cache-seconds N] [--gui-sessions N] [--gateway-workers N]
//   bench_gateway_requests --shares [--requests N]
//   bench_gateway_requests --filter [--requests N]
//
// --serve seeds a demo database, serves the gateway and a GUI engine screen with the event
// "Bench_Ping" on one listener, writes DIR/ids (logged-in GUI sessions, one a line) and
// DIR/information.xml (the gateway's request envelope), checks one answer, prints "port P" and
// serves until SIGTERM or SIGINT. run_wrk.sh drives it with wrk.
//
// --shares posts the request one after another over one keep-alive connection, with the login
// cache on and off (p50, p99), and times the database attach, the options load and the password
// check alone, each as a share of the request's p50. The attach is also timed from 8 threads
// at once, since every attach of the process takes one lock. The load average goes with each.
//
// --filter adds 100,000 applications in 2,000 folders below one folder and asks for the
// information of that folder (every application listed), beside isql-fb running the select the
// gateway builds for it, output thrown away, in turns.

#include "app/session/passwords.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "isql_seconds.h"
#include "platform/datetime.h"
#include "data/database_setup.h"
#include "data/db_files.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "formobjects/object_factory.h"
#include "foundation/base64.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "gateway/actions/gateway_services.h"
#include "gateway/session/pms_session.h"
#include "gateway/support/gateway_seed.h"
#include "server/session/login_throttle.h"
#include "server/session/server_user.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_parser.h"
#include "server/soap/soap_session.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/fake_user_registry.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace eqir {
namespace {

using Clock = std::chrono::steady_clock;

// ApplicationId is the application seeded in the database and asked for by every information
// request. CheckAnswer expects exactly Validations validations and Notes notes back.
constexpr int ApplicationId = 101;
constexpr int Validations = 10;
constexpr int Notes = 3;
constexpr std::size_t FormDataBytes = 20 * 1024;
constexpr const char* UserName = "anna";
constexpr const char* Password = "bench-secret";

// Returns the first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages, as one
// string. If the file cannot be read, the three fields stay empty.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Rounds to the nearest rank over the sorted copy. With 200 values, p 0.5 takes index 100 (0.5 ×
// 199 + 0.5), and p 0.99 takes index 197 (197.51 truncated). An empty input gives 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

/// Runs `body` `count` times; the milliseconds of each.
std::vector<double> TimeEach(int count, const std::function<void()>& body) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        body();
        ms.push_back(Milliseconds(Clock::now() - start));
    }
    return ms;
}

/// A keep-alive POST of a SOAP envelope.
std::string Post(const std::string& path, const std::string& soapAction, const std::string& envelope) {
    // Sends HTTP/1.1 with no Connection header, so the connection stays open for the next request;
    // Content-Length is the envelope's byte count.
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: " +
           soapAction + "\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

/// Form data of about FormDataBytes: ten pages of filled fields, the validations (all fired)
/// and the notes.
std::string MakeFormData() {
    std::string pages, validations, notes;
    // Odd validations get level vlRed and even ones vlYellow, five of each.
    for (int v = 1; v <= Validations; ++v)
        validations += "<validation name=\"v" + std::to_string(v) + "\" pagename=\"P" + std::to_string(v) +
                       "\" level=\"" + (v % 2 ? "vlRed" : "vlYellow") + "\" message=\"Check " + std::to_string(v) +
                       " of the application failed\" validationid=\"V-" + std::to_string(v) +
                       "\" gui-validation=\"true\" value=\"TRUE\"/>";
    for (int n = 1; n <= Notes; ++n)
        notes += "<note name=\"n" + std::to_string(n) + "\" subject=\"Call " + std::to_string(n) +
                 "\" author=\"Anna\" notetext=\"Ring the applicant back about the priority claim\" notedate=\"2024010" +
                 std::to_string(n) + "\"/>";
    const std::string tail = "</pages><validations name=\"validations\">" + validations +
                             "</validations><notes name=\"notes\">" + notes + "</notes></form>";
    std::string head = "<form name=\"f\"><pages name=\"pages\">";
    std::vector<std::string> fields(Validations);
    // The size estimate starts with head and tail plus 40 bytes per page for the page wrappers,
    // then adds fields until it reaches 20,480 bytes. The result is close to FormDataBytes, not
    // exact.
    std::size_t size = head.size() + tail.size() + 40 * Validations;
    for (int i = 0; size < FormDataBytes; ++i) {
        const std::string field = "<field name=\"f" + std::to_string(i) + "\" value=\"Applicant street " +
                                  std::to_string(i) + ", 1000 Town, Country of residence\"/>";
        // Fields go to the pages in turn: field 0 to P1, field 9 to P10, and field 10 to P1 again.
        fields[static_cast<std::size_t>(i % Validations)] += field;
        size += field.size();
    }
    for (int p = 1; p <= Validations; ++p)
        head += "<page name=\"P" + std::to_string(p) + "\" content=\"Page " + std::to_string(p) + "\">" +
                fields[static_cast<std::size_t>(p - 1)] + "</page>";
    return head + tail;
}

/// The GUI engine's screen and the gateway on one listener, on a seeded demo database.
struct TBenchListener {
    explicit TBenchListener(int cacheSeconds, unsigned gatewayWorkers = 0) {
        // The static local makes RegisterFormObjectClasses run once per process, however many
        // listeners are built.
        static const bool registered = [] {
            RegisterFormObjectClasses();
            return true;
        }();
        (void)registered;
        for (const char* keep : {"bin/.keep", "log/.keep", "data/temp/.keep"})
            root.Write(keep, "");
        OverrideProgramPath(root.File("bin/eqir3-server"));
        DefaultLogger().SetFileName(root.File("log/default.log"));
        demo = test::MakeTestDatabase(root, "demo.fdb");
        const std::string ini =
            root.Write("config/forms/ep.ini", "[General]\nActivated=1\nFormCode=EP1001\nLocalize=1\nFormType=1\n");
        const TDatabaseLogin login = test::TestLogin();
        root.Write("config/eqir3-server.conf", "[Location]\nDataBaseDemo=" + demo + "\n[Database]\nUserName=" +
                                                   login.UserName + "\nPassword=" + login.Password +
                                                   "\n[PMS]\nPmsMode=1\n[eQIR Applications]\nEP=" + ini + "\n");
        {
            // The seeding connection lives only in this block, so it has gone out of scope before
            // the server starts.
            auto db = test::ConnectTestDatabase(demo);
            test::SetManagement(*db, false);
            // The person is inserted with the password "x", and the next statement replaces that
            // with the hash of Password, which every request logs in with.
            test::InsertGatewayPerson(*db, {.Uid = 70001, .Name = UserName, .Password = "x", .Rights = test::ViewAllRights});
            // The stored value a new password gets, at its full cost.
            if (!db->ExecSQL("UPDATE EUSERS SET UP = :P WHERE UID = 70001", {{"P", Variant(MakePasswordHash(Password))}}))
                throw std::runtime_error("cannot set the password");
            test::InsertProcedure(*db, 1, 1, 1, "EP1001");
            test::InsertTestFolder(*db, 60001, 0, "Client A");
            // ApplicationId sits in folder 60001 with status 'F', and its form data is stored
            // under the number 1003.
            test::InsertTestForm(*db, {.FormID = ApplicationId, .RefNo = "D1", .Status = 'F', .Folder = 60001});
            formData = MakeFormData();
            db->StartTransaction();
            if (!DBStoreFile(*db, root.Write("stored/form.xml", formData), ApplicationId, 1003))
                throw std::runtime_error("cannot store the form data");
            db->Commit();
        }
        // Gives the GUI sessions an event to call; it only echoes the TEXT input into lbl.Caption.
        screen.Screen.RegisterHandler("Bench_Ping", [](TServerUser& u) {
            u.AddOutput("lbl.Caption", Variant(u.GetInputStr("TEXT")));
        });
        log.Level = 1;
        log.SetFileName(root.File("log/server.log"));
        gateway = MakeGateway(SystemClock(), throttle, &log);
        // Login cache lifetime in seconds; Shares sets it to 0 and back on the running gateway.
        gateway->Logins.CacheSeconds = cacheSeconds;
        RegisterGatewayMakers(sessions, gateway);
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        // 0 leaves the server its own default worker count, which Serve prints as "default".
        options.MaxGatewayWorkers = gatewayWorkers;
        // Every gateway request is let through, whatever string the check is given.
        options.GatewayEnabled = [](const std::string&) { return true; };
        server = std::make_unique<TSOAPHttpServer>(processor, options, &log);
        server->Start();
    }
    // Stops the server before the members it was given are destroyed, then clears the program
    // path.
    ~TBenchListener() {
        server->Stop();
        OverrideProgramPath({});
    }

    // The password travels Base64-encoded inside the meta XML, and the meta is the single
    // parameter of the information call.
    static std::string Envelope() {
        const std::string meta = "<PMS_2_QIR_input user_name=\"" + std::string(UserName) + "\" password=\"" +
                                 EncodeStringBase64(Password) + "\" language=\"en\"><information><application_id>" +
                                 std::to_string(ApplicationId) + "</application_id></information></PMS_2_QIR_input>";
        Te3SOAPParser request;
        request.Namespace = GatewayServiceNamespace;
        request.SetMethodName("information");
        request.SetParam("meta", meta);
        return request.BuildEnvelope();
    }
    static std::string HttpRequest(const std::string& envelope) {
        return Post("/soap/IIPMSGateway", "\"urn:SOAPServer_Intf-IIPMSGateway#information\"", envelope);
    }
    /// Empty when the answer is a success naming every validation and note; what is wrong otherwise.
    static std::string CheckAnswer(const test::RawHttpAnswer& answer) {
        if (answer.Status != 200)
            return "HTTP status " + std::to_string(answer.Status);
        // The answer document travels escaped inside the envelope.
        const std::string& body = answer.Body;
        // Both the escaped and the plain form are accepted, so the check holds whether or not the
        // answer document arrives escaped.
        if (body.find("result=&quot;success&quot;") == std::string::npos &&
            body.find("result=\"success\"") == std::string::npos)
            return "no success: " + body.substr(0, 600);
        // The quote after the number keeps V-1 from matching inside V-10.
        for (int v = 1; v <= Validations; ++v)
            if (body.find("V-" + std::to_string(v) + "&quot;") == std::string::npos &&
                body.find("V-" + std::to_string(v) + "\"") == std::string::npos)
                return "validation V-" + std::to_string(v) + " missing";
        std::size_t notes = 0;
        // Each "internal_note " with its trailing space counts as one note. The count must equal
        // Notes exactly, so extra notes fail as well as missing ones.
        for (auto at = body.find("internal_note "); at != std::string::npos; at = body.find("internal_note ", at + 1))
            ++notes;
        if (notes != Notes)
            return std::to_string(notes) + " notes instead of " + std::to_string(Notes);
        return {};
    }
    std::uint16_t Port() const { return server->Port(); }

    test::TempDir root;
    std::string demo;
    std::string formData;
    bench::TBenchHost screen;
    // Members that take earlier members (users on screen, sessions on users, processor on sessions
    // and log) are declared after them, because members are built in declaration order.
    test::TFakeUserRegistry users{screen};
    TLoginThrottle throttle;
    TApplicationLogger log;
    std::shared_ptr<TPMSGateway> gateway;
    TSOAPUserList sessions{&users};
    TSOAPRequestProcessor processor{sessions, &log};
    std::unique_ptr<TSOAPHttpServer> server;
};

// The SOAPAction is the GUI engine namespace, "#" and the method, all in quotes.
std::string GuiPost(const std::string& method, const std::string& envelope) {
    return Post("/soap/IIeQIR3Service", "\"" + std::string(GUIEngineServiceNamespace) + "#" + method + "\"", envelope);
}

/// A logged-in GUI session: Connect, then "Client.OnClientInit"; its id.
std::string OpenGuiSession(test::RawHttpClient& client) {
    Te3SOAPParser connect;
    connect.Namespace = GUIEngineServiceNamespace;
    connect.MethodName = "Connect";
    connect.RequestID = "1";
    client.Send(GuiPost("Connect", connect.BuildEnvelope()));
    Te3SOAPParser answer;
    answer.ParseEnvelope(client.Read().Body);
    // A session exists only if Connect answers "True" with a server user id. That id is sent with
    // OnClientInit and is what the function returns.
    if (answer.ReturnValue != "True" || answer.ServerUserID.empty())
        throw std::runtime_error("Connect answered \"" + answer.ReturnValue + "\"");
    Te3SOAPParser init;
    init.Namespace = GUIEngineServiceNamespace;
    init.MethodName = "ExecuteEvent";
    init.ServerUserID = answer.ServerUserID;
    init.RequestID = "2";
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"SenderClass", ""}, {"SenderName", ""}, {"SenderType", ""}, {"EventName", "Client.OnClientInit"},
             {"EventValues", "{\r\n;\r\nIPAddress\r\n127.0.0.1\r\n;\r\n}\r\n"}})
        init.SetParam(name, value);
    client.Send(GuiPost("ExecuteEvent", init.BuildEnvelope()));
    // Only the HTTP status of OnClientInit is checked, not its content.
    if (client.Read().Status != 200)
        throw std::runtime_error("Client.OnClientInit failed");
    return answer.ServerUserID;
}

int Serve(const std::string& dir, int cacheSeconds, int guiSessions, unsigned gatewayWorkers) {
    // Both signals are blocked before the listener starts its threads, which inherit the mask.
    // Neither signal then ends the process, and sigwait below receives it instead.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    TBenchListener bench(cacheSeconds, gatewayWorkers);
    const std::string envelope = TBenchListener::Envelope();
    {
        // One keep-alive connection checks one answer first, then opens every GUI session. DIR/ids
        // and DIR/information.xml are written only after the gateway has answered correctly; a
        // wrong answer exits with 1 and writes neither file.
        test::RawHttpClient client(bench.Port());
        client.Send(TBenchListener::HttpRequest(envelope));
        const std::string wrong = TBenchListener::CheckAnswer(client.Read());
        if (!wrong.empty()) {
            std::fprintf(stderr, "information: %s\n", wrong.c_str());
            return 1;
        }
        std::ofstream ids(dir + "/ids", std::ios::trunc);
        for (int i = 0; i < guiSessions; ++i)
            ids << OpenGuiSession(client) << "\n";
        std::ofstream(dir + "/information.xml", std::ios::binary | std::ios::trunc) << envelope;
    }
    std::printf("form data %zu bytes, %d validations, %d notes, login cache %d s, gateway workers %s\nport %u\n",
                bench.formData.size(), Validations, Notes, cacheSeconds,
                gatewayWorkers ? std::to_string(gatewayWorkers).c_str() : "default", bench.Port());
    // The flush lets a reader on a pipe see "port P" at once.
    std::fflush(stdout);
    int signal = 0;
    // Blocks until SIGTERM or SIGINT; returning then destroys the listener, which stops the
    // server.
    sigwait(&stop, &signal);
    return 0;
}

struct TRun {
    double P50 = 0, P99 = 0;
};

// Sends the same request one at a time on one connection: five untimed warm-up requests, then
// `requests` timed ones. Every answer is checked, but only the first wrong one is kept, and it is
// thrown after the loop so a failure does not cut the timing short.
TRun PostInOrder(TBenchListener& bench, int requests) {
    test::RawHttpClient client(bench.Port());
    const std::string request = TBenchListener::HttpRequest(TBenchListener::Envelope());
    std::string wrong;
    const auto once = [&] {
        client.Send(request);
        const std::string w = TBenchListener::CheckAnswer(client.Read());
        if (wrong.empty())
            wrong = w;
    };
    for (int i = 0; i < 5; ++i)
        once();
    const std::vector<double> ms = TimeEach(requests, once);
    if (!wrong.empty())
        throw std::runtime_error("information: " + wrong);
    return {Percentile(ms, 0.5), Percentile(ms, 0.99)};
}

int Shares(int requests) {
    std::printf("%u CPUs, load average %s at start; %d requests one after another per row\n",
                std::thread::hardware_concurrency(), LoadAverage().c_str(), requests);
    TBenchListener bench(300);
    std::printf("form data %zu bytes, %d validations, %d notes\n", bench.formData.size(), Validations, Notes);
    // The cached pass runs first, with the 300-second cache. The uncached pass uses a quarter as
    // many requests, at least 20, and the cache is set back to 300 afterwards.
    const TRun cached = PostInOrder(bench, requests);
    bench.gateway->Logins.CacheSeconds = 0;
    const TRun uncached = PostInOrder(bench, std::max(requests / 4, 20));
    bench.gateway->Logins.CacheSeconds = 300;

    // A database handle of its own, outside the gateway, used to time the attach alone; each timed
    // pass is one Connect and one Disconnect.
    const TDatabaseSettings settings = ReadDatabaseSettings();
    TLocalDataSet db(settings.Login);
    db.DatabasePath = bench.demo;
    const double attach = Percentile(TimeEach(requests, [&] {
                                         db.ConnectedOnce = false;
                                         if (!db.Connect())
                                             throw std::runtime_error("attach failed");
                                         db.Disconnect();
                                     }),
                                     0.5);
    // A TUserOptions built with nullptr and loaded, timed on its own as many times as there are
    // requests.
    const double options = Percentile(TimeEach(requests, [] {
                                          TUserOptions o(nullptr);
                                          o.Load();
                                      }),
                                      0.5);
    std::string stored;
    {
        // Reads the stored hash once, so the timed loop below checks the password without touching
        // the database.
        db.ConnectedOnce = false;
        db.Connect();
        auto q = db.NewQuery();
        q->SetSQL("SELECT up FROM eusers WHERE uid = 70001");
        q->Open();
        stored = q->Fields(0).AsString();
        q->Close();
        db.Disconnect();
    }
    // Twenty passes only. The printout gives this time's share against the uncached p50 only, and
    // prints a fixed 0% for the cached one.
    const double pbkdf2 = Percentile(TimeEach(20, [&] {
                                         if (!PasswordMatches(false, stored, Password))
                                             throw std::runtime_error("password check failed");
                                     }),
                                     0.5);
    // Eight threads attaching at once: what the process's attach lock lets through.
    constexpr int threads = 8, perThread = 50;
    // The clock runs from before the first thread starts until the block's end, where the jthreads
    // join, so it covers all 8 × 50 = 400 attaches.
    const auto start = Clock::now();
    {
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                TLocalDataSet own(settings.Login);
                own.DatabasePath = bench.demo;
                for (int i = 0; i < perThread; ++i) {
                    own.ConnectedOnce = false;
                    if (own.Connect())
                        own.Disconnect();
                }
            });
    }
    // For example, 400 attaches in 2,000 ms give 400 / 2 = 200 per second. A Connect that fails
    // still counts in the 400.
    const double attachRate = threads * perThread / (Milliseconds(Clock::now() - start) / 1000.0);

    std::printf("information, login cache on:  p50 %.2f ms, p99 %.2f ms\n", cached.P50, cached.P99);
    std::printf("information, login cache off: p50 %.2f ms, p99 %.2f ms\n", uncached.P50, uncached.P99);
    // Each share is the median time over the request p50: an attach of 1.2 ms against a p50 of 4
    // ms prints 30%.
    std::printf("attach + detach alone        %.2f ms (%.0f%% of the p50 cached, %.0f%% uncached)\n", attach,
                100 * attach / cached.P50, 100 * attach / uncached.P50);
    std::printf("options load alone           %.2f ms (%.0f%% cached, %.0f%% uncached)\n", options,
                100 * options / cached.P50, 100 * options / uncached.P50);
    std::printf("password check (PBKDF2)      %.2f ms (0%% cached, %.0f%% uncached)\n", pbkdf2,
                100 * pbkdf2 / uncached.P50);
    std::printf("attach + detach from %d threads at once: %.0f/s\n", threads, attachRate);
    std::printf("load average %s at end\n", LoadAverage().c_str());
    return 0;
}

// Folder ids run from FilterRoot, the folder "Filtered", to FilterRoot + FilterFolders. Form ids
// start at FilterFirstForm, and each ApplSeqNo is its form id plus 1000.
constexpr int FilterFolders = 2000;
constexpr int FilterApplications = 100000;
constexpr int FilterRoot = 80000;
constexpr int FilterFirstForm = 200000;

/// The folders below FilterRoot and the applications in them, in one transaction.
void SeedFilter(TLocalDataSet& db) {
    // One transaction covers all 2,001 folders and 100,000 applications, with their rows.
    db.StartTransaction();
    TLocalQuery folder(&db), perm(&db), appl(&db), form(&db);
    folder.SetSQL("INSERT INTO EUsers (UID, UIDParent, UName, UDescription, UType) VALUES (:U, :P, :N, 'Folder', 6)");
    perm.SetSQL("INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) VALUES (:U, 209, 10001)");
    // i = 0 makes the folder "Filtered" with parent 0, and 1 to 2,000 make "Client i" below it,
    // giving 2,001 folder rows and 2,001 UPerm rows.
    for (int i = 0; i <= FilterFolders; ++i) {
        folder.ParamByName("U").SetAsInteger(FilterRoot + i);
        folder.ParamByName("P").SetAsInteger(i == 0 ? 0 : FilterRoot);
        folder.ParamByName("N").SetAsString(i == 0 ? "Filtered" : "Client " + std::to_string(i));
        folder.ExecSQL();
        perm.ParamByName("U").SetAsInteger(FilterRoot + i);
        perm.ExecSQL();
    }
    appl.SetSQL("INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatus, AppStatusInt, FormAppl) VALUES (:A, :R, :S, :I, 1)");
    form.SetSQL("INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp, LastSaved, RedValidCount, "
                "YellowValidCount, GreenValidCount, FormValid, AttachCount, PersNamLegal, PersNamQual, Description) "
                "VALUES (:F, :A, 10001, :D, 1, :L, 0, 0, 2, 1, 1, 'Acme', 'Ltd', :DS)");
    const char states[] = {'F', 'S', 'R', 'C'};
    for (int i = 0; i < FilterApplications; ++i) {
        const int id = FilterFirstForm + i;
        // States cycle F, S, R, C, 25,000 of each; AppStatusInt takes the character's code.
        const char state = states[i % 4];
        appl.ParamByName("A").SetAsInteger(id + 1000);
        appl.ParamByName("R").SetAsString("REF " + std::to_string(i));
        appl.ParamByName("S").SetAsString(std::string(1, state));
        appl.ParamByName("I").SetAsInteger(state);
        appl.ExecSQL();
        form.ParamByName("F").SetAsInteger(id);
        form.ParamByName("A").SetAsInteger(id + 1000);
        // Application i goes to folder 80001 + i % 2000: application 0 to 80001, 1999 to 82000,
        // and 2000 to 80001 again, so each folder holds 50.
        form.ParamByName("D").SetAsInteger(FilterRoot + 1 + i % FilterFolders);
        // LastSaved is spread over 300 consecutive days from the encoded start.
        form.ParamByName("L").SetAsDateTime(EncodeDate(2026, 1, 1) + i % 300);
        form.ParamByName("DS").SetAsString("about REF " + std::to_string(i));
        form.ExecSQL();
    }
    db.Commit();
}

/// The select the gateway runs for the information of the folder FilterRoot, with its folder
/// ids written out as the gateway writes them (lists of at most 1,500).
std::string FilterSelect() {
    // The 2,001 ids from 80000 to 82000 are split at every 1,500th. The first IN list holds 80000
    // to 81499, and the second 81500 to 82000, joined by OR.
    std::string in;
    for (int i = 0; i <= FilterFolders; ++i) {
        if (i % 1500 == 0)
            in += i ? ") OR f.folderid in (" : "f.folderid in (";
        else
            in += ", ";
        in += std::to_string(FilterRoot + i);
    }
    // The closing "))" ends the last IN list and the parenthesis opened before the first one.
    return "SELECT f.formid, f.folderid, f.retry, f.fillang, p.refno, p.appstatus, l.lo_name, l.id_parent "
           "FROM forms f JOIN patappl p ON p.applseqno = f.applseqno  JOIN localize l ON "
           "l.id_parent = p.formappl AND f.formtyp = l.formtyp WHERE (p.appstatus in ('F', 'S','R','C')) AND "
           "formid > -1 AND f.FOLDERID <> 50001 AND (" + in + "))";
}

int Filter(int runs) {
    std::printf("%u CPUs, load average %s at start\n", std::thread::hardware_concurrency(), LoadAverage().c_str());
    TBenchListener bench(300);
    {
        auto db = test::ConnectTestDatabase(bench.demo);
        const auto start = Clock::now();
        SeedFilter(*db);
        std::printf("seeded %d applications in %d folders in %.1f s\n", FilterApplications, FilterFolders,
                    Milliseconds(Clock::now() - start) / 1000);
    }
    // isql-fb opens its file with an engine of its own, which this process's engine refuses:
    // it reads a copy of the seeded file.
    const std::string copy = bench.root.File("anchor.fdb");
    // The copy is taken once, after seeding and before the first run, so every isql-fb run reads
    // the same seeded data.
    std::filesystem::copy_file(bench.demo, copy);
    const std::string meta = "<PMS_2_QIR_input user_name=\"" + std::string(UserName) + "\" password=\"" +
                             EncodeStringBase64(Password) +
                             "\" language=\"en\"><information><folder>Filtered</folder></information></PMS_2_QIR_input>";
    Te3SOAPParser envelope;
    envelope.Namespace = GatewayServiceNamespace;
    envelope.SetMethodName("information");
    envelope.SetParam("meta", meta);
    const std::string request = TBenchListener::HttpRequest(envelope.BuildEnvelope());
    const TDatabaseLogin login = test::TestLogin();
    // OUTPUT /dev/null throws the select's rows away. The second OUTPUT restores output, so the
    // closing select prints 'listed'.
    const std::string script = bench.root.Write(
        "filter.sql", "CONNECT '" + copy + "' USER '" + login.UserName + "' PASSWORD '" + login.Password +
                          "';\nOUTPUT /dev/null;\n" + FilterSelect() + ";\nOUTPUT;\nSELECT 'listed' FROM RDB$DATABASE;\n");
    test::RawHttpClient client(bench.Port());
    // Each run sends the request once on the kept connection, then runs isql-fb once, so the two
    // take turns.
    for (int run = 1; run <= runs; ++run) {
        auto start = Clock::now();
        client.Send(request);
        const test::RawHttpAnswer answer = client.Read();
        // Time is in seconds. The count of "application_ID=" in the body is taken as the number of
        // applications listed.
        const double gateway = Milliseconds(Clock::now() - start) / 1000;
        std::size_t listed = 0;
        for (auto at = answer.Body.find("application_ID="); at != std::string::npos;
             at = answer.Body.find("application_ID=", at + 1))
            ++listed;
        const double isql = bench::IsqlSeconds(script);
        // The ratio prints 0 when isql-fb reports no time.
        std::printf("run %d: gateway %.2f s for %zu applications listed (HTTP %d); isql-fb %.2f s; ratio %.2f; load %s\n",
                    run, gateway, listed, answer.Status, isql, isql > 0 ? gateway / isql : 0.0,
                    LoadAverage().c_str());
        std::fflush(stdout);
    }
    return 0;
}

} // namespace
} // namespace eqir

int main(int argc, char** argv) {
    std::string serveDir;
    bool shares = false, filter = false;
    int cacheSeconds = 300, guiSessions = 64, requests = 200, gatewayWorkers = 0;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // value() takes the next argument and advances i past it, so "--requests 500" consumes
            // both words; a flag given last with no value throws.
            const auto value = [&]() -> std::string {
                if (i + 1 >= argc)
                    throw std::invalid_argument(arg + " needs a value");
                return argv[++i];
            };
            // Negative worker counts become 0, and --requests below 20 becomes 20.
            if (arg == "--serve")
                serveDir = value();
            else if (arg == "--shares")
                shares = true;
            else if (arg == "--filter")
                filter = true;
            else if (arg == "--cache-seconds")
                cacheSeconds = std::stoi(value());
            else if (arg == "--gateway-workers")
                gatewayWorkers = std::max(0, std::stoi(value()));
            else if (arg == "--gui-sessions")
                guiSessions = std::stoi(value());
            else if (arg == "--requests")
                requests = std::max(20, std::stoi(value()));
            else
                throw std::invalid_argument("unknown argument " + arg);
        }
        // Exactly one mode must be given. Usage errors exit with 2, and failures while running
        // exit with 1.
        if (int(!serveDir.empty()) + int(shares) + int(filter) != 1)
            throw std::invalid_argument("give --serve DIR, --shares or --filter");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    rlimit limit{};
    // Raises the soft open-file limit to the hard one, so the process can hold as many descriptors
    // as the hard limit allows. A failed getrlimit leaves the limit as it is.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    try {
        // The filter mode always makes three runs; --requests does not apply to it.
        if (filter)
            return eqir::Filter(3);
        return shares ? eqir::Shares(requests)
                      : eqir::Serve(serveDir, cacheSeconds, guiSessions, static_cast<unsigned>(gatewayWorkers));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_gateway_requests: %s\n", e.what());
        return 1;
    }
}
