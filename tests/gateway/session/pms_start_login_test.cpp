/*
 * Tests how the login is found at the start of a PMS request. PMSLoginInEnvelope reads the user
 * name, password, mode and action from the "meta" parameter of a SOAP or MTOM envelope.
 * PMSEnvelopeAtStart takes that envelope out of a plain or multipart body. Both tests are tables
 * of cases whose results are compared as text, and a mismatch streams the failing case's name.
 */
#include "foundation/base64.h"
#include "foundation/xml_simple.h"
#include "gateway/documents/pms_input.h"
#include "gateway/session/pms_start_login.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir {
namespace {

// Flattens a login to user/password/mode/action so one string in the table can hold it, and gives
// "none" when no login was found. In the cases, the information action gives ActionType 6 and
// validate gives 0; mode='Production' gives Mode 1, while an absent mode gives 0.
std::string StartLoginText(const std::optional<TPMSStartLogin>& login) {
    if (!login)
        return "none";
    return login->UserName + "/" + login->Password + "/" + std::to_string(login->Mode) + "/" +
           std::to_string(login->ActionType);
}

// The login is read where the whole message's reader reads "meta", in the forms a client may
// write it; a name anywhere else, or a document the whole request would not read, gives none.
TEST(PMSStartLoginTest, TheLoginIsReadFromTheRequestDocumentAtTheStart) {
    // The document carries the password in Base64, but the expected text holds "s&cret", so the
    // reader must decode it. The ampersand must also survive the XML escaping that the cases wrap
    // around the document.
    const std::string pw = EncodeStringBase64("s&cret");
    // Left unclosed on purpose: the root's start tag and the action element's start tag are
    // enough. The cut cases show that losing either one gives none.
    const std::string doc =
        "<PMS_2_QIR_input user_name=\"anna\" password=\"" + pw + "\"><information/>";
    // Opens the envelope, its body and the body's first element without closing any of them. Each
    // case appends meta as a child of that first element.
    const std::string soapHead =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"e\"><SOAP-ENV:Body>"
        "<p:information xmlns:p=\"urn\">";
    // Puts meta in the SOAP header under a default namespace; this yields a login only when the
    // case is read as MTOM.
    const std::string mtomHead = "<s:Envelope xmlns:s=\"e\"><s:Header><meta xmlns=\"t\">";
    // Each case holds the envelope text, whether it is read as MTOM, and the expected flattened
    // login.
    const struct {
        const char* Name;
        bool Mtom;
        std::string Envelope;
        std::string Login;
    } cases[] = {
        {"escaped, as clients write it", false, soapHead + "<p:meta>" + XMLEscape(doc),
         "anna/s&cret/0/6"},
        {"in character data", false, soapHead + "<p:meta><![CDATA[" + doc + "]]></p:meta>",
         "anna/s&cret/0/6"},
        {"after a declaration and a comment", false,
         soapHead + "<p:meta>" + XMLEscape("<?xml version=\"1.0\"?><!-- c -->\n" + doc),
         "anna/s&cret/0/6"},
        {"after another parameter", false, soapHead + "<p:x>1</p:x><p:meta>" + XMLEscape(doc),
         "anna/s&cret/0/6"},
        {"quoted with apostrophes, production, validate", false,
         soapHead + "<meta>" +
             XMLEscape("<r user_name='a&amp;b' mode='Production' password='" + pw +
                       "'><validate pdf_preview='no'>"),
         "a&b/s&cret/1/0"},
        {"MTOM: in the header", true, mtomHead + XMLEscape(doc), "anna/s&cret/0/6"},
        {"MTOM: after a header entry", true,
         "<s:Envelope><s:Header><To>x</To><meta>" + XMLEscape(doc), "anna/s&cret/0/6"},
        {"MTOM: in the body", true, "<s:Envelope><s:Header/><s:Body><meta>" + XMLEscape(doc),
         "none"},
        {"SOAP: in the header", false, mtomHead + XMLEscape(doc), "none"},
        {"in the body's second element", false,
         soapHead + "</p:information><p:other><p:meta>" + XMLEscape(doc), "none"},
        {"nested deeper", false, soapHead + "<p:x><p:meta>" + XMLEscape(doc), "none"},
        {"in a comment", false,
         soapHead + "<!--<p:meta>" + XMLEscape(doc) + "</p:meta>--><p:meta>x", "none"},
        {"an empty meta first", false, soapHead + "<p:meta/><p:meta>" + XMLEscape(doc), "none"},
        {"an element inside meta", false, soapHead + "<p:meta>" + doc, "none"},
        {"an attribute named so", false, soapHead + "<p:meta a=\"" + XMLEscape(doc) + "\">",
         "none"},
        {"no password", false,
         soapHead + "<p:meta>" + XMLEscape("<r user_name=\"anna\"><information/>"), "none"},
        {"names in the action element only", false,
         soapHead + "<p:meta>" +
             XMLEscape("<r><information user_name=\"anna\" password=\"" + pw + "\"/>"),
         "none"},
        {"an internal subset", false,
         soapHead + "<p:meta>" + XMLEscape("<!DOCTYPE r [<!ENTITY e \"x\">]>" + doc), "none"},
        {"an unknown action", false,
         soapHead + "<p:meta>" + XMLEscape("<r user_name=\"anna\" password=\"\"><inform/>"),
         "none"},
        {"cut before the action", false,
         soapHead + "<p:meta>" + XMLEscape("<r user_name=\"anna\" password=\"\">"), "none"},
        {"cut inside the root", false,
         soapHead + "<p:meta>" + XMLEscape("<r user_name=\"anna\" pass"), "none"},
        {"not an envelope", false, "<Other><Body><m><meta>" + XMLEscape(doc), "none"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StartLoginText(PMSLoginInEnvelope(c.Envelope, c.Mtom)), c.Login) << c.Name;
}

// The envelope is the body, or the first XML part of a multipart one.
TEST(PMSStartLoginTest, TheEnvelopeIsTheFirstXMLPartOfAMultipartBody) {
    // Envelope is the expected text, empty when no envelope is found. A found envelope runs to the
    // body's end or stops before the next CRLF and boundary line. The boundary comes from the
    // content type, quoted or not, or from the body's first line when the type names none. An XOP
    // part counts only when its type parameter names text/xml.
    const struct {
        const char* Name;
        std::string ContentType;
        std::string Body;
        std::string Envelope;
    } cases[] = {
        {"plain", "text/xml; charset=utf-8", "<E>x", "<E>x"},
        {"multipart", "Multipart/Related; boundary=B",
         "--B\r\nContent-Type: text/xml\r\n\r\n<E/>\r\n--B\r\nContent-Type: "
         "application/zip\r\n\r\nzz",
         "<E/>"},
        {"quoted boundary, XOP root, cut",
         "multipart/related; type=\"application/xop+xml\";boundary=\"B=1\"",
         "pre\r\n--B=1\r\nContent-Type: application/xop+xml;type=\"text/xml\"\r\n\r\n<E>abc",
         "<E>abc"},
        {"boundary from the first line", "multipart/related",
         "--X\r\nContent-Type: text/xml\r\n\r\n<E/>\r\n--X--\r\n", "<E/>"},
        {"a file before the envelope", "multipart/related; boundary=B",
         "--B\r\nContent-Type: application/zip\r\n\r\nzz\r\n--B\r\nContent-Type: "
         "text/xml\r\n\r\n<E/>",
         "<E/>"},
        {"a file cut before the envelope", "multipart/related; boundary=B",
         "--B\r\nContent-Type: application/zip\r\n\r\nzzzz", ""},
        {"XOP not naming XML", "multipart/related; boundary=B",
         "--B\r\nContent-Type: application/xop+xml\r\n\r\n<E/>", ""},
        {"headers cut", "multipart/related; boundary=B", "--B\r\nContent-Type: text/xml\r\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PMSEnvelopeAtStart(c.ContentType, c.Body), c.Envelope) << c.Name;
}

} // namespace
} // namespace eqir
