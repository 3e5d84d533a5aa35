/*
 * Drives DoGetDocument over a temporary tree holding configuration descriptions, DTDs, help pages
 * and an alias folder, and checks which request paths are answered and with what body and content
 * type. A description's %HREF% placeholder is replaced by an address taken from the SOAP listener
 * URL or from the request's Host header, and each of its lines ends with CRLF. Other tests check
 * that climbing paths, escaped separators and symbolic links never reach a file outside the folder
 * a path is served from. They also check that a description link never reaches the configuration
 * file or dictionary.
 */
#include "server/host/web_documents.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace eqir {
namespace {

class WebDocumentsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The config files hold %HREF%. Both bin/dtd and config/dtd have an x.dtd with different
        // text, so the table can show which folder wins.
        dir.Write("root/config/eQIR3_WSDL.htm", "<html>%HREF%/wsdl</html>\n");
        dir.Write("root/config/IIeQIR3Service.xml", "<d loc=\"%HREF%/soap/IIeQIR3Service\"/>\n");
        dir.Write("root/config/Other.xml", "<o>%HREF%</o>");
        dir.Write("root/config/MTOMPMS.wsdl", "<w>%HREF%</w>");
        dir.Write("root/config/IIPMSGateway.xml", "<g loc=\"%HREF%/soap/IIPMSGateway\"/>");
        dir.Write("root/bin/dtd/x.dtd", "<!ELEMENT x ANY>");
        dir.Write("root/config/dtd/x.dtd", "<!ELEMENT configured ANY>");
        dir.Write("root/config/dtd/y.dtd", "<!ELEMENT y ANY>");
        dir.Write("webhelp/index.htm", "help");
        dir.Write("docs/a b.htm", "alias file");
        dir.Write("secret.txt", "secret");
        folders.ConfigDir = dir.File("root/config/");
        folders.ApplHome = dir.File("root");
        folders.ProgramDir = dir.File("root/bin");
        // The alias is a name=folder entry that maps the URL prefix /docs to the docs folder.
        folders.Aliases.Add("docs=" + dir.File("docs"));
        // A fixed listener URL. The table shows which descriptions take it and which take the Host
        // header instead.
        folders.SoapListenerUrl = [] { return std::string("http://10.1.2.3:21000"); };
    }
    // The Host header carries a port, so each served address shows whether it came from the
    // request or from the listener.
    THttpRequest Get(const std::string& path, const std::string& query = "") {
        THttpRequest r;
        r.Method = "GET";
        r.Path = path;
        r.Query = query;
        r.Host = "server.example:8080";
        r.Version = "HTTP/1.1";
        return r;
    }

    test::TempDir dir;
    TWebDocumentFolders folders;
};

TEST_F(WebDocumentsTest, AnswersTheDocumentTable) {
    struct Case {
        const char* Path;
        const char* Query;
        bool Found;
        const char* Body;
        const char* Type;
    };
    // Matching ignores case and a trailing slash. /wsdl alone gives the HTML page, and
    // /wsdl/<name> serves <name>.xml from config. Service descriptions take the listener address
    // while Other.xml takes the Host one, and /mtom/IIPMSGateway needs the WSDL query. x.dtd comes
    // from bin/dtd even though config/dtd also has one. Paths climbing with .., %2F, backslashes
    // or a doubled leading slash are not found.
    const Case cases[] = {
        {"/wsdl", "", true, "<html>http://server.example:8080/wsdl</html>\r\n", "text/html"},
        {"/WSDL/", "", true, "<html>http://server.example:8080/wsdl</html>\r\n", "text/html"},
        {"/wsdl/IIeQIR3Service", "", true,
         "<d loc=\"http://10.1.2.3:21000/soap/IIeQIR3Service\"/>\r\n",
         "text/xml; charset=\"utf-8\""},
        {"/wsdl/Other", "", true, "<o>http://server.example:8080</o>\r\n",
         "text/xml; charset=\"utf-8\""},
        // The gateway's services live on the SOAP listener too.
        {"/mtom/IIPMSGateway", "WSDL", true, "<w>http://10.1.2.3:21000</w>\r\n",
         "text/xml; charset=\"utf-8\""},
        {"/wsdl/IIPMSGateway", "", true, "<g loc=\"http://10.1.2.3:21000/soap/IIPMSGateway\"/>\r\n",
         "text/xml; charset=\"utf-8\""},
        {"/dtd/x.dtd", "", true, "<!ELEMENT x ANY>", "application/xml-dtd"},
        {"/DTD/x.dtd", "", true, "<!ELEMENT x ANY>", "application/xml-dtd"},
        // Where an install lays them out, when the program's folder has none of that name.
        {"/dtd/y.dtd", "", true, "<!ELEMENT y ANY>", "application/xml-dtd"},
        {"/Dtd/Y.DTD", "", true, "<!ELEMENT y ANY>", "application/xml-dtd"},
        {"/dtd/eqir3-server.conf", "", false, "", ""},
        {"/dtd/../config/eqir3-server.conf", "", false, "", ""},
        {"/webhelp/index.htm", "", true, "help", "text/html"},
        {"/docs/a%20b.htm", "", true, "alias file", "text/html"},
        {"/DOCS/a%20b.htm", "", true, "alias file", "text/html"},
        {"/mtom/IIPMSGateway", "", false, "", ""},
        {"/wsdl/Missing", "", false, "", ""},
        {"/unknown", "", false, "", ""},
        {"/docs/../secret.txt", "", false, "", ""},
        {"/dtd/../../../secret.txt", "", false, "", ""},
        {"/docs/..%2F..%2Fsecret.txt", "", false, "", ""},
        {"/docs\\..\\secret.txt", "", false, "", ""},
        {"/wsdl/../../secret", "", false, "", ""},
        {"//etc/passwd", "", false, "", ""},
    };
    for (const Case& c : cases) {
        THttpAnswer answer;
        const bool found = DoGetDocument(folders, Get(c.Path, c.Query), answer);
        EXPECT_EQ(found, c.Found) << c.Path;
        // Body and type are compared only when both sides say found, so a wrong found flag is
        // reported once rather than three times.
        if (found && c.Found) {
            EXPECT_EQ(answer.Body, c.Body) << c.Path;
            EXPECT_EQ(answer.ContentType, c.Type) << c.Path;
            EXPECT_EQ(answer.Status, 200);
        }
    }
}

// The SOAP listener's address is loopback where no "IPAddress" is set and the host name
// resolves to it: a client that came by another name gets that name, with the listener's port.
TEST_F(WebDocumentsTest, AClientThatCameByAnotherNameGetsNoLoopbackAddress) {
    struct Case {
        const char* Listener;
        const char* Host; // the request's Host header
        const char* Href;
    };
    // A loopback listener reached through another Host name gets that name with the listener's
    // port, and a bracketed IPv6 host keeps its brackets. A Host that is itself loopback, empty,
    // or holds quotes and markup leaves the listener address. A listener that is not loopback is
    // never replaced.
    const Case cases[] = {
        {"http://127.0.1.1:21000", "server.example:8080", "http://server.example:21000"},
        {"http://127.0.1.1:21000", "10.1.2.3", "http://10.1.2.3:21000"},
        {"http://localhost:21000", "[2001:db8::1]:8080", "http://[2001:db8::1]:21000"},
        {"http://127.0.1.1:21000", "localhost:8080", "http://127.0.1.1:21000"},
        {"http://127.0.1.1:21000", "127.0.0.1:8080", "http://127.0.1.1:21000"},
        {"http://127.0.1.1:21000", "[::1]:8080", "http://127.0.1.1:21000"},
        {"http://127.0.1.1:21000", "", "http://127.0.1.1:21000"},
        {"http://127.0.1.1:21000", "a\"/><x y=\":80", "http://127.0.1.1:21000"},
        {"http://10.1.2.3:21000", "server.example:8080", "http://10.1.2.3:21000"},
    };
    for (const Case& c : cases) {
        // The lambda captures c by reference, so it is valid only for this iteration and is
        // replaced on the next one.
        folders.SoapListenerUrl = [&] { return std::string(c.Listener); };
        THttpRequest request = Get("/wsdl/IIeQIR3Service");
        request.Host = c.Host;
        THttpAnswer answer;
        ASSERT_TRUE(DoGetDocument(folders, request, answer)) << c.Host;
        EXPECT_EQ(answer.Body, std::string("<d loc=\"") + c.Href + "/soap/IIeQIR3Service\"/>\r\n")
            << c.Listener << " " << c.Host;
    }
}

TEST_F(WebDocumentsTest, WithoutAnApplicationTheHostHeaderFillsHref) {
    // With no listener callback, every description, service ones included, takes the Host header.
    folders.SoapListenerUrl = nullptr;
    THttpAnswer answer;
    ASSERT_TRUE(DoGetDocument(folders, Get("/wsdl/IIeQIR3Service"), answer));
    EXPECT_EQ(answer.Body, "<d loc=\"http://server.example:8080/soap/IIeQIR3Service\"/>\r\n");
    // The formatted answer is the status line, the content type, a Content-Length equal to the
    // body's byte count, a blank line and then the body.
    EXPECT_EQ(FormatHttpAnswer("HTTP/1.1", answer),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                  std::to_string(answer.Body.size()) + "\r\n\r\n" + answer.Body);
}

TEST_F(WebDocumentsTest, ASymlinkOutOfTheAliasFolderIsRefused) {
    // The link sits inside docs but points at a file outside it. It is judged by its target, so it
    // is not found.
    std::filesystem::create_symlink(dir.File("secret.txt"), dir.File("docs/link.txt"));
    THttpAnswer answer;
    EXPECT_FALSE(DoGetDocument(folders, Get("/docs/link.txt"), answer));
}

// "/wsdl/<name>" serves descriptions of the configuration folder: a link there is followed
// only to another description, never to the configuration file or the dictionary beside them.
TEST_F(WebDocumentsTest, ADescriptionLinkServesOnlyADescription) {
    namespace fs = std::filesystem;
    // This file holds a password value, and the loop's last check makes sure that value never
    // appears in any body.
    dir.Write("root/config/eqir3-server.conf", "[Database]\nPassword=masterkey\n");
    dir.Write("root/config/eqir3-server.lgf", "dictionary");
    // These are relative and absolute links to the configuration file and the dictionary, links to
    // two other descriptions, and one link that climbs out of the tree.
    fs::create_symlink("eqir3-server.conf", dir.File("root/config/Conf.xml"));
    fs::create_symlink(dir.File("root/config/eqir3-server.conf"), dir.File("root/config/Full.xml"));
    fs::create_symlink("eqir3-server.lgf", dir.File("root/config/Lgf.xml"));
    fs::create_symlink("Other.xml", dir.File("root/config/Same.xml"));
    fs::create_symlink("MTOMPMS.wsdl", dir.File("root/config/Mtom.xml"));
    fs::create_symlink("../../secret.txt", dir.File("root/config/Out.xml"));
    struct Case {
        const char* Path;
        const char* Body; // empty: not served
    };
    const Case cases[] = {
        {"/wsdl/Conf", ""},
        {"/wsdl/Full", ""},
        {"/wsdl/Lgf", ""},
        {"/wsdl/Out", ""},
        {"/wsdl/Same", "<o>http://server.example:8080</o>\r\n"},
        {"/wsdl/Mtom", "<w>http://server.example:8080</w>\r\n"},
    };
    for (const Case& c : cases) {
        THttpAnswer answer;
        const bool found = DoGetDocument(folders, Get(c.Path), answer);
        // An empty expected body means the path must not be found.
        EXPECT_EQ(found, *c.Body != '\0') << c.Path;
        if (found) {
            EXPECT_EQ(answer.Body, c.Body) << c.Path;
        }
        EXPECT_EQ(answer.Body.find("masterkey"), std::string::npos) << c.Path;
    }
}

TEST_F(WebDocumentsTest, EveryServedFolderIsItsOwnBaseForLinks) {
    namespace fs = std::filesystem;
    dir.Write("root/data/eVAM.fdb", "database");
    dir.Write("webhelp/pages/topic.htm", "topic");
    // Links from the help folder to config, to data or to a single config file, and from a DTD
    // folder to config, are refused even where the target is served under another path. Links that
    // resolve inside the help folder are served.
    fs::create_symlink(dir.File("root/config"), dir.File("webhelp/cfg"));
    fs::create_symlink("../root/data", dir.File("webhelp/data"));
    fs::create_symlink(dir.File("root/config/Other.xml"), dir.File("webhelp/other.xml"));
    fs::create_symlink(dir.File("root/config"), dir.File("root/bin/dtd/cfg"));
    // The link is made before its target exists and the file is written next, so the refusal does
    // not come from a dangling link.
    fs::create_symlink(dir.File("root/config/eqir3-server.conf"), dir.File("root/config/dtd/conf"));
    dir.Write("root/config/eqir3-server.conf", "[Database]\nPassword=masterkey\n");
    fs::create_symlink(dir.File("webhelp/pages"), dir.File("webhelp/inside"));
    fs::create_symlink("pages/topic.htm", dir.File("webhelp/short.htm"));
    struct Case {
        const char* Path;
        const char* Body; // empty: not served
    };
    // /webhelp itself, with or without a slash, names a folder rather than a file, so nothing is
    // served.
    const Case cases[] = {
        {"/webhelp/cfg/eQIR3_WSDL.htm", ""}, // the configuration beside the help folder
        {"/webhelp/data/eVAM.fdb", ""},      // the database
        {"/webhelp/other.xml", ""},
        {"/dtd/cfg/Other.xml", ""},
        {"/dtd/conf", ""},
        {"/webhelp/inside/topic.htm", "topic"}, // links that stay inside are fine
        {"/webhelp/short.htm", "topic"},
        {"/webhelp/pages/topic.htm", "topic"},
        {"/webhelp", ""},
        {"/webhelp/", ""},
    };
    for (const Case& c : cases) {
        THttpAnswer answer;
        const bool found = DoGetDocument(folders, Get(c.Path), answer);
        EXPECT_EQ(found, *c.Body != 0) << c.Path;
        if (found) {
            EXPECT_EQ(answer.Body, c.Body) << c.Path;
        }
    }
}

} // namespace
} // namespace eqir
