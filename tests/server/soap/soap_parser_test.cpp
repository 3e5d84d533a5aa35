/*
 * Checks Te3SOAPParser as an envelope writer and as an envelope reader, mostly by setting two code
 * paths against each other: BuildEnvelope against BuildTreeEnvelope for writing, and
 * ParsePlainEnvelope, ParseTreeEnvelope and ParseEnvelope against one another for reading.
 * Envelope and Soap assemble envelope texts, AddressCall fills the fields that both writers share,
 * and Describe flattens a parser's fields and parameter list into one string. Outcome turns one
 * reading into that string, or into the text of its exception, so that any two paths can be
 * compared by plain string equality. Further tests cover the case-blind parameter list with its
 * attributes, batches and moved values; memory, processor-time and stop budgets; the per-process
 * name hash; the work folder; multipart messages; and SessionIdAtStart.
 */
#include "server/soap/soap_parser.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/config.h"
#include "foundation/xml_simple.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/soap/mtom_parser.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace eqir {
namespace {

// The declaration the writer emits, ending in CR LF; Envelope puts it in front of every expected
// text, so any change to the writer's declaration shows up in every golden case at once.
const std::string Decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
// The root start tag is left without its closing '>' so that Envelope can append the gateway's
// extra namespace declaration first; the declared prefixes cover the SOAP-ENV, xsi and xsd names
// that the expected bodies use.
const std::string EnvelopeStart =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"";

/// The writer's layout: Body at four blanks, its child at eight, the root's end tag at two.
std::string Envelope(bool gateway, const std::vector<std::string>& bodyLines) {
    // In the gateway dialect one more declaration binds the p: prefix used on gateway elements;
    // otherwise the tag closes at once. For example, Envelope(false, {"X"}) gives Decl, the start
    // tag, ">", then CR LF plus four blanks and the Body start tag, CR LF and X, the Body end tag,
    // and the root end tag.
    std::string s = Decl + EnvelopeStart +
                    (gateway ? " xmlns:p=\"http://eqir3-gateway/pms/types\">" : ">") +
                    "\r\n    <SOAP-ENV:Body>";
    // A CR LF is put before each body line, so callers pass lines without breaks but with their
    // own indentation; an empty vector gives an empty Body whose start and end tags sit on
    // adjacent lines.
    for (const std::string& line : bodyLines)
        s += "\r\n" + line;
    // No line break follows the root's end tag, so the expected text ends exactly at its '>'.
    return s + "\r\n    </SOAP-ENV:Body>\r\n  </SOAP-ENV:Envelope>";
}

/// Sets what both envelope writers put around a call: dialect, method, session and request.
void AddressCall(Te3SOAPParser& parser, const std::string& ns, const char* method, const char* user,
             const char* request) {
    // SetMethodName is used rather than assigning MethodName because it strips surrounding quotes
    // (see MessageOperations), which keeps a case filled here equal to one filled by hand in
    // GoldenEnvelopes.
    parser.Namespace = ns;
    parser.SetMethodName(method);
    parser.SetServerUserID(user);
    parser.RequestID = request;
}

// The expectations show the writer's rules: a response leaves out the request parameters; CR LF
// becomes character references while <, & and " become entities; a non-empty FaultString replaces
// the whole response with a Fault; and the gateway namespace, matched in any case, switches to
// p:-prefixed elements.
TEST(SoapParserTest, GoldenEnvelopes) {
    // Fill changes a fresh parser, so each case starts from the default fields; Expected is built
    // with Envelope so the layout is defined in one place.
    struct TCase {
        const char* Name;
        std::function<void(Te3SOAPParser&)> Fill;
        std::string Expected;
    };
    const std::vector<TCase> cases = {
        {"ExecuteEvent response of the GUI engine service",
         [](Te3SOAPParser& p) {
             p.Namespace = GUIEngineServiceNamespace;
             p.SetMethodName("ExecuteEvent");
             // Set on purpose: a response writes only ServerUserID, RequestID and return, so this
             // parameter must not appear in the expected text.
             p.SetParam("EventName", "request parameters are not written back");
             p.SetServerUserID("00A1B2");
             p.RequestID = "17";
             // The value holds CR LF pairs and each of <, & and ", so the expected text checks
             // that line breaks become &#xD;&#xA; references and reserved characters become named
             // entities, while ';' and the braces stay as they are.
             p.SetReturn("{\r\n;\r\nmniOpen.Enabled\r\n1<2 & \"q\"\r\n;\r\n}");
         },
         Envelope(false,
                  {"        <m:ExecuteEventResponse "
                   "xmlns:m=\"urn:SOAPServer_Intf-IIeQIR3Service\">",
                   "            <ServerUserID xsi:type=\"xsd:string\">00A1B2</ServerUserID>",
                   "            <RequestID xsi:type=\"xsd:string\">17</RequestID>",
                   "            <return xsi:type=\"xsd:string\">{&#xD;&#xA;;&#xD;&#xA;"
                   "mniOpen.Enabled&#xD;&#xA;1&lt;2 &amp; &quot;q&quot;&#xD;&#xA;;&#xD;&#xA;}"
                   "</return>",
                   "        </m:ExecuteEventResponse>"})},
        {"fault of a fresh parser", [](Te3SOAPParser& p) { p.FaultString = "Session not found"; },
         Envelope(false, {"        <SOAP-ENV:Fault>",
                          "            <faultcode>SOAP-ENV:Server.</faultcode>",
                          "            <faultstring>Session not found</faultstring>",
                          "            <faultactor></faultactor>", "        </SOAP-ENV:Fault>"})},
        {"fault wins over a response",
         [](Te3SOAPParser& p) {
             // With a fault set, the return value is dropped, the faultcode is 'SOAP-ENV:Server.'
             // followed by MethodName, and the faultactor is the session id; the case above it,
             // with no method and no session, gives a bare 'SOAP-ENV:Server.' and an empty
             // faultactor.
             p.SetMethodName("GetFile");
             p.SetServerUserID("S1");
             p.SetReturn("ignored");
             p.FaultString = "no file";
         },
         Envelope(false, {"        <SOAP-ENV:Fault>",
                          "            <faultcode>SOAP-ENV:Server.GetFile</faultcode>",
                          "            <faultstring>no file</faultstring>",
                          "            <faultactor>S1</faultactor>", "        </SOAP-ENV:Fault>"})},
        {"gateway method request with an attachment",
         [](Te3SOAPParser& p) {
             // This lower-case spelling of the gateway namespace still selects the gateway layout,
             // and xmlns:m is written exactly as given here rather than as the constant is spelt.
             p.Namespace = "urn:soapserver_intf-iipmsgateway";
             p.SetMethodName("validate");
             // A gateway request writes neither ServerUserID nor RequestID, so this text must be
             // absent from the output.
             p.SetServerUserID("not written in a gateway request");
             // In the gateway dialect the single quotes in this value come out as &apos;,
             // alongside &lt; and &gt;.
             p.SetParam("PMSRequest", "<r a='1'/>");
             // SetAttachment adds a parameter whose href is 'cid:' followed by the file's base
             // name without its extension, so 'pkg.zip' gives cid:pkg; with false the parameter is
             // named 'attachment', with true 'rattachment' (see MessageOperations).
             p.SetAttachment("/work/out/pkg.zip", false);
         },
         Envelope(true, {"        <m:validate xmlns:m=\"urn:soapserver_intf-iipmsgateway\">",
                         "            <p:PMSRequest>&lt;r a=&apos;1&apos;/&gt;</p:PMSRequest>",
                         "            <p:attachment href=\"cid:pkg\"></p:attachment>",
                         "        </m:validate>"})},
        {"gateway response",
         [](Te3SOAPParser& p) {
             // In a gateway response ServerUserID and RequestID take the p: prefix and carry no
             // xsi:type, while return keeps the xsi:type form of the other dialect.
             p.Namespace = GatewayServiceNamespace;
             p.SetMethodName("sign");
             p.SetServerUserID("G7");
             p.RequestID = "r1";
             p.SetReturn("0");
         },
         Envelope(true, {"        <m:signResponse xmlns:m=\"urn:SOAPServer_Intf-IIPMSGateway\">",
                         "            <p:ServerUserID>G7</p:ServerUserID>",
                         "            <p:RequestID>r1</p:RequestID>",
                         "            <return xsi:type=\"xsd:string\">0</return>",
                         "        </m:signResponse>"})},
        {"GUI engine method with parameter attributes",
         [](Te3SOAPParser& p) {
             // Method call in the GUI engine dialect: an empty RequestID is still written as an
             // empty element, and the set parameter follows it.
             p.Namespace = GUIEngineServiceNamespace;
             p.SetMethodName("SetFile");
             p.SetServerUserID("S2");
             p.SetParam("FileName", "a.xml");
             // The attribute is written after xsi:type on that parameter's element, as
             // kind="form".
             p.SetParamAttribute("FileName", "kind", "form");
         },
         Envelope(false,
                  {"        <m:SetFile xmlns:m=\"urn:SOAPServer_Intf-IIeQIR3Service\">",
                   "            <ServerUserID xsi:type=\"xsd:string\">S2</ServerUserID>",
                   "            <RequestID xsi:type=\"xsd:string\"></RequestID>",
                   "            <FileName xsi:type=\"xsd:string\" kind=\"form\">a.xml</FileName>",
                   "        </m:SetFile>"})},
        {"response with an empty namespace",
         [](Te3SOAPParser& p) {
             // With no Namespace set the method element gets an empty xmlns:m, and the empty
             // fields still produce empty elements.
             p.SetMethodName("Connect");
             p.SetReturn("");
         },
         Envelope(false, {"        <m:ConnectResponse xmlns:m=\"\">",
                          "            <ServerUserID xsi:type=\"xsd:string\"></ServerUserID>",
                          "            <RequestID xsi:type=\"xsd:string\"></RequestID>",
                          "            <return xsi:type=\"xsd:string\"></return>",
                          "        </m:ConnectResponse>"})},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Te3SOAPParser parser;
        // Each case fills a parser of its own, so no field set by an earlier case can leak into
        // the text of a later one.
        c.Fill(parser);
        EXPECT_EQ(parser.BuildEnvelope(), c.Expected);
        // A second build gives the same text: every build starts a fresh document.
        EXPECT_EQ(parser.BuildEnvelope(), c.Expected);
    }
}

// Each response is built by BuildEnvelope and by BuildTreeEnvelope, and the two texts must match
// byte for byte; the cases stress escaping (reserved characters, entities already present in a
// value, non-ASCII and control bytes), whitespace-only values, and both dialects.
TEST(SoapParserTest, ResponsesWrittenDirectlyEqualTheDocumentWriter) {
    struct TCase {
        const char* Name;
        const char* Namespace;
        const char* Method;
        const char* User;
        const char* Request;
        const char* Return;
    };
    const std::vector<TCase> cases = {
        {"event answer with line breaks and reserved characters", GUIEngineServiceNamespace,
         "ExecuteEvent", "00A1B2", "17", "{\r\n;\r\nlbl.Caption\r\n1<2 & \"q\" 'a' >\r\n;\r\n}"},
        {"blanks only are left out", GUIEngineServiceNamespace, "ExecuteEvent", " ", "\t", "  "},
        {"a lone line break is written", GUIEngineServiceNamespace, "GetFile", "S", "1", "\r\n"},
        {"leading and trailing blanks are kept", GUIEngineServiceNamespace, "Connect", "S", "r",
         "  x  "},
        {"empty everything", "", "Connect", "", "", ""},
        {"namespace with reserved characters", "urn:a\"b<c&d'e>f", "Connect", "S", "r", "0"},
        {"an entity already in a value is escaped again", GUIEngineServiceNamespace, "ExecuteEvent",
         "S", "&amp;", "&#13;"},
        {"non-ASCII UTF-8 and control bytes", GUIEngineServiceNamespace, "ExecuteEvent", "S", "r",
         "\xc3\xa4\xe2\x82\xac\x01\x1f"},
        {"gateway dialect", GatewayServiceNamespace, "sign", "G7", "r1", "<ok/>"},
        {"gateway dialect in another case", "urn:soapserver_intf-iipmsgateway", "validate", "", "",
         " "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Te3SOAPParser parser;
        // Session and request come in through the shared helper, and the parameter set just below
        // shows that it does not reach a response from either writer.
        AddressCall(parser, c.Namespace, c.Method, c.User, c.Request);
        parser.SetParam("EventName", "request parameters are not written back");
        parser.SetReturn(c.Return);
        // The document writer's text serves as the reference for the direct writer.
        const std::string tree = parser.BuildTreeEnvelope();
        // A difference of a single escaped character or of one left-out blank value fails here.
        EXPECT_EQ(parser.BuildEnvelope(), tree);
        // Both read back to the same fields.
        Te3SOAPParser back;
        // The text is read back to check the session id: a ServerUserID that trims to empty is not
        // written at all, so it reads back as empty text, while any other value comes back
        // unchanged.
        back.ParseEnvelope(tree);
        EXPECT_EQ(back.ServerUserID, Trim(parser.ServerUserID).empty() ? "" : parser.ServerUserID);
    }
}

// Requests (a client's calls, an upload as one parameter) are written as the document writer
// writes them, in both dialects; a parameter with attributes still goes through the writer.
TEST(SoapParserTest, RequestsWrittenDirectlyEqualTheDocumentWriter) {
    using TParams = std::vector<std::pair<std::string, std::string>>;
    struct TCase {
        const char* Name;
        std::string Namespace;
        const char* Method;
        const char* User;
        const char* Request;
        TParams Params;
    };
    // A 3000-byte parameter value stands in this table for an upload sent as one parameter, far
    // longer than every other value.
    const std::string upload(3000, 'Q');
    const std::vector<TCase> cases = {
        {"an event with reserved characters and line breaks", GUIEngineServiceNamespace,
         "ExecuteEvent", "00A1B2", "17",
         {{"SenderClass", ""}, {"EventName", "A_B"}, {"EventValues", "{\r\nx\r\n1<2 & \"q\" 'a' >\r\n}"}}},
        {"an upload", GUIEngineServiceNamespace, "SetFile", "S", "4",
         {{"FileName", upload + "=="}, {"FileType", "FILE"}, {"Path", "C:\\t\\a.zg1"}}},
        {"blank values are left out", GUIEngineServiceNamespace, "GetFile", " ", "\t",
         {{"FileName", "  "}, {"Path", "\r\n"}}},
        {"no session yet and no parameters", GUIEngineServiceNamespace, "Connect", "", "", {}},
        {"empty namespace", "", "Connect", "S", "r", {{"a", "b"}}},
        {"namespace with reserved characters", "urn:a\"b<c&d'e>f", "X", "S", "r", {{"a", "&amp;"}}},
        {"non-ASCII UTF-8 and control bytes", GUIEngineServiceNamespace, "ExecuteEvent", "S", "r",
         {{"EventValues", "\xc3\xa4\xe2\x82\xac\x01\x1f"}}},
        {"gateway dialect", GatewayServiceNamespace, "sign", "G7", "r1",
         {{"Document", "<ok/>"}, {"Empty", " "}, {"Plain", "x"}}},
        {"gateway dialect in another case", "urn:soapserver_intf-iipmsgateway", "validate", "", "",
         {{"v", "1"}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Te3SOAPParser parser;
        AddressCall(parser, c.Namespace, c.Method, c.User, c.Request);
        // Parameters are set in table order; the empty and whitespace-only values among them
        // exercise the rule that such values are left out of the written text.
        for (const auto& [name, value] : c.Params)
            parser.SetParam(name, value);
        const std::string tree = parser.BuildTreeEnvelope();
        EXPECT_EQ(parser.BuildEnvelope(), tree);
        // Read back, the parameters are the ones given.
        Te3SOAPParser back;
        // Here the direct writer's text is read back, whereas the response test reads the tree
        // writer's; the check above makes the two texts equal, so either choice tests the same
        // thing.
        back.ParseEnvelope(parser.BuildEnvelope());
        EXPECT_EQ(back.MethodName, c.Method);
        for (const auto& [name, value] : c.Params) {
            // Only values that survive writing are compared: a value that trims to empty is
            // dropped unless it holds a CR or LF, so in the blank-values case {Path, CR LF} must
            // read back intact while {FileName, two blanks} is not checked.
            if (!Trim(value).empty() || value.find_first_of("\r\n") != std::string::npos) {
                EXPECT_EQ(back.GetParam(name), value) << name;
            }
        }
        // With an attribute the writer is used, and the attribute is written.
        parser.SetParamAttribute("a", "href", "cid:x");
        // SetParamAttribute creates parameter 'a' when it is absent (see
        // ParameterListKeepsAttributesPerEntry), so even the case with no parameters now has an
        // attribute to write, and both builders must still agree on it.
        EXPECT_EQ(parser.BuildEnvelope(), parser.BuildTreeEnvelope());
        EXPECT_NE(parser.BuildEnvelope().find("href=\"cid:x\""), std::string::npos);
    }
}

/// The parser's content as one comparable text.
std::string Describe(const Te3SOAPParser& p) {
    // Fields come first in a fixed order, then each parameter as name=value followed by its
    // attributes as @name=value; two parsers therefore describe alike only when their fields,
    // parameter order and attribute order all match, and ' response' appears only when IsResponse
    // is set.
    std::string s = "method=" + p.MethodName + " user=" + p.ServerUserID + " req=" + p.RequestID +
                    " fault=" + p.FaultString + " return=" + p.ReturnValue +
                    (p.IsResponse ? " response" : "") + " params:";
    // Parameters are walked by index, so their order in the list is part of the description.
    for (int i = 0; i < p.Params.Count(); ++i) {
        const std::string& name = p.Params.Names(i);
        s += " " + name + "=" + p.Params.ValueFromIndex(i);
        for (int a = 0; a < p.Params.AttributeCount(name); ++a)
            s += " @" + p.Params.GetAttributeName(name, a) + "=" +
                 p.Params.GetAttributeValue(name, a);
    }
    return s;
}

// Builds a minimal envelope with the given prefix on Envelope and Body only, the method element
// coming whole in body; only the soap prefix is declared, yet the tables below expect texts using
// 's:', 'SOAP-ENV:' or no prefix to be read as well.
std::string Soap(const std::string& prefix, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<" + prefix +
           "Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n<" + prefix +
           "Body>" + body + "</" + prefix + "Body>\r\n</" + prefix + "Envelope>";
}

// The expectations show how ParseEnvelope reads: prefixes are dropped from names; ServerUserID is
// matched case-blind and kept out of the parameters, while RequestID is both a field and a
// parameter; text and attribute values are unescaped; a later method element overrides earlier
// values; an empty element toggles its parameter; a Fault fills only FaultString; and a method
// ending in Response, in any case, sets IsResponse and the return value with an empty MethodName.
TEST(SoapParserTest, ParseEnvelopeTable) {
    struct TCase {
        const char* Name;
        std::string Text;
        std::string Expected;
    };
    const std::vector<TCase> cases = {
        {"foreign prefixes and escaped values",
         Soap("soap:", "<ns0:ExecuteEvent xmlns:ns0=\"urn:x\"><ServerUserID>U1</ServerUserID>"
                       "<RequestID>5</RequestID><EventName kind=\"a&amp;b\">x &lt; y</EventName>"
                       "</ns0:ExecuteEvent>"),
         "method=ExecuteEvent user=U1 req=5 fault= return= params: RequestID=5 "
         "EventName=x < y @kind=a&b"},
        {"no prefix at all",
         Soap("", "<GetFile><serveruserid>U2</serveruserid><Name>f</Name></GetFile>"),
         "method=GetFile user=U2 req= fault= return= params: Name=f"},
        {"two method elements merge, later values replace",
         Soap("SOAP-ENV:", "<m:A><p>1</p><q>2</q></m:A><m:B><p>3</p><r>4</r></m:B>"),
         "method=B user= req= fault= return= params: p=3 q=2 r=4"},
        {"empty parameter added, a second empty one removes it",
         Soap("s:", "<m:A><e></e><k/></m:A><m:A><e></e></m:A>"),
         "method=A user= req= fault= return= params: k="},
        {"fault",
         Soap("soap:", "<soap:Fault><faultcode>c</faultcode><faultstring>broken</faultstring>"
                       "</soap:Fault>"),
         "method= user= req= fault=broken return= params:"},
        {"response in any case",
         Soap("soap:", "<m:ExecuteEventRESPONSE><ServerUserID>S</ServerUserID>"
                       "<return>{&#xD;&#xA;}</return></m:ExecuteEventRESPONSE>"),
         "method= user=S req= fault= return={\r\n} response params:"},
        {"an envelope without body reads nothing", "<soap:Envelope><soap:Header/></soap:Envelope>",
         "method= user= req= fault= return= params:"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Te3SOAPParser parser;
        parser.ParseEnvelope(c.Text);
        EXPECT_EQ(Describe(parser), c.Expected);
    }
}

// The outcome of reading `text` one way: the content, or the text of the refusal.
std::string Outcome(const std::string& text, bool tree) {
    // A fresh parser on each call, so the two readings of one text never share state.
    Te3SOAPParser parser;
    // Any std::exception is caught, so refusals from the XML layer and from the SOAP layer both
    // become comparable text, and two readers that refuse one text must refuse it with the same
    // message.
    try {
        if (tree)
            parser.ParseTreeEnvelope(text);
        else
            parser.ParseEnvelope(text);
    } catch (const std::exception& e) {
        return std::string("refused: ") + e.what();
    }
    return Describe(parser);
}

// One request on a single line, in the form clients send: an xsi prefix that is used but never
// declared, attribute values in both quote styles, and an EventValues value holding CR LF
// references, one hexadecimal and one decimal reference beyond ASCII, and &amp;, &lt; and &gt;.
const std::string PlainRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:NS1=\"urn:SOAPServer_Intf-IIeQIR3Service\"><SOAP-ENV:Body><NS1:ExecuteEvent>"
    "<ServerUserID>U1</ServerUserID><RequestID>7</RequestID><SenderClass>TClient</SenderClass>"
    "<EventName xsi:type=\"xsd:string\">Client.OnClientInit</EventName>"
    "<EventValues xsi:type='xsd:string'>{&#xD;&#xA;;&#xD;&#xA;Text&#xD;&#xA;M&#xFC;ller &amp; "
    "S&#246;hne &lt;a&gt;&#xD;&#xA;;&#xD;&#xA;}&#xD;&#xA;</EventValues>"
    "</NS1:ExecuteEvent></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// Requests in the plain form are read without a document tree; the result must be exactly the
// document reader's, and everything outside that form must go to the document reader.
TEST(SoapParserTest, PlainEnvelopesReadExactlyAsTheDocumentReaderReadsThem) {
    struct TCase {
        const char* Name;
        std::string Text;
        bool Plain; // read without the document tree
    };
    // A literal LF inside EventValues: with it, the writer's layout is declined by the plain
    // reader, while the next case, the same layout with every value on one line, is taken.
    const std::string lf = "\n";
    const std::vector<TCase> cases = {
        {"one line as clients send it", PlainRequest, true},
        {"the writer's layout with line breaks between tags",
         Envelope(false, {"        <NS1:ExecuteEvent xmlns:NS1=\"urn:x\">",
                          "          <ServerUserID>U</ServerUserID>",
                          "          <EventValues>{&#13;" + lf + "}&#xd;&#xa;</EventValues>",
                          "        </NS1:ExecuteEvent>"}),
         false},
        {"the writer's layout, values on one line",
         Envelope(true, {"        <p:Login>", "\t<p:User a = \"1\"  b='2'>x</p:User>", "\t<Empty/>",
                         "        </p:Login>"}),
         true},
        {"empty elements, blanks before the end of tags, end tags in another case",
         Soap("s:", "<m:A ><e></e><k /><v >1 </V ><w\t/>< /m:A>"), false},
        {"empty elements and end tags in another case",
         Soap("s:", "<m:A ><e></e><k /><v > 1 </V ><w\t/></M:a >"), true},
        {"header leaf and no declaration",
         "<Envelope><Header><Auth><User>u</User></Auth></Header><Body><m:A><p>1</p></m:A></Body>"
         "</Envelope>",
         true},
        {"fault",
         Soap("soap:", "<soap:Fault><faultcode>c</faultcode><faultstring>broken &amp; gone"
                       "</faultstring></soap:Fault>"),
         true},
        {"response in any case",
         Soap("soap:", "<m:ExecuteEventRESPONSE><ServerUserID>S</ServerUserID>"
                       "<return>{&#xD;&#xA;}</return></m:ExecuteEventRESPONSE>"),
         true},
        {"no body", "<soap:Envelope><soap:Header/></soap:Envelope>", true},
        {"empty root", "<Envelope/>", true},
        {"root in lower case is refused",
         "<soap:envelope><soap:Body><m:A/></soap:Body></soap:envelope>", false},
        {"literal CR LF in a value", Soap("s:", "<m:A><p>a\r\nb</p></m:A>"), false},
        {"lone LF in a value", Soap("s:", "<m:A><p>a\nb</p></m:A>"), false},
        {"line break in an attribute", Soap("s:", "<m:A><p k=\"a\nb\">x</p></m:A>"), false},
        {"CDATA", Soap("s:", "<m:A><p><![CDATA[a<b]]></p></m:A>"), false},
        {"comment between parameters", Soap("s:", "<m:A><p>1</p><!-- c --><q>2</q></m:A>"), false},
        {"instruction inside", Soap("s:", "<m:A><?pi x?><p>1</p></m:A>"), false},
        {"the same attribute twice", Soap("s:", "<m:A><p k=\"1\" K=\"2\">x</p></m:A>"), false},
        {"attribute without quotes", Soap("s:", "<m:A><p k=1>x</p></m:A>"), false},
        {"Latin-1 bytes",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Envelope><Body><m:A>"
         "<p>M\xFCller</p></m:A></Body></Envelope>",
         false},
        {"parameter with an element inside", Soap("s:", "<m:A><p><q>1</q></p></m:A>"), false},
        {"text after the root", PlainRequest + "tail", false},
        {"text in the body", Soap("s:", "text<m:A><p>1</p></m:A>"), false},
        {"document type", "<!DOCTYPE e SYSTEM \"x\">" + PlainRequest, false},
        {"byte order mark", "\xEF\xBB\xBF" + PlainRequest, false},
        {"end tag of another element", Soap("s:", "<m:A><p>1</q></m:A>"), false},
        {"cut short", PlainRequest.substr(0, PlainRequest.size() - 3), false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Te3SOAPParser plain;
        // ParsePlainEnvelope reports whether it took the text; when it returns false it must leave
        // the parser exactly as a fresh one, which the else branch checks against a
        // default-constructed parser's description.
        EXPECT_EQ(plain.ParsePlainEnvelope(c.Text), c.Plain);
        // The document reader's result, or its refusal text, is the reference for both of the
        // other paths.
        const std::string tree = Outcome(c.Text, true);
        if (c.Plain)
            EXPECT_EQ(Describe(plain), tree);
        else
            EXPECT_EQ(Describe(plain), Describe(Te3SOAPParser())); // untouched
        // ParseEnvelope must give the document reader's outcome whichever path it takes, including
        // the same refusal message for broken text such as the cut-short case.
        EXPECT_EQ(Outcome(c.Text, false), tree);
    }
    // Pins the reference for the client request itself: the prefix is dropped from the method,
    // RequestID also appears as a parameter, xsi:type is kept as an attribute named 'type', and
    // references are decoded to UTF-8 with CR LF kept.
    EXPECT_EQ(Outcome(PlainRequest, false),
              "method=ExecuteEvent user=U1 req=7 fault= return= params: RequestID=7 "
              "SenderClass=TClient EventName=Client.OnClientInit @type=xsd:string "
              "EventValues={\r\n;\r\nText\r\nM\xC3\xBCller & S\xC3\xB6hne <a>\r\n;\r\n}\r\n "
              "@type=xsd:string");
}

// Envelopes changed at random places: whichever way the text is read, the result is the
// document reader's.
TEST(SoapParserTest, ChangedEnvelopesReadAsTheDocumentReaderReadsThem) {
    // Fragments chosen to push a text out of the plain form: markup characters, quotes, line
    // breaks, known and unknown entities, a comment, CDATA, single bytes above ASCII that do not
    // make a whole UTF-8 sequence, a NUL byte, and stray tags.
    const std::vector<std::string> pieces = {
        "<",    ">",    "/",         "\"",    "'",   "=",        " ",
        "\r\n", "\n",   "&amp;",     "&#xD;", "&x;", "<!--c-->", "<![CDATA[x]]>",
        "\xC3", "\xA9", "x",         ":",     "?",   "\t",       std::string(1, '\0'),
        "</p>", "<p>",  "<q a='1'/>"};
    const std::vector<std::string> seeds = {
        PlainRequest, Soap("soap:", "<m:GetFileResponse><return>r</return></m:GetFileResponse>"),
        Soap("s:", "<m:A><p k=\"1\">a</p><q/></m:A>")};
    // A fixed seed, so every run mutates the same 3000 texts and a failure reproduces; the
    // assertion prints the failing text.
    std::mt19937 random(18);
    int plainRead = 0;
    const int rounds = 3000;
    for (int i = 0; i < rounds; ++i) {
        std::string text = seeds[random() % seeds.size()];
        // One or two changes per text, few enough that many mutants stay within the plain form.
        for (int change = 0, changes = 1 + static_cast<int>(random() % 2); change < changes;
             ++change) {
            // The position ranges over size()+1, so an insertion can land at the very end; an
            // erase there removes nothing.
            const std::size_t at = random() % (text.size() + 1);
            // One change in three erases 1 to 3 bytes; the others insert one piece.
            if (random() % 3 == 0)
                text.erase(at, 1 + random() % 3);
            else
                text.insert(at, pieces[random() % pieces.size()]);
        }
        Te3SOAPParser probe;
        // The probe is only counted, to show how many mutants the plain reader took; its content
        // is compared through ParseEnvelope on the next line.
        plainRead += probe.ParsePlainEnvelope(text);
        // ParseEnvelope must match the document reader on every mutant, plain or not, down to the
        // text of a refusal; ASSERT stops at the first mismatch.
        ASSERT_EQ(Outcome(text, false), Outcome(text, true)) << text;
    }
    // Enough of the changed texts stay plain for the comparison to mean something.
    EXPECT_GT(plainRead, rounds / 10);
}

// Values and names a client may send, each read without the document tree exactly as the
// document reader reads them: references of every kind, non-ASCII text, names in other case.
TEST(SoapParserTest, HostileValuesAndNamesReadWithoutTheTreeAsWithIt) {
    struct TCase {
        const char* Name;
        std::string Body;
        bool Plain; // read without the document tree
    };
    // Slices of this 32-byte string place the references at byte offsets 15 (&amp;), 52 (&#x41;)
    // and 68 (&lt;) of the raw value, so they fall at varied places within it.
    const std::string long32 = "0123456789ABCDEF0123456789abcdef";
    const std::vector<TCase> cases = {
        {"every named entity", "<m:A><p>&amp;&apos;&gt;&lt;&quot;</p></m:A>", true},
        {"named entities in another case stay as written",
         "<m:A><p>&AMP;&Apos;&GT;&Lt;&QUOT;</p></m:A>", true},
        {"unknown and unfinished references", "<m:A><p>&x;&nbsp;&bogus;&am &#;&#x;&</p></m:A>",
         true},
        {"numeric references of every form",
         "<m:A><p>&#65;&#x42;&#X43;&#x00000044;&#000000069;&#x20AC;&#x1F600;&#xd;&#xA;&#13;"
         "&#10;</p></m:A>",
         true},
        {"numeric references that name no character",
         "<m:A><p>&#0;&#xD800;&#xDFFF;&#x110000;&#1114112;&#xFFFFFFFF;&#x-1;&#1a;</p></m:A>", true},
        {"references in attributes",
         "<m:A><p k=\"&amp;&#x41;&x;&lt;\" j='&quot;&#34;'>v</p></m:A>", true},
        {"non-ASCII text and names",
         "<m:A><p\xC3\xA4>M\xC3\xBC" "ller &#xFC; \xE2\x82\xAC \xF0\x9F\x98\x80</p\xC3\xA4></m:A>",
         true},
        {"bytes that are not UTF-8", "<m:A><p>\xFF\xFE</p></m:A>", false},
        {"CDATA", "<m:A><p><![CDATA[a&amp;<b>]]></p></m:A>", false},
        {"CDATA-looking text that is escaped", "<m:A><p>&lt;![CDATA[x]]&gt;</p></m:A>", true},
        {"names in another case",
         "<m:A><SERVERUSERID>U</SERVERUSERID><requestid>R</requestid><Param>1</PARAM>"
         "<param>2</param></M:a>",
         true},
        {"the same attribute twice in another case", "<m:A><p kk=\"1\" KK=\"2\">x</p></m:A>",
         false},
        {"names with several colons", "<a:b:c><x:y:z q:r:s=\"1\">v</x:y:z></a:b:c>", true},
        {"a value over several blocks with references at their edges",
         "<m:A><p>" + long32.substr(0, 15) + "&amp;" + long32 + "&#x41;" + long32.substr(0, 10) +
             "&lt;</p></m:A>",
         true},
        {"the session id and request id in a method named like a response",
         "<m:FaultResponse><ServerUserID>&#x41;</ServerUserID><RequestID>&amp;1</RequestID>"
         "<return>&x;</return></m:FaultResponse>",
         true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Every body goes into the same SOAP-ENV envelope, so the cases differ only in their
        // method element.
        const std::string text = Soap("SOAP-ENV:", c.Body);
        Te3SOAPParser plain;
        EXPECT_EQ(plain.ParsePlainEnvelope(text), c.Plain);
        EXPECT_EQ(Outcome(text, false), Outcome(text, true));
    }
    // Pins how references are handled: decimal and hexadecimal ones decode to UTF-8, while an
    // unknown entity, a named entity in upper case, and &#0; stay exactly as written.
    EXPECT_EQ(Outcome(Soap("s:", "<m:A><p>&#65;&#x20AC;&x;&AMP;&#0;</p></m:A>"), false),
              "method=A user= req= fault= return= params: p=A\xE2\x82\xAC&x;&AMP;&#0;");
}

// Each thread reads into lists of its own, kept between envelopes: threads reading at once,
// and an envelope after one much larger than those kept, read right.
TEST(SoapParserTest, EnvelopesReadOnSeveralThreadsAtOnceAndAfterALargeOne) {
    // Builds method Op<id> with session U<id> and `params` parameters p<i>, each carrying the
    // attribute k=<id> and the value id*1000+i followed by an escaped ampersand; for example id 2
    // with 3 parameters gives the values 2000&, 2001& and 2002&.
    const auto envelope = [](int id, int params) {
        std::string body = "<m:Op" + std::to_string(id) + "><ServerUserID>U" +
                           std::to_string(id) + "</ServerUserID>";
        for (int i = 0; i < params; ++i)
            body += "<p" + std::to_string(i) + " k=\"" + std::to_string(id) + "\">" +
                    std::to_string(id * 1000 + i) + "&amp;</p" + std::to_string(i) + ">";
        return Soap("soap:", body + "</m:Op" + std::to_string(id) + ">");
    };
    // Returns empty text on success, 'not plain' when the plain reader declines the text, or the
    // plain reading's description when it differs from the document reader's.
    const auto check = [&](int id, int params) {
        const std::string text = envelope(id, params);
        Te3SOAPParser parser;
        if (!parser.ParsePlainEnvelope(text))
            return std::string("not plain");
        const std::string read = Describe(parser);
        return read == Outcome(text, true) ? std::string() : read;
    };
    EXPECT_EQ(check(1, 600), ""); // more elements and attributes than a thread keeps
    // Read on the same thread right after the 600-parameter envelope, these small ones must come
    // out without anything left over from it.
    EXPECT_EQ(check(2, 3), "");
    EXPECT_EQ(check(3, 0), "");
    // One slot per thread, each written only by its own thread and read only after every join, so
    // the threads need no lock.
    std::vector<std::string> failures(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // A thread stops at its first failure, so the message kept is the first one.
            for (int round = 0; round < 200 && failures[static_cast<std::size_t>(t)].empty(); ++round)
                failures[static_cast<std::size_t>(t)] = check(10 * t + round % 7, (t * 5 + round) % 40);
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& failure : failures)
        EXPECT_EQ(failure, "");
}

// Values taken over (PutValue) end in the list exactly as copied ones (SetValue) do.
TEST(SoapParserTest, ParameterValuesTakenOverEqualValuesCopied) {
    // Names that differ only in ASCII case, empty values that remove entries, two-byte UTF-8
    // names, and the punctuation just outside the letter ranges; IndexOfName is checked against
    // SameText on all of them.
    const std::vector<std::vector<std::pair<std::string, std::string>>> sequences = {
        {{"a", "1"}, {"b", "2"}, {"A", "3"}},
        {{"Name", "v"}, {"NAME", ""}, {"name", "w"}},
        {{"e", ""}, {"E", ""}, {"e", ""}},
        {{"SenderName", "x"}, {"SenderType", "y"}, {"EventName", "z"}, {"RequestID", "r"},
         {"sendername", std::string(40, 'l')}, {"eventNAME", ""}},
        {{"\xC3\xA4", "1"}, {"\xC3\x84", "2"}, {"[", "3"}, {"{", "4"}, {"@", "5"}, {"`", "6"}},
    };
    for (const auto& sequence : sequences) {
        Te3SOAPParser copied, taken;
        for (const auto& [name, value] : sequence) {
            copied.SetParam(name, value);
            std::string moved = value;
            // copied goes through SetParam, while taken hands a moved string straight to the
            // list's PutValue; both must end with the same entries in the same order.
            taken.Params.PutValue(name, std::move(moved));
        }
        EXPECT_EQ(Describe(taken), Describe(copied)) << sequence.front().first;
        // Each name is found where the case-blind comparison finds it first.
        for (const std::string& probe :
             {std::string("A"), std::string("a"), std::string("b"), std::string("NAME"),
              std::string("e"), std::string("SENDERNAME"), std::string("sendertype"),
              std::string("EventNAME"), std::string("requestid"), std::string("\xC3\xA4"),
              std::string("\xC3\x84"), std::string("@"), std::string("`"), std::string("["),
              std::string("{"), std::string(""), std::string("x")}) {
            // The expected index is the first entry that SameText matches in a linear scan, so the
            // hashed IndexOfName must agree with it, including -1 for absent names and for the
            // empty name.
            int expected = -1;
            for (int i = 0; i < taken.Params.Count() && expected < 0; ++i)
                if (SameText(taken.Params.Names(i), probe))
                    expected = i;
            EXPECT_EQ(taken.Params.IndexOfName(probe), expected) << probe;
        }
    }
}

// Answers with long values and reserved characters at every place of a block are written as
// the document writer writes them, whatever room was guessed for them.
TEST(SoapParserTest, LongAnswersWrittenDirectlyEqualTheDocumentWriter) {
    const std::string reserved = "&'><\"\r\n";
    // Lengths around 16, and long runs of a single character, including LF and '&'.
    std::vector<std::string> values = {std::string(15, 'a'), std::string(16, 'b'),
                                       std::string(17, 'c'), std::string(200, 'd'),
                                       std::string(100, '\n'), std::string(64, '&')};
    // Each of the 7 reserved characters is placed at offsets 0, 3, up to 33 of a 40-byte value: 12
    // positions times 7 characters gives 84 values, on top of the 6 above.
    for (std::size_t at = 0; at < 34; at += 3)
        for (const char r : reserved) {
            std::string v(40, 'v');
            v[at] = r;
            values.push_back(v);
        }
    // Namespaces of 120 ampersands and of 60 quotes grow to 600 and 360 bytes once escaped inside
    // the method element's attribute.
    for (const std::string& ns :
         {std::string(GUIEngineServiceNamespace), std::string(GatewayServiceNamespace),
          std::string(120, '&'), std::string(60, '"') + "urn"}) {
        for (const std::string& value : values) {
            Te3SOAPParser parser;
            parser.Namespace = ns;
            parser.SetMethodName("ExecuteEvent");
            // The session id takes the first 20 bytes, so it holds the reserved character only
            // when that sits at offset 18 or below.
            parser.SetServerUserID(value.substr(0, 20));
            parser.RequestID = value;
            parser.SetReturn(value + "{\r\n;\r\nlbl.Caption\r\n" + value + "\r\n}");
            // ASSERT ends the test at the first mismatch, which is printed with its namespace and
            // value.
            ASSERT_EQ(parser.BuildEnvelope(), parser.BuildTreeEnvelope()) << ns << " " << value;
        }
    }
}

TEST(SoapParserTest, TextThatIsNotAnEnvelopeIsRefused) {
    // A root named in lower case, which ParseEnvelope is expected to refuse with an ESOAPError
    // whose message quotes the whole text.
    const std::string lower = "<soap:envelope><soap:Body><m:A/></soap:Body></soap:envelope>";
    Te3SOAPParser parser;
    try {
        parser.ParseEnvelope(lower);
        ADD_FAILURE() << "accepted";
    } catch (const ESOAPError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "SOAP error: Wrong XML format in the SOAP response (\"" + lower + "\")");
    }
    // Text with no markup at all is refused by the XML layer with its own exception type rather
    // than as an ESOAPError.
    EXPECT_THROW(parser.ParseEnvelope("plain text"), EXMLSimpleException);
    // Entity declarations are never expanded: the reader refuses the internal subset.
    EXPECT_THROW(parser.ParseEnvelope("<!DOCTYPE e [<!ENTITY x \"boom\">]>"
                                      "<Envelope><Body><A><p>&x;</p></A></Body></Envelope>"),
                 Exception);
    // After the refusals the parser holds no parameter p from the text with the entity
    // declaration.
    EXPECT_EQ(parser.GetParam("p"), "");
}

TEST(SoapParserTest, ParameterListKeepsAttributesPerEntry) {
    Te3SOAPParser source;
    // An attribute on an absent parameter creates that parameter with an empty value: ParamCount
    // counts it, and GetParam, searching case-blind, gives empty text.
    source.SetParamAttribute("Missing", "href", "cid:a");
    EXPECT_EQ(source.ParamCount(), 1);
    EXPECT_EQ(source.GetParam("missing"), "");
    source.SetParam("Name", "v1");
    // Names are matched case-blind: NAME replaces Name's value, but the first spelling stays, as
    // Describe shows with Name=v2.
    source.SetParam("NAME", "v2");
    source.SetParamAttribute("name", "x", "1");
    source.SetParamAttribute("name", "y", "2");
    // An empty attribute value removes the attribute, which leaves only y on Name.
    source.SetParamAttribute("name", "x", "");
    EXPECT_EQ(Describe(source), "method= user= req= fault= return= params: Missing= @href=cid:a "
                                "Name=v2 @y=2");
    EXPECT_EQ(source.GetParamAttribute("NAME", "Y"), "2");
    EXPECT_EQ(source.GetParamAttribute("none", "y"), "");
    // An out-of-range attribute index and an absent parameter both give empty text rather than
    // failing.
    EXPECT_EQ(source.Params.GetAttributeName("Name", 5), "");
    EXPECT_EQ(source.Params.GetAttributeValue("none", 0), "");

    Te3SOAPParser copy;
    // Assign copies the list, so the changes made to source afterwards do not reach copy.
    copy.Assign(&source);
    source.SetParamAttribute("Name", "y", "changed");
    // An empty value removes the parameter together with its attributes, leaving source with only
    // Missing.
    source.SetParam("Name", "");
    EXPECT_EQ(copy.GetParam("Name"), "v2");
    EXPECT_EQ(copy.GetParamAttribute("Name", "y"), "2");
    EXPECT_EQ(source.ParamCount(), 1);
    // Assign(nullptr) leaves the copy as it was, still holding Missing and Name.
    copy.Assign(nullptr);
    EXPECT_EQ(copy.ParamCount(), 2);
}

TEST(SoapParserTest, MessageOperations) {
    struct TMethodCase {
        std::string Given;
        std::string Stored;
    };
    // SetMethodName strips one matching pair of double or single quotes; a mismatched pair or a
    // lone quote is kept as given, and an empty quoted pair gives an empty name.
    for (const TMethodCase& c :
         std::vector<TMethodCase>{{"\"urn:x#ExecuteEvent\"", "urn:x#ExecuteEvent"},
                                  {"'GetFile'", "GetFile"},
                                  {"\"mixed'", "\"mixed'"},
                                  {"\"", "\""},
                                  {"\"\"", ""}}) {
        Te3SOAPParser p;
        p.SetMethodName(c.Given);
        EXPECT_EQ(p.MethodName, c.Stored) << c.Given;
    }
    Te3SOAPParser p;
    // IsMethod is expected to compare the last segment after '/', case-blind, so 'validate'
    // matches while the longer 'a/Validate' does not.
    p.SetMethodName("urn:SOAPServer_Intf-IIPMSGateway/a/Validate");
    EXPECT_TRUE(p.IsMethod("validate"));
    EXPECT_FALSE(p.IsMethod("a/Validate"));

    // SetMultipart(true) supplies the default boundary only when none is set, and an existing one
    // is kept; SetMultipart(false) clears it.
    p.SetMultipart(true);
    EXPECT_EQ(p.Boundary, "Mime_boundary__");
    p.Boundary = "own";
    p.SetMultipart(true);
    EXPECT_EQ(p.Boundary, "own");
    p.SetMultipart(false);
    EXPECT_EQ(p.Boundary, "");
    // SetAttachment also turns on multipart, and with true the parameter is named 'rattachment'.
    p.SetAttachment("/data/x/answer.zip", true);
    EXPECT_TRUE(p.Multipart);
    EXPECT_EQ(p.GetParamAttribute("rattachment", "href"), "cid:answer");

    // StripPrefix drops everything up to and including the colon; ExtractAttachmentName keeps what
    // follows the last slash, or the whole text when there is none.
    EXPECT_EQ(Te3SOAPParser::StripPrefix("ns0:Body"), "Body");
    EXPECT_EQ(Te3SOAPParser::StripPrefix("Body"), "Body");
    EXPECT_EQ(Te3SOAPParser::ExtractAttachmentName("http://h/a/b.zip"), "b.zip");
    EXPECT_EQ(Te3SOAPParser::ExtractAttachmentName("pkg"), "pkg");
}

TEST(SoapParserTest, ClearAndAssignKeepWhatTheSessionNeeds) {
    Te3MTOMParser p;
    p.SetMethodName("m");
    p.SetParam("a", "1");
    p.FaultString = "f";
    p.SetReturn("r");
    p.ServerUserID = "S";
    p.Namespace = "urn:n";
    p.RequestID = "R";
    p.Host = "h:1";
    p.Boundary = "b";
    p.Multipart = true;
    p.AttachmentFile = "/x/y.zip";
    p.IsMetadataRequest = true;

    Te3MTOMParser copy;
    // Assign copies the content, boundary, attachment and multipart flag, but neither Host nor
    // IsMetadataRequest.
    copy.Assign(&p);
    EXPECT_EQ(Describe(copy), Describe(p));
    EXPECT_EQ(copy.Boundary, "b");
    EXPECT_EQ(copy.AttachmentFile, "/x/y.zip");
    EXPECT_TRUE(copy.Multipart);
    EXPECT_EQ(copy.Host, "");
    EXPECT_FALSE(copy.IsMetadataRequest);

    // Clear(false) drops the method, parameters, fault and return value but keeps the session id,
    // request id, namespace and host; on the MTOM parser it keeps Boundary as well, while the
    // multipart flag and the attachment go.
    p.Clear(false);
    EXPECT_EQ(Describe(p), "method= user=S req=R fault= return= params:");
    EXPECT_EQ(p.Boundary, "b"); // the MTOM answer uses the request's boundary
    EXPECT_FALSE(p.Multipart);
    EXPECT_EQ(p.AttachmentFile, "");
    EXPECT_EQ(p.Namespace, "urn:n");
    EXPECT_EQ(p.Host, "h:1");
    // Clear(true) drops the session id too.
    p.Clear(true);
    EXPECT_EQ(p.ServerUserID, "");

    Te3SOAPParser plain;
    plain.Boundary = "b";
    // On the base parser, Clear(false) does clear Boundary, unlike on the MTOM parser above.
    plain.Clear(false);
    EXPECT_EQ(plain.Boundary, "");
}

TEST(SoapParserTest, BuildMessageBytes) {
    test::TempDir dir;
    // A 10-byte attachment holding CR LF, '--' and a NUL, to show that it is copied byte for byte
    // and does not end its part; the explicit length keeps the NUL inside the string.
    const std::string file = dir.Write("reply.zip", std::string("PK\x03\x04\r\n--\0z", 10));
    Te3SOAPParser p;
    p.Namespace = GatewayServiceNamespace;
    p.SetMethodName("export");
    p.SetReturn("0");
    // Without multipart, BuildMessage gives the envelope alone.
    EXPECT_EQ(p.BuildMessage(), p.BuildEnvelope()); // not multipart: the envelope alone

    p.SetAttachment(file, true);
    // Boundary is set after SetAttachment, so this value replaces whatever boundary multipart
    // chose.
    p.Boundary = "BB";
    const std::string envelope = p.BuildEnvelope();
    // The envelope part with its exact Content-Length, followed by the attachment part's headers,
    // whose Content-ID is the file name without its extension.
    const std::string head = "--BB\r\nContent-Type: text/xml\r\n"
                             "Content-ID: <http://eqir3-gateway/pms/response.xml>\r\n"
                             "Content-Length: " +
                             std::to_string(envelope.size()) + "\r\n\r\n" + envelope +
                             "\r\n--BB\r\nContent-Type: application/binary\r\n"
                             "Content-transfer-encoding: binary\r\nContent-ID: <reply>\r\n";
    EXPECT_EQ(p.BuildMessage(), head + "Content-Length: 10\r\n\r\n" +
                                    std::string("PK\x03\x04\r\n--\0z", 10) + "\r\n--BB--\r\n");
    // BuildMessage also leaves its result in Body.
    EXPECT_EQ(p.Body, head + "Content-Length: 10\r\n\r\n" + std::string("PK\x03\x04\r\n--\0z", 10) +
                          "\r\n--BB--\r\n");

    // A missing file gives an empty part, and the body still ends with its closing delimiter.
    std::remove(file.c_str());
    // Once the file is removed, the part keeps its headers, Content-Length becomes 0, and the
    // closing delimiter still follows.
    EXPECT_EQ(p.BuildMessage(), head + "Content-Length: 0\r\n\r\n\r\n--BB--\r\n");
}

TEST(SoapParserTest, WorkFolderIsMadeOnceAndRemovedWithTheParser) {
    test::TempDir dir;
    // Points the program path into the temporary folder, so the work folder is made under its
    // data/temp.
    OverrideProgramPath(dir.File("bin/eqir3-server"));
    std::string work;
    {
        Te3SOAPParser p;
        // Made on the first call: its path starts with data/temp/000, ends in '/', the folder has
        // mode 0700, and the same path comes back on the next call.
        work = p.GetWorkDir();
        EXPECT_EQ(work.rfind(dir.Path() + "/data/temp/000", 0), 0u) << work;
        EXPECT_EQ(work.back(), '/');
        EXPECT_EQ(p.GetWorkDir(), work);
        struct stat st {};
        ASSERT_EQ(::stat(work.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A second parser gets a folder of its own.
        Te3SOAPParser other;
        EXPECT_NE(other.GetWorkDir(), work);
        // A file is written into the folder, so its removal must take the contents as well.
        dir.Write(work.substr(dir.Path().size() + 1) + "received.zip", "x");
    }
    // Resets the program path before checking, so later tests see the usual one.
    OverrideProgramPath("");
    // Once the scope ends, the parser's folder is gone with its file, while data/temp remains.
    EXPECT_FALSE(DirectoryExists(work));
    EXPECT_TRUE(DirectoryExists(dir.Path() + "/data/temp"));
}

// ---- readings on a budget ----

double ThreadCpuSeconds() {
    // Processor time of the calling thread alone, so the work of other threads and time spent
    // waiting do not count.
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `count` attributes " a<i>=\"v\"" (each name unique).
std::string Attributes(int count) {
    std::string attributes;
    // Attributes(2) gives ' a0="v" a1="v"'.
    for (int i = 0; i < count; ++i)
        attributes += " a" + std::to_string(i) + "=\"v\"";
    return attributes;
}

// The outcome of ParseEnvelope with the default budget: "read <params>" or the refusal's text;
// the reading thread's processor time in `seconds`.
std::string ReadWithin(const std::string& text, double& seconds) {
    Te3SOAPParser parser;
    const double start = ThreadCpuSeconds();
    std::string outcome;
    try {
        parser.ParseEnvelope(text);
        // On success the outcome reads 'read', the parameter count, and EventName's value, for
        // example 'read 1 x'.
        outcome = "read " + std::to_string(parser.ParamCount()) + " " + parser.GetParam("EventName");
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    // Measured on the reading thread itself, so the bound below does not depend on the machine's
    // load.
    seconds = ThreadCpuSeconds() - start;
    return outcome;
}

// An element with 100,000 attributes, or a method with 100,000 parameters, is read (or refused
// for its memory) in time linear in them: each attribute is checked against the element's others
// through a hash, the parameters are put through one. Compared with every earlier one, each
// such envelope took a quarter of a minute and more. What the reading keeps stays within its
// budget: attributes only checked cost little, kept ones and parameters are refused so many.
TEST(SoapParserTest, TensOfThousandsOfAttributesOrParametersAreReadInLinearTime) {
    constexpr int kMany = 100000;
    std::string params;
    // 100000 distinct parameters, p0 to p99999, each with the value v.
    for (int i = 0; i < kMany; ++i)
        params += "<p" + std::to_string(i) + ">v</p" + std::to_string(i) + ">";
    const std::string onMethod = "<m:ExecuteEvent" + Attributes(kMany) +
                                 "><EventName>x</EventName></m:ExecuteEvent>";
    // The plain reader reads past attributes on the method element or on the root, so those
    // envelopes read; attributes on a parameter, and 100000 parameters, exceed the memory budget,
    // and the document reader refuses even the method-element attributes for memory.
    const struct {
        const char* Name;
        std::string Text;
        std::string Outcome;
    } cases[] = {
        {"attributes on the method element", Soap("s:", onMethod), "read 1 x"},
        {"attributes on the envelope",
         "<s:Envelope" + Attributes(kMany) + "><s:Body><m:A><EventName>y</EventName></m:A></s:Body>"
                                           "</s:Envelope>",
         "read 1 y"},
        {"attributes on the method element, with a comment for the document reader",
         Soap("s:", "<!-- c -->" + onMethod), SOAPEnvelopeOverMemory},
        {"attributes on a parameter",
         Soap("s:", "<m:ExecuteEvent><EventName" + Attributes(kMany) + ">x</EventName></m:ExecuteEvent>"),
         SOAPEnvelopeOverMemory},
        {"attributes on a parameter, with a comment for the document reader",
         Soap("s:", "<m:ExecuteEvent><!-- c --><EventName" + Attributes(kMany) +
                        ">x</EventName></m:ExecuteEvent>"),
         SOAPEnvelopeOverMemory},
        {"parameters", Soap("s:", "<m:ExecuteEvent>" + params + "</m:ExecuteEvent>"),
         SOAPEnvelopeOverMemory},
        {"parameters, with a comment for the document reader",
         Soap("s:", "<m:ExecuteEvent><!-- c -->" + params + "</m:ExecuteEvent>"),
         SOAPEnvelopeOverMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        double seconds = 0;
        // Each case, read or refused, must finish within 2 seconds of the thread's processor time.
        EXPECT_EQ(ReadWithin(c.Text, seconds), c.Outcome);
        EXPECT_LT(seconds, 2.0);
    }
}

// The duplicate check through a hash finds what the check of every pair found: a name twice in
// any case, among a few attributes or beyond them, on a parameter or on an element whose
// attributes are only checked; both readers refuse it alike.
TEST(SoapParserTest, AnAttributeTwiceAmongManyIsRefusedByBothReaders) {
    const struct {
        const char* Name;
        int Count;   // attributes a0 .. a<Count-1>
        int Repeat;  // the one repeated in upper case after them, -1 none
        bool OnParameter;
    } cases[] = {
        {"eight, none twice", 8, -1, true},
        {"nine, the last twice", 9, 8, true},
        {"nine, the first twice", 9, 0, true},
        {"two thousand, none twice", 2000, -1, true},
        {"two thousand, one of the few twice", 2000, 3, true},
        {"two thousand, one beyond them twice", 2000, 1999, true},
        {"two thousand on the method element, none twice", 2000, -1, false},
        {"two thousand on the method element, one twice", 2000, 1234, false},
        {"nine on the method element, the first twice", 9, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string attributes = Attributes(c.Count);
        // The repeat is spelt with an upper-case 'A', so it duplicates a<Repeat> only under a
        // case-blind comparison.
        if (c.Repeat >= 0)
            attributes += " A" + std::to_string(c.Repeat) + "=\"w\"";
        const std::string text =
            c.OnParameter ? Soap("s:", "<m:A><p" + attributes + ">x</p></m:A>")
                          : Soap("s:", "<m:A" + attributes + "><p>x</p></m:A>");
        Te3SOAPParser plain;
        // The plain reader takes the text exactly when no attribute repeats.
        EXPECT_EQ(plain.ParsePlainEnvelope(text), c.Repeat < 0);
        const std::string tree = Outcome(text, true);
        EXPECT_EQ(Outcome(text, false), tree);
        if (c.Repeat >= 0) {
            // The refusal, from either reader, contains 'already exists'.
            EXPECT_NE(tree.find("already exists"), std::string::npos) << tree;
        } else {
            EXPECT_EQ(Describe(plain), tree);
        }
    }
}

// Puts and attributes applied as one batch end exactly as the calls one by one: values replaced
// in place, an empty value removing its parameter with its attributes, a parameter named again
// after that added at the end, attributes set, replaced under the name as given last, removed,
// and a parameter made by its attribute; with few names and with more than are looked up one by
// one, onto an empty list and onto one that holds entries already.
TEST(SoapParserTest, ABatchOfPutsAndAttributesEndsAsTheCallsOneByOne) {
    const std::vector<std::string> names = {"a", "A", "b", "B", "Name", "NAME", "name", "x"};
    std::mt19937 random(7);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        const int kinds = round % 2 == 0 ? 8 : 60; // beyond the names looked up one by one
        // Appends k mod kinds to a base drawn at random; since a and A, b and B, and the three
        // spellings of Name fold together, there are 4 times kinds names case-blind, 32 or 240, so
        // case collisions are frequent.
        const auto name = [&](int k) {
            const std::string& base = names[random() % names.size()];
            return base + std::to_string(k % kinds);
        };
        Te3SOAPParser oneByOne, batched;
        // Every third round both parsers start with entries, among them A0, which a later 'a0' or
        // 'A0' finds already present.
        if (round % 3 == 0)
            for (Te3SOAPParser* p : {&oneByOne, &batched}) {
                p->SetParam("kept", "k");
                p->SetParamAttribute("kept", "at", "1");
                p->SetParam("A0", "before");
            }
        {
            // The batch works on batched.Params and is finished before its scope ends; oneByOne
            // receives the same calls in the same order directly on its list.
            Te3SOAPParamList::TBatch batch(batched.Params);
            for (int step = 0, steps = 20 + static_cast<int>(random() % 200); step < steps; ++step) {
                const std::string param = name(static_cast<int>(random()));
                // One value in four is empty, which removes a parameter or an attribute.
                const std::string value = random() % 4 == 0 ? "" : "v" + std::to_string(step);
                if (random() % 2 == 0) {
                    oneByOne.Params.PutValue(param, std::string(value));
                    batch.PutValue(param, std::string(value));
                } else {
                    // Attribute names use k below 40, before the mod by kinds.
                    const std::string attribute = name(static_cast<int>(random() % 40));
                    oneByOne.Params.SetAttribute(param, attribute, value);
                    batch.SetAttribute(param, attribute, std::string(value));
                }
            }
            batch.Finish();
        }
        ASSERT_EQ(Describe(batched), Describe(oneByOne));
    }
}

// A reading past its memory or its processor time is refused with its fault, by either reader,
// and so is one the server's stop ends; within the budget the same envelopes read.
TEST(SoapParserTest, AReadingPastItsBudgetOrStoppedIsRefused) {
    std::string empties;
    for (int i = 0; i < 200000; ++i)
        empties += "<e/>";
    std::string params;
    for (int i = 0; i < 20000; ++i)
        params += "<p" + std::to_string(i) + ">" + std::to_string(i) + "</p" + std::to_string(i) + ">";
    const std::string bigValue(8 << 20, 'v');
    // Already set, so the stopped case is refused at the reading's first look.
    const std::atomic<bool> stopped{true};
    // A floor of zero and the largest byte rate leave almost no processor time.
    const auto noTime = [](TEnvelopeBudget& b) {
        b.CpuFloorSeconds = 0;
        b.BytesPerCpuSecond = std::numeric_limits<std::size_t>::max();
        b.MemoryPerByte = 1000; // only the time counts
    };
    // Cases about memory leave the time out: a slow sanitizer build must not turn them into
    // cases about the machine's speed.
    const auto noTimeBound = [](TEnvelopeBudget& b) { b.CpuFloorSeconds = 1e6; };
    const struct {
        const char* Name;
        std::string Body; // in a method element; a comment before it sends it to the document reader
        std::function<void(TEnvelopeBudget&)> Budget;
        std::string Outcome;
    } cases[] = {
        {"empty elements, 4 bytes each", empties, noTimeBound, SOAPEnvelopeOverMemory},
        // Each empty one removes the parameter the one before it added.
        {"empty elements within a budget of four hundred times the text", empties,
         [&](TEnvelopeBudget& b) {
             noTimeBound(b);
             // 400 times the text is enough for the 200000 elements; since each pair cancels out,
             // the count read is 0.
             b.MemoryPerByte = 400;
         },
         "read 0"},
        {"one large value", "<p>" + bigValue + "</p>", noTimeBound, "read 1"},
        {"twenty thousand parameters without time", params, noTime, SOAPEnvelopeOverTime},
        // The default time, stretched as every bound is in a sanitizer build.
        {"twenty thousand parameters within time", params,
         [](TEnvelopeBudget& b) {
             b.MemoryPerByte = 1000;
             b.CpuFloorSeconds *= test::WaitScale();
         },
         "read 20000"},
        {"stopped", "<p>1</p>", [&](TEnvelopeBudget& b) { b.Cancel = &stopped; }, SOAPReadingStopped},
    };
    for (const auto& c : cases) {
        for (const bool tree : {false, true}) {
            SCOPED_TRACE(std::string(c.Name) + (tree ? ", document reader" : ", plain reader"));
            Te3SOAPParser parser;
            if (c.Budget)
                c.Budget(parser.Budget);
            std::string outcome;
            try {
                // The leading comment sends the text to the document reader, so every case runs
                // through both readers with the same budget.
                parser.ParseEnvelope(Soap("s:", std::string(tree ? "<!-- c -->" : "") + "<m:A>" + c.Body + "</m:A>"));
                outcome = "read " + std::to_string(parser.ParamCount());
            } catch (const ESOAPError& e) {
                // Only ESOAPError is caught, so a budget refusal must come as a SOAP error
                // carrying the expected message.
                outcome = e.what();
            }
            EXPECT_EQ(outcome, c.Outcome);
        }
    }
}

// A stop that comes while a reading is under way ends it at its next look, by either reader: the
// reading is still running (by its own processor time) when the stop is set. A reading that
// ended first tells nothing and is tried again at twice the size.
TEST(SoapParserTest, AStopDuringAReadingEndsIt) {
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "document reader" : "plain reader");
        bool stoppedUnderWay = false;
        // Starts at 100000 parameters and doubles up to 1600000, stopping once a reading was still
        // under way when the stop was set.
        for (int params = 100000; !stoppedUnderWay && params <= 1600000; params *= 2) {
            std::string body = tree ? "<!-- c --><m:A>" : "<m:A>";
            for (int i = 0; i < params; ++i)
                body += "<p" + std::to_string(i) + ">" + std::to_string(i) + "</p" +
                        std::to_string(i) + ">";
            const std::string text = Soap("s:", body + "</m:A>");
            std::atomic<bool> stop{false};
            std::atomic<bool> done{false};
            std::string outcome;
            Te3SOAPParser parser;
            // The time and memory limits are lifted, so only the stop can end the reading.
            parser.Budget.CpuFloorSeconds = 1e6;
            parser.Budget.MemoryPerByte = 1000;
            parser.Budget.Cancel = &stop;
            std::thread reader([&] {
                try {
                    parser.ParseEnvelope(text);
                    outcome = "read";
                } catch (const ESOAPError& e) {
                    outcome = e.what();
                }
                done = true;
            });
            // The reader thread's own CPU clock shows how far it has got, whatever the scheduling
            // of the test thread.
            clockid_t clock{};
            ASSERT_EQ(::pthread_getcpuclockid(reader.native_handle(), &clock), 0);
            // Under way: the reader has spent 20 ms of its own processor time reading.
            const auto underWay = [&] {
                timespec ts{};
                // 20 ms is 20000000 ns; a failed clock read also counts as under way, so the wait
                // cannot hang on it.
                return ::clock_gettime(clock, &ts) != 0 || ts.tv_sec > 0 || ts.tv_nsec > 20000000;
            };
            EXPECT_TRUE(test::WaitUntil([&] { return done || underWay(); }));
            stop = true;
            // done is read after the stop is set: if the reader had not finished by then, its next
            // look must see the stop.
            stoppedUnderWay = !done;
            reader.join();
            if (stoppedUnderWay) {
                EXPECT_EQ(outcome, SOAPReadingStopped);
            }
        }
        EXPECT_TRUE(stoppedUnderWay) << "every reading ended before its stop";
    }
}

// Run only by the test below, in processes of their own: prints the hash of one name.
TEST(SoapParserHashChild, DISABLED_PrintsTheHashOfAName) {
    // Prints a line that the parent test searches for by its 'hash=' prefix.
    std::printf("hash=%llu\n",
                static_cast<unsigned long long>(SoapNameHashForTests("ServerUserID")));
}

// The hash by which parameter lists find names is seeded in each process: a sender who learnt it
// from one run of the server cannot make every name of the next run land on one place. It does
// not see ASCII case, as the lookup of names does not.
TEST(SoapParserTest, TheNameHashIsSeededPerProcess) {
    // Hashes ignore ASCII case, as the name lookup does.
    EXPECT_EQ(SoapNameHashForTests("ServerUserID"), SoapNameHashForTests("serveruserid"));
    test::TempDir dir;
    std::vector<std::string> hashes;
    for (int run = 0; run < 2; ++run) {
        const std::string name = "child" + std::to_string(run) + ".out";
        // Each run is a separate process running only the disabled child test, with its output
        // written to a file of its own.
        ASSERT_EQ(test::RunOwnTestsInChild("SoapParserHashChild.DISABLED_*", dir.File(name)), 0)
            << dir.Read(name);
        const std::string printed = dir.Read(name);
        const std::size_t at = printed.find("hash=");
        ASSERT_NE(at, std::string::npos) << printed;
        // Keeps 'hash=' and the number, up to the end of the line.
        hashes.push_back(printed.substr(at, printed.find('\n', at) - at));
    }
    // Two processes give different hashes for the same name.
    EXPECT_NE(hashes[0], hashes[1]);
}

// The session id a body names before its parameters is found in the body's start, in the forms
// the readers take it; anything else names none.
TEST(SoapParserTest, TheSessionIdIsFoundAtTheStartOfABody) {
    const struct {
        const char* Name;
        std::string Start;
        std::string Id;
    } cases[] = {
        {"as clients write it", PlainRequest.substr(0, 300), "U1"},
        {"typed", "<m:A><ServerUserID xsi:type=\"xsd:string\">AB12</ServerUserID><p>", "AB12"},
        {"another case and prefix", "<Body><m:A><ns0:serveruserid>ab</ns0:serveruserid>", "ab"},
        {"escaped", "<ServerUserID>A&amp;B</ServerUserID>", "A&B"},
        {"in a multipart body",
         "--B\r\nContent-Type: text/xml\r\n\r\n<Envelope><Body><m:A><ServerUserID>X9</ServerUserID>", "X9"},
        {"the first of two", "<ServerUserID>1</ServerUserID><ServerUserID>2</ServerUserID>", "1"},
        {"empty element", "<ServerUserID/><p>", ""},
        {"empty", "<ServerUserID></ServerUserID>", ""},
        {"cut before its end", "<m:A><ServerUserID>ABC", ""},
        {"a longer name", "<ServerUserIDs>x</ServerUserIDs><p>", ""},
        {"a longer name before", "<MyServerUserID>x</MyServerUserID>", ""},
        {"two colons in the name", "<a:b:ServerUserID>x</a:b:ServerUserID>", ""},
        {"an attribute of that name", "<m:A ServerUserID=\"x\"><p>1</p>", ""},
        {"in text", "<p>ServerUserID>x</p>", ""},
        {"none", "<m:Connect><RequestID>1</RequestID>", ""},
        {"in a comment before the element",
         "<!-- <ServerUserID>L1</ServerUserID> --><m:A><ServerUserID>O2</ServerUserID>", "O2"},
        {"in a comment alone", "<m:A><!--<ServerUserID>L1</ServerUserID>--><p>", ""},
        {"in character data", "<m:A><p><![CDATA[<ServerUserID>L1</ServerUserID>]]></p><p>", ""},
        {"in an instruction", "<?x <ServerUserID>L1</ServerUserID> ?><m:A><p>", ""},
        {"in an attribute value", "<m:A a=\"<ServerUserID>L1</ServerUserID>\"><p>", ""},
        {"a comment inside its text", "<ServerUserID>L1<!-- -->2</ServerUserID>", ""},
        {"a comment not closed", "<!-- <ServerUserID>L1</ServerUserID>", ""},
    };
    // A name matches only as a whole element name, with at most one prefix and in any case, and
    // only outside comments, CDATA, instructions and attribute values; an element cut short or a
    // comment inside its text gives empty text.
    for (const auto& c : cases)
        EXPECT_EQ(SessionIdAtStart(c.Start), c.Id) << c.Name;
}

} // namespace
} // namespace eqir
