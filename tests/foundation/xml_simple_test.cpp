/*
 * Checks the in-house XML reader and writer. ParseXMLText and ParseXMLFile build a
 * TXMLSimpleDocument made of prolog nodes, one root tree and the epilog, and GetXML writes it back
 * with CR LF breaks, children four blanks deeper per level and the root's end tag after two
 * blanks. The tests pin golden output, error messages with line, column and a shortened word, the
 * nesting bound, decoding to UTF-8, escaped storage of values, editing through SetInnerXML and
 * Assign, and how the line breaks of different writers are read. DumpXmlNode and DumpXmlDocument
 * give a compact view of the tree as read. The EscapeRef functions are slow reference versions
 * against which XMLEscape, XMLUnescape, XMLEscapedSize and AppendXMLEscaped are compared byte for
 * byte.
 */
#include "foundation/xml_simple.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/encoding.h"
#include "platform/exception.h"
#include "support/temp_dir.h"

namespace eqir {
namespace {

// One golden case: its input text and the exact text GetXML must give back.
struct GoldenCase {
    const char* Name;
    std::string Input;
    std::string Expected;
};

TEST(XmlSimple, ParsesAndWritesGoldenDocuments) {
    // These cases show that empty elements are written as start and end tag pairs, that
    // single-quoted and unquoted values come out double-quoted, that document-level instructions
    // after the first declaration are dropped, and that nothing after the root is read.
    const GoldenCase cases[] = {
        {"indented input: children one level deeper, root end tag by two blanks",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root a=\"1\">\r\n  <child>v</child>\r\n"
         "  <!-- note -->\r\n  <empty/>\r\n</root>\r\n",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root a=\"1\">\r\n    <child>v</child>\r\n"
         "    <!-- note -->\r\n    <empty></empty>\r\n  </root>"},
        {"inner end tags at their start tag's indentation",
         "<a><b><c>x</c></b></a>",
         "<a>\r\n    <b>\r\n        <c>x</c>\r\n    </b>\r\n  </a>"},
        {"attribute values made safe for double quotes",
         "<r x='a\"b' y=\"a&amp;b\" z='<' w=\"a & b\" u=1/>",
         "<r x=\"a&quot;b\" y=\"a&amp;b\" z=\"&lt;\" w=\"a &amp; b\" u=\"1\"></r>"},
        {"text over two lines keeps CR LF", "<r>line1\nline2</r>", "<r>line1\r\nline2</r>"},
        {"leaf keeps its own leading blanks", "<r><a>  x</a></r>",
         "<r>\r\n    <a>  x</a>\r\n  </r>"},
        {"value and children: value on its own line", "<r>text<a/></r>",
         "<r>\r\n    text\r\n    <a></a>\r\n  </r>"},
        {"DOCTYPE PUBLIC", "<!DOCTYPE r PUBLIC \"-//X//DTD R//EN\" \"r.dtd\"><r/>",
         "<!DOCTYPE r PUBLIC \"-//X//DTD R//EN\" \"r.dtd\">\r\n<r></r>"},
        {"DOCTYPE system in any case", "<!doctype r system 'r.dtd'>\n<r/>",
         "<!DOCTYPE r SYSTEM \"r.dtd\">\r\n<r></r>"},
        {"instructions at document level dropped, prolog comment kept",
         "<?xml version=\"1.0\"?><?xml-stylesheet href=\"a.xsl\"?><?xml version=\"2\"?><!--c--><r/>",
         "<?xml version=\"1.0\"?>\r\n<!--c-->\r\n<r></r>"},
        {"nothing after the root is read", "<r/>junk<!--x--><y/>", "<r></r>"},
        {"instruction inside an element", "<r><?pi data?></r>", "<r>\r\n    <?pi data?>\r\n  </r>"},
        {"comment forms", "<r><!--a--><!--b-- ><!---->\n<!--\nc\n--></r>",
         "<r>\r\n    <!--a-->\r\n    <!--b-->\r\n    <!---->\r\n    <!--\r\nc\r\n-->\r\n  </r>"},
        {"prefixes kept", "<s:Env xmlns:s=\"http://x\"><s:Body/></s:Env>",
         "<s:Env xmlns:s=\"http://x\">\r\n    <s:Body></s:Body>\r\n  </s:Env>"},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) {
        auto doc = ParseXMLText(c.Input);
        EXPECT_EQ(doc->GetXML(), c.Expected) << c.Name;
        // Writing again gives the same text: indentation starts afresh with every write.
        EXPECT_EQ(doc->GetXML(), c.Expected) << c.Name;
    }
}

TEST(XmlSimple, BuildsTheTreeItWrites) {
    auto doc = ParseXMLText("<?xml version=\"1.0\"?>\r\n<root>\r\n  <Child id='7'>one</Child>\r\n"
                            "  <!-- between -->\r\n  <child>two</child>\r\n</root>");
    ASSERT_NE(doc->Root, nullptr);
    TXMLTag& root = *doc->Root;
    // The root's Value keeps the whitespace before its first child: CR LF and two blanks.
    EXPECT_EQ(root.Value, "\r\n  ");
    // There are three children: two elements and, between them, the comment, which reports kind 1.
    ASSERT_EQ(root.GetChildCount(), 3);
    EXPECT_EQ(root.GetChild(1)->GetKind(), 1);
    EXPECT_EQ(static_cast<TXMLCommentTag*>(root.GetChild(1))->Text, " between ");
    // Name lookups ignore case, so "CHILD" finds the first child, which is written "Child".
    EXPECT_EQ(root.FindTag("CHILD"), root.GetChild(0));
    EXPECT_EQ(root.GetTagValue("child"), "one");
    EXPECT_EQ(root.GetTagValue("missing", "def"), "def");
    EXPECT_EQ(root.FindTag("child")->GetAttribute("ID"), "7");
    // The vector starts with a stray entry; a size of 2 afterwards shows that FindTags replaces
    // the contents with the two matches found in any case.
    std::vector<TXMLBaseTag*> found{nullptr};
    root.FindTags("child", found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1]->GetValue(), "two");
    EXPECT_TRUE(doc->Epilog.empty());
    ASSERT_EQ(doc->Prolog.size(), 1u);
    // The single prolog node is the declaration, kind 2.
    EXPECT_EQ(doc->Prolog[0]->GetKind(), 2);
    // UTF8 stays false because the declaration names no encoding.
    EXPECT_FALSE(doc->UTF8);
}

struct ErrorCase {
    const char* Input;
    const char* Message;
};

TEST(XmlSimple, ReportsMalformedInputWithLineAndColumn) {
    // Lines count from 0. The column is one more than the characters read through the end of the
    // quoted word: "junk" takes four characters, so the column is 5.
    const ErrorCase cases[] = {
        {"junk<r/>", "Parser error! Line 0 column 5 word junk"},
        {"<r><![CDATA[x]]></r>", "Parser error! Line 0 column 16 word [CDATA[x]]"},
        {"<r>\r\n  <a/>\r\n  tail\r\n</r>", "Parser error! Line 3 column 2 word <"},
        {"<r><a></b></r>", "Parser error! Line 0 column 10 word b"},
        {"<r \"x\"/>", "Parser error! Line 0 column 7 word x"},
        {"<r><!DOCTYPE x SYSTEM 'y'></r>", "Parser error! Line 0 column 13 word DOCTYPE"},
        {"</r>", "Parser error! Line 0 column 4 word r"},
        {"<r a b/>", "Parser error! Line 0 column 7 word b"},
        {"<r//>", "Parser error! Line 0 column 5 word /"},
        {"<!DOCTYPE r [<!ENTITY e 'x'>]><r/>", "Parser error! Line 0 column 14 word ["},
        {"<r a=\"x\nb", "Parser error! Line 1 column 1 word x\nb\n"},
        {"<r a=", "XML - Parser error!"},
        {"<r a=\"1\" A=\"2\"/>", "The attribute with name A already exists!"},
        {"<r><!-- x</r>", "There is't end of the comment!"},
        {"<?foo bar", "XML is not valid!"},
    };
    for (const auto& c : cases) {
        try {
            ParseXMLText(c.Input);
            ADD_FAILURE() << "no error for " << c.Input;
        } catch (const EXMLSimpleException& e) {
            EXPECT_EQ(std::string(e.what()), c.Message) << c.Input;
        }
    }
}

// The error quotes the input's word: only its first 60 bytes, however long it is, so a bad
// text costs whoever logs the error a short line.
TEST(XmlSimple, AnErrorQuotesOnlyAnExcerptOfTheInput) {
    const std::string a60(60, 'a');
    const std::string huge(20 * 1024 * 1024, 'a');
    // Traced: 59 and 60 bytes are quoted whole, while 61 bytes give the first 60 and "...". In the
    // last case bytes 60 and 61 form one UTF-8 character, so the cut at 60 leaves 59 bytes before
    // the dots; the column, 62, still counts bytes.
    const struct {
        std::string Input;
        std::string Message;
    } cases[] = {
        {std::string(59, 'a') + "<r/>",
         "Parser error! Line 0 column 60 word " + std::string(59, 'a')},
        {a60 + "<r/>", "Parser error! Line 0 column 61 word " + a60},
        {a60 + "b<r/>", "Parser error! Line 0 column 62 word " + a60 + "..."},
        {huge,
         "Parser error! Line 0 column " + std::to_string(huge.size() + 1) + " word " + a60 + "..."},
        {"<r a=\"" + huge, "Parser error! Line 0 column 6 word " + a60 + "..."},
        {"<r " + huge + "=\"1\" " + huge + "=\"2\"/>",
         "The attribute with name " + a60 + "... already exists!"},
        // A UTF-8 character that the cut falls into is left out whole.
        {std::string(59, 'a') + "\xC3\xA9<r/>",
         "Parser error! Line 0 column 62 word " + std::string(59, 'a') + "..."},
    };
    for (const auto& c : cases) {
        try {
            ParseXMLText(c.Input);
            ADD_FAILURE() << "no error for " << c.Input.substr(0, 80);
        } catch (const EXMLSimpleException& e) {
            EXPECT_EQ(std::string(e.what()), c.Message) << c.Input.substr(0, 80);
        }
    }
}

TEST(XmlSimple, BoundsNestingDepth) {
    std::string deep;
    // MaxXMLNestingDepth + 5 open tags must fail with a positioned parser error, while
    // MaxXMLNestingDepth - 1 levels opened and closed must parse.
    for (int i = 0; i < MaxXMLNestingDepth + 5; ++i) deep += "<a>";
    try {
        ParseXMLText(deep);
        FAIL() << "deep nesting accepted";
    } catch (const EXMLSimpleException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Parser error! Line 0 column ", 0), 0u) << e.what();
    }
    std::string fits;
    for (int i = 0; i < MaxXMLNestingDepth - 1; ++i) fits += "<a>";
    for (int i = 0; i < MaxXMLNestingDepth - 1; ++i) fits += "</a>";
    EXPECT_NO_THROW(ParseXMLText(fits));
}

TEST(XmlSimple, DecodesValuesToUtf8WhateverTheDocumentEncoding) {
    struct Case {
        const char* Name;
        std::string Input;
        bool Utf8;
        std::string Value;
    };
    // Values come back as UTF-8 whether the document declares UTF-8 in either case, names another
    // encoding or declares none; bytes that the code page leaves undefined are kept as two-byte
    // UTF-8 sequences rather than dropped.
    const Case cases[] = {
        {"declared UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>Gr\xC3\xBC\xC3\x9F</r>", true,
         "Gr\xC3\xBC\xC3\x9F"},
        {"declared utf-8 in lower case",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><r>Gr\xC3\xBC\xC3\x9F</r>", true,
         "Gr\xC3\xBC\xC3\x9F"},
        {"undeclared legacy bytes", "<r>Gr\xFC\xDF</r>", false, "Gr\xC3\xBC\xC3\x9F"},
        {"declared KOI8-R", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?><r>\xF0\xF2\xE9</r>", false,
         "\xD0\x9F\xD0\xA0\xD0\x98"},
        {"bytes the code page leaves undefined", "<r>a\x81\x9D</r>", false, "a\xC2\x81\xC2\x9D"},
        {"references decoded once",
         "<r>&lt;&amp;lt;&#65;&#x42;&amp;#67;&#x20AC;&#0;&unknown;&#xD800;</r>", false,
         "<&lt;AB&#67;\xE2\x82\xAC&#0;&unknown;&#xD800;"},
    };
    for (const auto& c : cases) {
        auto doc = ParseXMLText(c.Input);
        EXPECT_EQ(doc->UTF8, c.Utf8) << c.Name;
        EXPECT_EQ(doc->Root->GetValue(), c.Value) << c.Name;
    }
}

TEST(XmlSimple, StoresValuesEscaped) {
    // Values are stored escaped; GetAttribute, GetTagValue and a reparse of GetXML give the raw
    // text back.
    TXMLSimpleDocument doc;
    TXMLTag* root = doc.CreateRoot("r");
    root->SetAttribute("a", "a<b");
    EXPECT_EQ(root->FindAttribute("a")->Value, "a&lt;b");
    // Setting an existing attribute replaces it, so the count stays at 1; CR and LF are stored as
    // hex references so that the break survives inside an attribute.
    root->SetAttribute("a", "x\r\ny");
    EXPECT_EQ(root->GetAttributeCount(), 1);
    EXPECT_EQ(root->FindAttribute("a")->Value, "x&#xD;&#xA;y");
    root->AddTag("t", "&'\"<>");
    EXPECT_EQ(root->GetChild(0)->Value, "&amp;&apos;&quot;&lt;&gt;");
    EXPECT_EQ(doc.GetXML(),
              "<r a=\"x&#xD;&#xA;y\">\r\n    <t>&amp;&apos;&quot;&lt;&gt;</t>\r\n  </r>");
    auto again = ParseXMLText(doc.GetXML());
    EXPECT_EQ(again->Root->GetAttribute("a"), "x\r\ny");
    EXPECT_EQ(again->Root->GetTagValue("t"), "&'\"<>");

    // AddAttribute refuses a name equal to an existing one in any case, but a prefixed name counts
    // as a different name.
    EXPECT_THROW(root->AddAttribute("A", "2"), EXMLSimpleException);
    root->AddAttribute("p:a", "3"); // another qualified name
    EXPECT_EQ(root->GetAttribute("p:a"), "3");
    root->DeleteAttribute("a");
    EXPECT_EQ(root->GetAttributeCount(), 1);
    // After the delete only index 0 remains, so index 1 throws EListError.
    EXPECT_THROW(root->GetAttributeItem(1), EListError);
    // A document holds one root, so a second CreateRoot throws.
    EXPECT_THROW(doc.CreateRoot("again"), EXMLSimpleException);
}

TEST(XmlSimple, SetUTF8DeclaresTheEncodingFirstInTheProlog) {
    TXMLSimpleDocument doc;
    doc.AddDoctype("r")->SystemId = "r.dtd";
    doc.CreateRoot("r", "\xC3\xA9");
    // Called twice, the declaration is still added only once, and it goes before the DOCTYPE
    // already in the prolog.
    doc.SetUTF8();
    doc.SetUTF8();
    EXPECT_EQ(doc.GetXML(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE r SYSTEM \"r.dtd\">\r\n"
              "<r>\xC3\xA9</r>");

    auto parsed = ParseXMLText("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>");
    // A parsed declaration keeps its place, but its encoding is replaced by UTF-8.
    parsed->SetUTF8();
    EXPECT_EQ(parsed->GetXML(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<r></r>");
}

TEST(XmlSimple, SetInnerXMLAppendsEveryNode) {
    auto doc = ParseXMLText("<r><old/></r>");
    TXMLTag& root = *doc->Root;
    // The new nodes are appended after the existing child. The text "one" becomes a's value, so
    // a's inner XML, which holds markup only, is empty.
    root.SetInnerXML("<a x=\"1\">one</a>\r\n<!--c-->\r\n<b><c/></b>");
    ASSERT_EQ(root.GetChildCount(), 4);
    EXPECT_EQ(root.GetChild(0)->GetName(), "old");
    EXPECT_EQ(root.GetChild(1)->GetName(), "a");
    EXPECT_EQ(root.GetChild(1)->GetValue(), "one");
    EXPECT_EQ(root.GetChild(2)->GetKind(), 1);
    EXPECT_EQ(root.GetChild(3)->GetName(), "b");
    EXPECT_EQ(static_cast<TXMLTag*>(root.GetChild(3))->GetChildCount(), 1);
    EXPECT_EQ(static_cast<TXMLTag*>(root.GetChild(1))->GetInnerXML(), "");

    // Text after an element and a mismatched end tag are refused, as they are in a full parse.
    EXPECT_THROW(root.SetInnerXML("<d/>text"), EXMLSimpleException);
    EXPECT_THROW(root.SetInnerXML("<e></f>"), EXMLSimpleException);
}

TEST(XmlSimple, AssignCopiesValuesAttributesAndChildrenWithoutPrefixes) {
    // The target loses its old child and attribute and takes the source's value, attribute,
    // children, comment and instruction; prefixes are dropped from the copied element names while
    // the target keeps its own name.
    auto src = ParseXMLText("<p:r k=\"v&amp;w\">t<p:a>1<b>2</b></p:a><!--c--><?pi x?></p:r>");
    TXMLSimpleDocument dst;
    TXMLTag* target = dst.CreateRoot("target");
    target->AddTag("stale");
    target->SetAttribute("k", "old");
    src->Root->Assign(*target);
    EXPECT_EQ(dst.GetXML(), "<target k=\"v&amp;w\">\r\n    t\r\n    <a>\r\n        1\r\n"
                            "        <b>2</b>\r\n    </a>\r\n    <!--c-->\r\n    <?pi x?>\r\n  </target>");
}

// The tree as read: kinds, qualified names, stored values and attributes in order.
void DumpXmlNode(const TXMLBaseTag& n, std::string& o) {
    // The kinds are 1 comment, 2 declaration, 3 DOCTYPE, 4 element and 5 instruction. Values are
    // printed as stored, still escaped, between brackets, and every element ends with "</>".
    switch (n.GetKind()) {
    case 1:
        o += "<!--" + static_cast<const TXMLCommentTag&>(n).Text + "-->";
        return;
    case 5:
        o += "<?" + static_cast<const TXMLInstructionTag&>(n).Text + "?>";
        return;
    case 3: {
        const auto& d = static_cast<const TXMLDoctypeTag&>(n);
        o += "<!DOCTYPE " + d.GetQName() + (d.IsPublic ? " PUBLIC [" + d.PublicId + "]" : std::string(" SYSTEM")) +
             " [" + d.SystemId + "]>";
        return;
    }
    default:
        break;
    }
    // Declarations and elements both carry attributes, so both are read through TXMLBaseAttrTag;
    // only elements go on to print their value and children.
    const auto& tag = static_cast<const TXMLBaseAttrTag&>(n);
    o += n.GetKind() == 2 ? "<?xml" : "<" + n.GetQName();
    for (const auto& a : tag.Attributes) o += " " + a->GetQName() + "=[" + a->Value + "]";
    o += n.GetKind() == 2 ? "?>" : ">";
    if (n.GetKind() != 4) return;
    const auto& element = static_cast<const TXMLTag&>(n);
    if (!element.Value.empty()) o += "[" + element.Value + "]";
    for (const auto& c : element.Children) DumpXmlNode(*c, o);
    o += "</>";
}

// Prolog | root | epilog, or the error text.
std::string DumpXmlDocument(const std::function<std::unique_ptr<TXMLSimpleDocument>()>& parse) {
    // The parse is passed as a function so that text and file parsing can be compared through one
    // dump; an exception replaces the whole output with its message.
    std::string o;
    try {
        auto doc = parse();
        for (const auto& n : doc->Prolog) DumpXmlNode(*n, o);
        o += "|";
        if (doc->Root) DumpXmlNode(*doc->Root, o);
        o += "|";
        for (const auto& n : doc->Epilog) DumpXmlNode(*n, o);
    } catch (const EXMLSimpleException& e) {
        o = std::string("error: ") + e.what();
    }
    return o;
}

struct AwkwardCase {
    const char* Name;
    std::string Input;
    std::string Tree;
};

// The reader reads its text in place; every line break form, quoting, nesting and error
// position reads as it always has.
TEST(XmlSimple, ReadsAwkwardInputToTheSameTreeOrError) {
    test::TempDir dir;
    // Line breaks in text read as CR LF, while inside a quoted attribute value each break reads as
    // LF. A CR reference keeps the break after it as a bare LF, so that unescaping gives one CR
    // LF. When input ends inside a tag, the tree read so far is returned with its elements closed.
    const AwkwardCase cases[] = {
        {"entities stay escaped in the tree",
         "<r a=\"&lt;&amp;&#65;\">&quot;x&gt;&#xE9;&bogus;</r>",
         "|<r a=[&lt;&amp;&#65;]>[&quot;x&gt;&#xE9;&bogus;]</>|"},
        {"attributes in either quote, unquoted, with the other quote inside",
         "<r a='1\"2' b=\"3'4\" c=5 d = \"6\"/>",
         "|<r a=[1\"2] b=[3'4] c=[5] d=[6]></>|"},
        {"CR LF, CR and LF between nodes and in text",
         "<r>\r\n<a>x\ry</a>\n<b>p\r\nq\n</b>\r</r>",
         "|<r>[\r\n]<a>[x\r\ny]</><b>[p\r\nq\r\n]</></>|"},
        {"a CR reference before a line break keeps one CR",
         "<r>a&#13;\r\nb&#xd;\rc&#10;\nd</r>",
         "|<r>[a&#13;\nb&#xd;\nc&#10;\r\nd]</>|"},
        {"a quoted value over lines reads each break as LF",
         "<r a='x\r\ny\rz\nw'/>",
         "|<r a=[x\ny\nz\nw]></>|"},
        {"comments in the prolog, inside, over lines and after the root",
         "<!--p--><r><!-- a --><!--b--\t><!--\r\nc\n--></r><!--e-->",
         "<!--p-->|<r><!-- a --><!--b--><!--\r\nc\r\n--></>|"},
        {"instructions inside and declaration attributes",
         "<?xml version='1.0' encoding=\"utf-8\" standalone='yes'?>\n<r><?pi a=\"1\"\r\n b?></r>",
         "<?xml version=[1.0] encoding=[utf-8] standalone=[yes]?>|<r><?pi a=\"1\"\r\n b?></>|"},
        {"DOCTYPE over lines",
         "<!DOCTYPE\r\nr PUBLIC\n'p' \"s\"><r/>",
         "<!DOCTYPE r PUBLIC [p] [s]>|<r></>|"},
        {"UTF-8 names and values",
         "<r\xC3\xA9 \xC3\xBC='\xE2\x82\xAC'>\xC3\x9F\xF0\x9F\x98\x80</r\xC3\xA9>",
         "|<r\xC3\xA9 \xC3\xBC=[\xE2\x82\xAC]>[\xC3\x9F\xF0\x9F\x98\x80]</>|"},
        {"empty elements in every form",
         "<r><a/><b /><c></c><d\n/><e\t></e></r>",
         "|<r><a></><b></><c></><d></><e></></>|"},
        {"prefixes, end tag in other case",
         "<s:R xmlns:s='u'><s:a s:k='1' k='2'></S:A></s:r>",
         "|<s:R xmlns:s=[u]><s:a s:k=[1] k=[2]></></>|"},
        {"text after a child element is refused",
         "<r>one<a/>two<b/>\r\nthree</r>",
         "error: Parser error! Line 0 column 15 word <"},
        {"deep nesting",
         "<a><b><c><d><e><f><g><h>x</h></g></f></e></d></c></b></a>",
         "|<a><b><c><d><e><f><g><h>[x]</></></></></></></></>|"},
        {"seventeen attributes and a repeat of the first",
         "<r a1='1' a2='2' a3='3' a4='4' a5='5' a6='6' a7='7' a8='8' a9='9' a10='10' a11='11' a12='12' a13='13' a14='14' a15='15' a16='16' a17='17' A1='x'/>",
         "error: The attribute with name A1 already exists!"},
        {"seventeen attributes",
         "<r a1='1' a2='2' a3='3' a4='4' a5='5' a6='6' a7='7' a8='8' a9='9' a10='10' a11='11' a12='12' a13='13' a14='14' a15='15' a16='16' a17='17'/>",
         "|<r a1=[1] a2=[2] a3=[3] a4=[4] a5=[5] a6=[6] a7=[7] a8=[8] a9=[9] a10=[10] a11=[11] a12=[12] a13=[13] a14=[14] a15=[15] a16=[16] a17=[17]></>|"},
        {"a repeat in other case",
         "<r Name='1' nAME='2'/>",
         "error: The attribute with name nAME already exists!"},
        {"CDATA is not read",
         "<r>\r\n<![CDATA[<x>]]></r>",
         "error: Parser error! Line 1 column 10 word [CDATA["},
        {"unclosed quoted value over lines",
         "<r>\r\n<a b='x\r\ny/></r>",
         "error: Parser error! Line 2 column 1 word x\ny/></r>\n"},
        {"error on a later line after CR LF",
         "<r>\r\n  <a>\r\n  </b>\r\n</r>",
         "error: Parser error! Line 2 column 6 word b"},
        {"error after lone CR lines",
         "<r>\r\r<a x=>\r</r>",
         "error: Parser error! Line 3 column 2 word <"},
        {"attribute without value",
         "<r>\n<a b/></r>",
         "error: Parser error! Line 1 column 6 word /"},
        {"end tag with attributes",
         "<r></r x='1'>",
         "error: Parser error! Line 0 column 9 word x"},
        {"unclosed comment over lines",
         "<r>\r\n<!-- a\r\nb</r>",
         "error: There is't end of the comment!"},
        {"text after the root element",
         "<r/>\r\ntail",
         "|<r></>|"},
        {"input ends inside a tag",
         "<r><a x='1'",
         "|<r><a x=[1]></></>|"},
        {"empty input",
         "",
         "||"},
        {"only blanks and line breaks",
         " \r\n\t\n",
         "||"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DumpXmlDocument([&] { return ParseXMLText(c.Input); }), c.Tree) << c.Name;
        // From a file, after junk over lines before the first "<": the same tree.
        if (c.Input.empty() || c.Input[0] != '<') continue;
        dir.Write("awkward.xml", "junk\r\nmore\r" + c.Input);
        EXPECT_EQ(DumpXmlDocument([&] { return ParseXMLFile(dir.File("awkward.xml")); }), c.Tree)
            << c.Name << " (file)";
    }
}

TEST(XmlSimple, NodesWithoutDocumentCannotBeWritten) {
    // A node whose document is null cannot write itself, and ParseContent with null targets is
    // refused in the same way.
    TXMLTag orphan(nullptr, "", "x", nullptr);
    std::string s;
    try {
        orphan.GetXML(s);
        FAIL();
    } catch (const EXMLSimpleException& e) {
        EXPECT_STREQ(e.what(), "The XML-document is not assigned!");
    }
    TXMLParser parser("<a/>");
    bool closed = false;
    try {
        parser.ParseContent(nullptr, nullptr, closed, 0);
        FAIL();
    } catch (const EXMLSimpleException& e) {
        EXPECT_STREQ(e.what(), "Incorrect class of XMLObject!");
    }
}

struct LineBreakCase {
    const char* Name;
    std::string Text; // element text as it arrives
    std::string Value; // GetValue afterwards
};

// Toolkits write a value's CR as a character reference and its LF literally; the GUI engine
// writes both as references or both literally. Every form reads as one CR LF.
TEST(XmlSimple, ReadsLineBreaksOfEveryWriterAsOneCrLf) {
    // Only a CR before an LF merges into one break. An LF reference or a reference of 14 before a
    // literal LF stays as its own character, and the literal LF then becomes CR LF: "a&#10;\nb"
    // reads as "a\n\r\nb".
    const LineBreakCase cases[] = {
        {"both as references", "a&#xD;&#xA;b", "a\r\nb"},
        {"decimal CR reference and literal LF", "a&#13;\nb", "a\r\nb"},
        {"hex CR reference and literal LF", "a&#xD;\nb", "a\r\nb"},
        {"lower-case hex reference", "a&#xd;\nb", "a\r\nb"},
        {"reference with leading zeros", "a&#x0D;\nb&#013;\nc", "a\r\nb\r\nc"},
        {"literal CR LF", "a\r\nb", "a\r\nb"},
        {"lone LF", "a\nb", "a\r\nb"},
        {"lone CR", "a\rb", "a\r\nb"},
        {"LF reference before a literal LF is no CR", "a&#10;\nb", "a\n\r\nb"},
        {"reference of 14 is no CR", "a&#14;\nb", "a\x0E\r\nb"},
        {"escaped ampersand is no reference", "a&amp;#13;\nb", "a&#13;\r\nb"},
        {"mixed in one value", "a\r\nb&#13;\nc\nd&#xD;&#xA;e", "a\r\nb\r\nc\r\nd\r\ne"},
        {"LF at the start of the text", "\nb", "\r\nb"},
        {"CR reference at the end of a line of blanks", "  &#xD;\n  ", "  \r\n  "},
    };
    for (const auto& c : cases) {
        auto doc = ParseXMLText("<r><v>" + c.Text + "</v></r>");
        EXPECT_EQ(doc->Root->GetTagValue("v"), c.Value) << c.Name;
    }
}

// A multi-line event values text as zeep writes it reads exactly as the GUI engine's form.
TEST(XmlSimple, EventValuesFromToolkitsReadLikeTheGuiEngines) {
    const std::string engine =
        "<v>{&#xD;&#xA;;&#xD;&#xA;Memo&#xD;&#xA;line1||line2&#xD;&#xA;;&#xD;&#xA;}</v>";
    // The toolkit form writes each CR as a decimal reference followed by a literal LF, while the
    // engine form uses hex references for both.
    const std::string zeep = "<v>{&#13;\n;&#13;\nMemo&#13;\nline1||line2&#13;\n;&#13;\n}</v>";
    const std::string expected = "{\r\n;\r\nMemo\r\nline1||line2\r\n;\r\n}";
    EXPECT_EQ(ParseXMLText(engine)->Root->GetValue(), expected);
    EXPECT_EQ(ParseXMLText(zeep)->Root->GetValue(), expected);
}

TEST(XmlSimple, ReadsFilesAfterJunkAndSavesWithLineEnd) {
    test::TempDir dir;
    const std::string fixture = EQIR_FIXTURES_DIR "/xml/soap_execute_event.xml";
    // The file declares utf-8 in lower case, which still sets UTF8.
    auto doc = ParseXMLFile(fixture);
    EXPECT_TRUE(doc->UTF8);
    TXMLTag* call = doc->Root->FindTag("Body")->FindTag("executeevent");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->GetTagValue("EventName"), "FMFrmMain_mniOpen_OnClick");
    EXPECT_EQ(call->GetTagValue("Params"),
              "{\r\n;\r\nName\r\nM\xC3\xBCller & S\xC3\xB6hne\r\n;\r\n}");
    EXPECT_EQ(call->FindTag("SessionID")->GetAttribute("xsi:type"), "xsd:string");
    // The written text keeps the values as they were stored, so the file's own references and the
    // CR LF references reappear unchanged, while GetTagValue above returns them decoded.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\r\n"
        "    <SOAP-ENV:Body>\r\n"
        "        <NS1:ExecuteEvent xmlns:NS1=\"urn:SOAPServer_Intf-IIeQIR3Service\">\r\n"
        "            <SessionID xsi:type=\"xsd:string\">0A1B</SessionID>\r\n"
        "            <EventName xsi:type=\"xsd:string\">FMFrmMain_mniOpen_OnClick</EventName>\r\n"
        "            <Params xsi:type=\"xsd:string\">{&#xD;&#xA;;&#xD;&#xA;Name&#xD;&#xA;"
        "M&#xFC;ller &amp; S&#246;hne&#xD;&#xA;;&#xD;&#xA;}</Params>\r\n"
        "        </NS1:ExecuteEvent>\r\n"
        "    </SOAP-ENV:Body>\r\n"
        "  </SOAP-ENV:Envelope>";
    EXPECT_EQ(doc->GetXML(), expected);

    const std::string saved = dir.File("out.xml");
    doc->SaveToFile(saved);
    // SaveToFile adds a final CR LF that GetXML lacks; a missing folder throws EInOutError.
    EXPECT_EQ(dir.Read("out.xml"), expected + "\r\n");
    EXPECT_THROW(doc->SaveToFile(dir.File("missing/out.xml")), EInOutError);

    dir.Write("junk.xml", "junk before <r>x</r>");
    EXPECT_EQ(ParseXMLFile(dir.File("junk.xml"))->Root->GetValue(), "x");
    // Text parsing does not skip junk before the first "<", unlike file parsing.
    EXPECT_THROW(ParseXMLText("junk before <r>x</r>"), EXMLSimpleException);
    EXPECT_THROW(ParseXMLFile(dir.File("none.xml")), EInOutError);
}

// The escaping and unescaping as first written (a table row compared at every "&", a string
// appended for every entity): the faster ones must give the same bytes for every text.
std::size_t EscapeRefNumeric(std::string_view s, std::size_t pos, std::uint32_t& cp) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hexDigit = [&](char c) {
        return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    std::size_t i = pos + 2;
    // i > s.size() means fewer than two characters remain after pos.
    if (i > s.size() || s.substr(pos, 2) != "&#") return 0;
    const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    const std::size_t digitsStart = i;
    std::uint64_t value = 0;
    while (i < s.size() && (hex ? hexDigit(s[i]) : digit(s[i])) && i - digitsStart < 8) {
        const char c = s[i];
        // OR-ing with 0x20 turns an ASCII capital into its small letter, so "A" and "a" both give
        // 10.
        const int d = digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        ++i;
    }
    if (i == digitsStart || i >= s.size() || s[i] != ';') return 0;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    cp = static_cast<std::uint32_t>(value);
    return i + 1 - pos;
}

// Copies the runs between ampersands. At each "&" it tries every XMLReservedSymbols row as an
// exact, case-sensitive match, so "&AMP;" does not match, then tries a numeric reference;
// otherwise it keeps the "&" and moves on one byte. For example, "&amp;lt;" gives "&lt;", decoded
// once.
std::string EscapeRefUnescape(std::string_view text) {
    std::string out;
    std::size_t run = 0;
    for (std::size_t amp = text.find('&'); amp != std::string_view::npos;
         amp = text.find('&', run)) {
        out.append(text, run, amp - run);
        std::size_t used = 0;
        for (const auto& row : XMLReservedSymbols) {
            if (text.substr(amp, row.Entity.size()) == row.Entity) {
                out += row.Symbol;
                used = row.Entity.size();
                break;
            }
        }
        if (used == 0) {
            std::uint32_t cp = 0;
            if (std::size_t n = EscapeRefNumeric(text, amp, cp)) {
                AppendUtf8(out, cp);
                used = n;
            } else {
                out += '&';
                used = 1;
            }
        }
        // The next search starts past whatever was consumed, so a decoded "&" is never read again
        // as the start of a reference.
        run = amp + used;
    }
    out.append(text, run, text.size() - run);
    return out;
}

// Each byte is compared with every reserved row, and on a match its entity text is appended.
std::string EscapeRefEscape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        bool reserved = false;
        for (const auto& row : XMLReservedSymbols)
            if (row.Symbol == c) {
                out += row.Entity;
                reserved = true;
                break;
            }
        if (!reserved) out += c;
    }
    return out;
}

TEST(XmlSimple, EscapingAndUnescapingGiveTheFirstWrittenBytesForEveryText) {
    const std::vector<std::string> texts = {
        "", "&", "&&", "&;", "&#;", "&#x;", "&#", "&#x", "&a", "&am", "&amp", "&amp;", "&AMP;",
        "&Amp;", "&apos", "&apos;", "&APOS;", "&gt", "&gt;", "&GT;", "&lt;", "&Lt;", "&quot;",
        "&quot", "&QUOT;", "&#xA;", "&#xa;", "&#XA;", "&#xD;", "&#xd;", "&#10;", "&#13;",
        "&#0;", "&#x0;", "&#00000065;", "&#000000065;", "&#x0000041;", "&#x00000041;",
        "&#x000000041;", "&#x10FFFF;", "&#x110000;", "&#1114111;", "&#1114112;", "&#xD7FF;",
        "&#xD800;", "&#xDFFF;", "&#xE000;", "&#127;", "&#128;", "&#x7FF;", "&#x800;",
        "&#xFFFF;", "&#x10000;", "&#65536;", "&#x-1;", "&#+1;", "&#1a;", "&#xG;", "&# 1;",
        "&#x 1;", "&#xFFFFFFFF;", "&#99999999;", "&x;", "&nbsp;", "&bogus;", "&a&amp;",
        "&&amp;;", "&amp;amp;", "&amp;#65;", "&#38;#65;", "a & b &", "x&", "&gt;&lt;&quot;",
        "<![CDATA[a&amp;b]]>", "<![CDATA[<x>]]&gt;", "M\xC3\xBCller &amp; S&#246;hne",
        "\xE2\x82\xAC&#x20AC;\xF0\x9F\x98\x80&#x1F600;", "\xFF\xFE&amp;\x80", std::string(1, '\0'),
        std::string("a\0&amp;\0b", 9), "{&#xD;&#xA;;&#xD;&#xA;Text&#xD;&#xA;ping&#xD;&#xA;;&#xD;&#xA;}",
        "&'><\"\n\r", "\r\n\r\n", "plain text without any reference at all, long enough for a "
        "copy by memcpy and then &amp; one more run that is long enough as well to be copied",
    };
    // Compares the fast versions with the reference ones, the escaped size computed without
    // building the string, appending after text that already ends in "&" (which must not merge
    // into an entity) and the escape and unescape round trip.
    const auto check = [](const std::string& text) {
        EXPECT_EQ(XMLUnescape(text), EscapeRefUnescape(text)) << text;
        EXPECT_EQ(XMLEscape(text), EscapeRefEscape(text)) << text;
        EXPECT_EQ(XMLEscapedSize(text), EscapeRefEscape(text).size()) << text;
        std::string out = "kept&";
        AppendXMLEscaped(out, text);
        EXPECT_EQ(out, "kept&" + EscapeRefEscape(text)) << text;
        EXPECT_EQ(XMLUnescape(XMLEscape(text)), text) << text;
    };
    for (const std::string& text : texts) check(text);
    // Pieces of those side by side, with runs of every length between them.
    std::mt19937 random(67);
    const std::vector<std::string> fillers = {"", "x", "ab", "\xC3\xA9", "0123456789abcdef", ";",
                                              "#", "x41;", "amp;", "&", std::string(40, 'z')};
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        for (int n = 1 + static_cast<int>(random() % 6); n > 0; --n) {
            text += texts[random() % texts.size()];
            text += fillers[random() % fillers.size()];
        }
        check(text);
        if (HasFailure()) break;
    }
}

TEST(XmlSimple, EscapesAndUnescapesTextsWhole) {
    const struct {
        const char* name;
        std::string escaped, text;
    } unescapes[] = {
        {"no reference", "plain text", "plain text"},
        {"every entity side by side", "&amp;&apos;&gt;&lt;&quot;&#xA;&#xD;", "&'><\"\n\r"},
        {"entities inside text", "a &lt;b&gt; c", "a <b> c"},
        {"numeric references", "&#65;&#x42;&#x20AC;", "AB\xE2\x82\xAC"},
        {"escaped ampersand stays one level", "&amp;lt;&amp;#65;", "&lt;&#65;"},
        {"bare ampersands", "a & b &", "a & b &"},
        {"unfinished entities", "&am &l &#x &#", "&am &l &#x &#"},
        {"unknown entity", "&nbsp;&bogus;", "&nbsp;&bogus;"},
        {"invalid code points", "&#0;&#xD800;", "&#0;&#xD800;"},
        {"ampersand last", "x&", "x&"},
    };
    for (const auto& c : unescapes) {
        SCOPED_TRACE(c.name);
        // Unfinished, unknown and out-of-range references are left as written, and an escaped
        // ampersand is decoded one level only.
        EXPECT_EQ(XMLUnescape(c.escaped), c.text);
    }

    const struct {
        const char* name;
        std::string text, escaped;
    } escapes[] = {
        {"nothing reserved", "plain", "plain"},
        {"empty", "", ""},
        {"every reserved character", "&'><\"\n\r", "&amp;&apos;&gt;&lt;&quot;&#xA;&#xD;"},
        {"reserved at both ends", "<a&b>", "&lt;a&amp;b&gt;"},
        {"UTF-8 kept", "M\xC3\xBCller & S\xC3\xB6hne", "M\xC3\xBCller &amp; S\xC3\xB6hne"},
    };
    for (const auto& c : escapes) {
        SCOPED_TRACE(c.name);
        // The escaped form must also unescape back to the original text, and appending must leave
        // the existing prefix untouched.
        EXPECT_EQ(XMLEscape(c.text), c.escaped);
        std::string out = "kept|";
        AppendXMLEscaped(out, c.text);
        EXPECT_EQ(out, "kept|" + c.escaped);
        EXPECT_EQ(XMLUnescape(c.escaped), c.text);
    }
}

} // namespace
} // namespace eqir
