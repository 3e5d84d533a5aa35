/*
 * Checks the reader of PMS requests and the table of gateway error texts. TPMSInput::Load parses a
 * request text, reads the user, password, mode and language from the root element, and reads the
 * first action child into a TPMSAction. A refused request raises EPMSException with a numbered
 * code. The tests also cover the status and date helpers and how each action reads its own fields.
 * They list the refused inputs with their codes, check the rule against documents that carry their
 * own DTD subset, and check that an action written back to XML reads the same.
 */
#include "foundation/base64.h"
#include "foundation/xml_simple.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/documents/pms_input.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace eqir {
namespace {

// A request around one action element.
std::string Request(const std::string& action, const std::string& rootAttributes =
                                                   "user_name=\"anna\" password=\"c2VjcmV0\"") {
    // The default attributes give a user name and a base64-encoded password.
    return "<PMS_2_QIR_input " + rootAttributes + ">" + action + "</PMS_2_QIR_input>";
}

// The code of the gateway error a load raises; 0 when it loads.
int LoadCode(TPMSInput& input, const std::string& text) {
    // Only EPMSException is turned into its code. Any other exception still reaches the test.
    try {
        input.Load(text);
        return 0;
    } catch (const EPMSException& e) {
        return e.ErrorCode;
    }
}

TEST(PmsErrorsTest, EveryCodeHasItsTextExactly) {
    // Each fixture line is "code|text", and the code is one-based.
    std::ifstream in(EQIR_FIXTURES_DIR "/gateway/error_texts.txt");
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        const auto bar = line.find('|');
        const int code = std::stoi(line.substr(0, bar));
        EXPECT_EQ(PMSErrorMessage(code), line.substr(bar + 1)) << code;
        // The plain constructor takes a zero-based index, so EPMSException(code - 1) reports
        // ErrorCode code. For example, index 10 gives code 11.
        EXPECT_EQ(EPMSException(code - 1).ErrorCode, code);
        EXPECT_EQ(std::string(EPMSException(code - 1).what()), line.substr(bar + 1));
        ++rows;
    }
    // The fixture must have exactly one row per known code. Code 0 and code 73 have no text.
    EXPECT_EQ(rows, PMSErrorCount);
    EXPECT_EQ(PMSErrorMessage(0), "");
    EXPECT_EQ(PMSErrorMessage(73), "");
}

TEST(PmsErrorsTest, ArgumentsFillTheMarkersInOrder) {
    struct Case {
        int Code;
        std::vector<std::string> Arguments;
        std::string Message;
    };
    // EPMSException::Code takes the one-based code, and each argument fills the next marker. Code
    // 31 fills two markers. Code 51 has one more marker than arguments, and the extra one stays as
    // a literal "%s". Markers inside an argument, as with code 34, are not expanded again.
    const Case cases[] = {
        {11, {"A\\B"}, "Folder A\\B does not exist"},
        {31, {"x.pdf", "0"}, "Error:  Attachment file x.pdf not found or Size = 0 , Size 0"},
        {48, {"bogus"}, "Application can not be imported with status bogus. "},
        {65, {"64"}, "The reference number should be less than 64 characters long"},
        {51, {"a.pdf"}, "File a.pdf is not AnnexF compliant. %s"},
        {34, {"%s and %d stay"}, "%s and %d stay"},
    };
    for (const Case& c : cases) {
        const EPMSException e = EPMSException::Code(c.Code, c.Arguments);
        EXPECT_EQ(e.ErrorCode, c.Code);
        EXPECT_EQ(std::string(e.what()), c.Message) << c.Code;
    }
}

TEST(PmsInputTest, NameTablesAndStatusLetters) {
    // Only the upper-case letters F, S, R and C map to states 1 to 4. A lower-case letter, another
    // letter or an empty string gives 0.
    EXPECT_EQ(AppStatusToPMSState("F"), 1);
    EXPECT_EQ(AppStatusToPMSState("S"), 2);
    EXPECT_EQ(AppStatusToPMSState("R"), 3);
    EXPECT_EQ(AppStatusToPMSState("C"), 4);
    EXPECT_EQ(AppStatusToPMSState("V"), 0);
    EXPECT_EQ(AppStatusToPMSState("f"), 0);
    EXPECT_EQ(AppStatusToPMSState(""), 0);
    // Dates are written day.month.year with two-digit fields padded with zeros, then the time.
    EXPECT_EQ(FormatPMSDateTime(EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0)),
              "05.03.2024 14:07:09");
    EXPECT_EQ(FormatPMSDateTime(EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 0)),
              "31.12.1999 23:59:59");
    TPMSInput input;
    // Types 0 to 6 each create an action, and its name comes from PMSActionNames at the same
    // index.
    for (int type = 0; type < 7; ++type) {
        input.CreateAction(type);
        ASSERT_TRUE(input.HasAction());
        EXPECT_EQ(input.GetAction().GetActionType(), type);
        EXPECT_EQ(GetPMSActionName(input.GetAction()), PMSActionNames[static_cast<std::size_t>(type)]);
    }
    // An out-of-range type removes the action that was there before. GetAction then throws EAbort
    // instead of returning anything.
    input.CreateAction(7);
    EXPECT_FALSE(input.HasAction());
    try {
        input.GetAction();
        FAIL() << "no action must abort";
    } catch (const EAbort& e) {
        EXPECT_EQ(std::string(e.what()), "Operation aborted");
    }
}

TEST(PmsInputTest, RootAttributes) {
    struct Case {
        const char* Name;
        std::string Attributes;
        std::string User, Password;
        int Mode;
        int Language;
    };
    // The root element can have any name. The password is base64-decoded. Mode is 1 only for
    // "production" in any case, so "prod" and a missing mode give 0. Language is 0 when absent or
    // empty, 2 for "en" in any case and 1 for any other value. Attribute names must match exactly,
    // so the upper-case variants are ignored. Non-ASCII text survives both the plain attribute and
    // base64.
    const Case cases[] = {
        {"production in any case", "user_name=\"a\" password=\"cHc=\" mode=\"Production\"", "a", "pw", 1, 0},
        {"prod is demo", "user_name=\"a\" mode=\"prod\"", "a", "", 0, 0},
        {"no mode is demo", "user_name=\"a\"", "a", "", 0, 0},
        {"unknown language", "user_name=\"a\" language=\"xx\"", "a", "", 0, 1},
        {"EN", "user_name=\"a\" language=\"EN\"", "a", "", 0, 2},
        {"en", "user_name=\"a\" language=\"en\"", "a", "", 0, 2},
        {"empty language", "user_name=\"a\" language=\"\"", "a", "", 0, 0},
        {"attribute names are exact", "USER_NAME=\"a\" Password=\"cHc=\" MODE=\"production\"", "", "", 0, 0},
        {"non-ASCII user and password", "user_name=\"Jürgen\" password=\"" + EncodeStringBase64("pässwört") + "\"",
         "Jürgen", "pässwört", 0, 0},
    };
    // Each case gets a fresh input, so no value from an earlier case can carry over.
    for (const Case& c : cases) {
        TPMSInput input;
        input.Load("<r " + c.Attributes + "/>");
        EXPECT_EQ(input.UserName, c.User) << c.Name;
        EXPECT_EQ(input.Password, c.Password) << c.Name;
        EXPECT_EQ(input.Mode, c.Mode) << c.Name;
        EXPECT_EQ(input.Language, c.Language) << c.Name;
        EXPECT_FALSE(input.HasAction()) << c.Name;
    }
}

TEST(PmsInputTest, ActionsReadTheirOwnFields) {
    struct Case {
        const char* Name;
        std::string Action;
        std::function<void(const TPMSAction&)> Check;
    };
    // The action element's name is matched in any case, and only the first action child is read.
    // An application id that is not a whole number becomes -1. Folder, procedure and state are
    // read only when no id is given. Child names such as Folder match in any case, and entities in
    // them are decoded.
    const Case cases[] = {
        {"action name in any case, further children ignored",
         "<INFORMATION><application_id>17</application_id></INFORMATION><sign/>",
         [](const TPMSAction& a) {
             EXPECT_EQ(a.GetActionType(), patInformation);
             EXPECT_EQ(a.ApplicationId, 17);
         }},
        {"an id that is no number", "<information><application_id>1 OR 1=1</application_id></information>",
         [](const TPMSAction& a) { EXPECT_EQ(a.ApplicationId, -1); }},
        {"filter read only without an id",
         "<export><application_id>5</application_id><folder>A</folder><procedure>EP</procedure></export>",
         [](const TPMSAction& a) {
             EXPECT_EQ(a.ApplicationId, 5);
             EXPECT_EQ(a.Folder, "");
             EXPECT_EQ(a.Procedure, "");
         }},
        {"filter by folder, procedure and state",
         "<remove><Folder>Client A\\Sub &amp; Co</Folder><procedure>EP1001</procedure>"
         "<application_state><Ready_To_Send/></application_state></remove>",
         [](const TPMSAction& a) {
             EXPECT_EQ(a.GetActionType(), patRemove);
             EXPECT_EQ(a.Folder, "Client A\\Sub & Co");
             EXPECT_EQ(a.Procedure, "EP1001");
             EXPECT_EQ(a.ApplicationState, 3);
         }},
        {"two state children are ignored",
         "<information><application_state><draft/><sent/></application_state></information>",
         [](const TPMSAction& a) { EXPECT_EQ(a.ApplicationState, 0); }},
        {"import state absent", "<import><folder>F</folder></import>",
         [](const TPMSAction& a) {
             EXPECT_EQ(a.ImportState, 0);
             EXPECT_EQ(a.Folder, "F");
         }},
        {"import state empty", "<import import_state=\"\"/>", [](const TPMSAction& a) { EXPECT_EQ(a.ImportState, 0); }},
        {"import state bogus", "<import import_state=\"bogus\"/>",
         [](const TPMSAction& a) { EXPECT_EQ(a.ImportState, -1); }},
        {"import state any case", "<import import_state=\"Ready_To_Sign\"/>",
         [](const TPMSAction& a) { EXPECT_EQ(a.ImportState, 2); }},
        {"pdf preview yes", "<validate pdf_preview=\"yes\"/>", [](const TPMSAction& a) { EXPECT_TRUE(a.PDFPreview); }},
        {"pdf preview Yes", "<validate pdf_preview=\"Yes\"/>", [](const TPMSAction& a) { EXPECT_FALSE(a.PDFPreview); }},
        {"office-specific parameters",
         "<validate><office_specific_parameters office_code=\"EP\">"
         "<office_specific_parameter name=\"x.y-z_1\" value=\"a b=c\"/>"
         "<Office_Specific_Parameter name=\"skipped\" value=\"1\"/><other/>"
         "<office_specific_parameter name=\"n2\" value=\"\"/>"
         "</office_specific_parameters></validate>",
         [](const TPMSAction& a) {
             EXPECT_EQ(a.OfficeCode, "EP");
             EXPECT_EQ(a.OfficeSpecificParameters, (std::vector<std::string>{"x.y-z_1=a b=c", "n2="}));
         }},
        {"sign with a facsimile",
         "<sign final_signature=\"yes\"><application_id>3</application_id><signatories><Signatory>"
         "<electronic-signature><basic-signature><fax-image file=\"fax.tif\"/></basic-signature>"
         "</electronic-signature></Signatory></signatories></sign>",
         [](const TPMSAction& a) {
             EXPECT_TRUE(a.FinalSignature);
             EXPECT_EQ(a.ApplicationId, 3);
             EXPECT_TRUE(a.HasFacsimile);
             EXPECT_EQ(a.FacsimileFile, "fax.tif");
             EXPECT_EQ(a.Signatories.find("<signatories>"), 0u) << a.Signatories;
             EXPECT_NE(a.Signatories.find("fax.tif"), std::string::npos);
         }},
        {"sign without facsimile path", "<sign><signatories><signatory><electronic-signature/></signatory></signatories></sign>",
         [](const TPMSAction& a) {
             EXPECT_FALSE(a.HasFacsimile);
             EXPECT_FALSE(a.FinalSignature);
             EXPECT_EQ(a.ApplicationId, -1);
         }},
        {"send", "<send><application_id> 42 </application_id><folder>ignored</folder></send>",
         [](const TPMSAction& a) {
             EXPECT_EQ(a.ApplicationId, 42);
             EXPECT_EQ(a.Folder, "");
         }},
    };
    for (const Case& c : cases) {
        TPMSInput input;
        ASSERT_EQ(LoadCode(input, Request(c.Action)), 0) << c.Name;
        ASSERT_TRUE(input.HasAction()) << c.Name;
        // The trace puts the case name on every failure inside Check.
        SCOPED_TRACE(c.Name);
        c.Check(input.GetAction());
    }
}

TEST(PmsInputTest, RefusedRequestsAndTheirCodes) {
    // 300 nested levels, used to exceed the reader's depth limit.
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<d>";
    for (int i = 0; i < 300; ++i)
        deep += "</d>";
    // Three levels of ten-fold entity expansion, declared in the document's own DTD subset.
    const std::string bomb =
        "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><r user_name=\"&c;\"><information/></r>";
    struct Case {
        const char* Name;
        std::string Text;
        int Code;
        std::string Message;
    };
    // Code 63 covers text that cannot be read or is too large, and forbidden office-specific
    // parameters. Code 41 is an unknown action, 47 anything but exactly one element named
    // signatory, and 59 an unknown state. An empty Message means only the code is checked.
    const Case cases[] = {
        {"empty", "", 63, "Request is not valid against PMS_2_QIR_input_2.dtd"},
        {"blank", " \r\n ", 63, ""},
        {"malformed", "<r><information></r>", 63, ""},
        {"not XML", "user_name=a", 63, ""},
        {"entity bomb", bomb, 63, ""},
        {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r user_name=\"&x;\"/>", 63, ""},
        {"nested too deep", Request("<information>" + deep + "</information>"), 63, ""},
        {"over the size limit", Request("<information><folder>" + std::string(1024 * 1024, 'a') +
                                        "</folder></information>"),
         63, ""},
        {"unknown action", Request("<frobnicate/>"), 41, "Command frobnicate is not supported"},
        {"two signatories", Request("<sign><signatories><signatory/><signatory/></signatories></sign>"), 47,
         "Signature record is incorrect. There must be only one signature record."},
        {"a signatory of another name", Request("<sign><signatories><signer/></signatories></sign>"), 47, ""},
        {"no signatory", Request("<sign><signatories/></sign>"), 47, ""},
        {"state that is none", Request("<information><application_state><bogus/></application_state></information>"),
         59, "Invalid application status requested: bogus"},
        {"parameter naming a server item", Request("<validate><office_specific_parameters><office_specific_parameter "
                                                   "name=\"outfile\" value=\"/tmp/x\"/></office_specific_parameters></validate>"),
         63, ""},
        {"parameter naming a server item in capitals",
         Request("<import><office_specific_parameters><office_specific_parameter name=\"DBALIAS\" "
                 "value=\"x\"/></office_specific_parameters></import>"),
         63, ""},
        {"parameter name with a blank", Request("<validate><office_specific_parameters><office_specific_parameter "
                                                "name=\"a b\" value=\"1\"/></office_specific_parameters></validate>"),
         63, ""},
        {"parameter value with ||", Request("<validate><office_specific_parameters><office_specific_parameter "
                                            "name=\"a\" value=\"1||outfile=/x\"/></office_specific_parameters></validate>"),
         63, ""},
        {"parameter value with a quote", Request("<validate><office_specific_parameters><office_specific_parameter "
                                                 "name=\"a\" value=\"1&quot; x\"/></office_specific_parameters></validate>"),
         63, ""},
        {"parameter value with CR", Request("<validate><office_specific_parameters><office_specific_parameter "
                                            "name=\"a\" value=\"1&#13;x\"/></office_specific_parameters></validate>"),
         63, ""},
        {"parameter value with LF", Request("<validate><office_specific_parameters><office_specific_parameter "
                                            "name=\"a\" value=\"1&#10;x\"/></office_specific_parameters></validate>"),
         63, ""},
    };
    for (const Case& c : cases) {
        TPMSInput input;
        try {
            input.Load(c.Text);
            ADD_FAILURE() << c.Name << " was read";
        } catch (const EPMSException& e) {
            EXPECT_EQ(e.ErrorCode, c.Code) << c.Name;
            if (!c.Message.empty()) {
                EXPECT_EQ(std::string(e.what()), c.Message) << c.Name;
            }
        }
    }
    // A request of exactly the limit still reads; one byte more does not.
    const std::string open = "<PMS_2_QIR_input user_name=\"a\"><information><folder>";
    const std::string close = "</folder></information></PMS_2_QIR_input>";
    // The padding makes the whole request exactly DefaultMaxPMSRequestBytes bytes long. One more
    // 'a' goes over by a single byte.
    const std::size_t pad = DefaultMaxPMSRequestBytes - open.size() - close.size();
    TPMSInput input;
    EXPECT_EQ(LoadCode(input, open + std::string(pad, 'a') + close), 0);
    // At the limit the folder text is read in full, so its length equals the padding.
    EXPECT_EQ(input.GetAction().Folder.size(), pad);
    EXPECT_EQ(LoadCode(input, open + std::string(pad + 1, 'a') + close), 63);
}

// The check every document from outside passes first (requests, package data, signatures):
// a DTD subset of the document's own is refused whatever it declares, even when nothing in the
// document uses it; a reference to an outside DTD alone is read without being loaded.
TEST(PmsInputTest, ADocumentWithItsOwnDtdSubsetIsNotReadable) {
    struct Case {
        const char* Name;
        std::string Text;
        bool Readable;
    };
    // Empty, blank and malformed text are also unreadable. An outside DTD reference is fine even
    // when it points nowhere, and predefined entities such as &amp; still read.
    const Case cases[] = {
        {"plain document", "<r a=\"1\"><x/></r>", true},
        {"declaration and outside DTD", "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"PMS_2_QIR_input_2.dtd\"><r/>", true},
        {"outside DTD that does not exist", "<!DOCTYPE r SYSTEM \"file:///nowhere/none.dtd\"><r>&amp;</r>", true},
        {"entity bomb", "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>",
         false},
        {"entity declared but unused", "<!DOCTYPE r [<!ENTITY a \"aaaa\">]><r/>", false},
        {"element declaration only", "<!DOCTYPE r [<!ELEMENT r ANY>]><r/>", false},
        {"attribute default", "<!DOCTYPE r [<!ATTLIST r mode CDATA \"production\">]><r/>", false},
        {"outside DTD with a subset beside it", "<!DOCTYPE r SYSTEM \"x.dtd\" [<!ENTITY e \"e\">]><r/>", false},
        {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/hostname\">]><r/>", false},
        {"parameter entity", "<!DOCTYPE r [<!ENTITY % p \"\">]><r/>", false},
        {"empty", "", false},
        {"blank", " \n", false},
        {"not well formed", "<r>", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsReadablePMSDocument(c.Text), c.Readable) << c.Name;
}

// Load removes a file named like the DTD with an .xml extension in the DTD's folder. The DTD
// itself stays.
TEST(PmsInputTest, AStaleRequestCopyBesideTheDtdIsDeleted) {
    test::TempDir dir;
    const std::string stale = dir.Write("dtd/PMS_2_QIR_input_2.xml", "<old/>");
    const std::string dtd = dir.Write("dtd/PMS_2_QIR_input_2.dtd", "<!ELEMENT r ANY>");
    TPMSInput input;
    input.DTDPath = dtd;
    input.Load(Request("<information/>"));
    EXPECT_FALSE(std::ifstream(stale).good());
    EXPECT_TRUE(std::ifstream(dtd).good());
}

TEST(PmsInputTest, WrittenActionsReadBackTheSame) {
    // The folder keeps its backslash, and import_state is given in lower case, to check that the
    // written form reads back to the same number.
    const std::string actions[] = {
        "<validate pdf_preview=\"yes\"><office_specific_parameters office_code=\"EP\"><office_specific_parameter "
        "name=\"a\" value=\"1\"/></office_specific_parameters></validate>",
        "<import import_state=\"ready_to_send\"><folder>A\\B</folder></import>",
        "<information><folder>A</folder><procedure>EP</procedure><application_state><sent/></application_state></information>",
        "<export><application_id>9</application_id></export>",
    };
    // Each action is written into a fresh element named after its action, wrapped in a new request
    // and loaded again. Every field read from the first load is then compared with the second.
    for (const std::string& action : actions) {
        TPMSInput first;
        first.Load(Request(action));
        TXMLSimpleDocument doc;
        TXMLTag* element = doc.CreateRoot(GetPMSActionName(first.GetAction()));
        first.GetAction().WriteXml(*element);
        TPMSInput second;
        second.Load(Request(doc.GetXML()));
        const TPMSAction& a = first.GetAction();
        const TPMSAction& b = second.GetAction();
        EXPECT_EQ(b.GetActionType(), a.GetActionType()) << action;
        EXPECT_EQ(b.PDFPreview, a.PDFPreview) << action;
        EXPECT_EQ(b.OfficeSpecificParameters, a.OfficeSpecificParameters) << action;
        EXPECT_EQ(b.OfficeCode, a.OfficeCode) << action;
        EXPECT_EQ(b.ImportState, a.ImportState) << action;
        EXPECT_EQ(b.Folder, a.Folder) << action;
        EXPECT_EQ(b.Procedure, a.Procedure) << action;
        EXPECT_EQ(b.ApplicationState, a.ApplicationState) << action;
        EXPECT_EQ(b.ApplicationId, a.ApplicationId) << action;
    }
}

} // namespace
} // namespace eqir
