/*
 * Checks TXMLManager and the ReadXmlTagText and WriteXmlTagText helpers, using xmllint as an
 * independent reference for DTD verdicts and for the exact bytes of a saved large document. The
 * fixture's SetUp points the default logger at ext.log in each test's own temporary directory, so
 * LogLines can count the error lines written by one call. Further tests show that external
 * entities read as empty text unless a TXmlLoadFolderScope is open on the same thread. They also
 * show that entity expansion is bounded, that saving goes through a temporary file beside the
 * target, and that failed parses return false and drop the document.
 */
#include "foundation/xml_manager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logger.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace eqir {
namespace {

using test::RunProgram;

// Holds note.dtd and the documents that are validated against it.
const std::string DtdDir = EQIR_FIXTURES_DIR "/xml/dtd";


/// Lines of the default log written during a test.
std::vector<std::string> LogLines(const test::TempDir& dir) {
    std::vector<std::string> lines;
    const std::string text = dir.Read("ext.log");
    std::size_t start = 0;
    // Lines are split at CR LF; once start passes the end of the text the loop stops, so a
    // trailing CR LF adds no empty last line.
    while (start < text.size()) {
        auto end = text.find("\r\n", start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

class XmlManager : public ::testing::Test {
protected:
    // SetUp runs before each test, so every test logs to a fresh file and its line counts start at
    // zero.
    void SetUp() override { DefaultLogger().SetFileName(dir.File("ext.log")); }
    test::TempDir dir;
};

TEST_F(XmlManager, DtdVerdictsAgreeWithXmllint) {
    struct Case {
        const char* Document;
        bool Valid;
    };
    const Case cases[] = {
        {"valid.xml", true},           {"missing_required.xml", false},
        {"wrong_attribute.xml", false}, {"with_doctype.xml", true},
        {"other_root.xml", false},     {"wrong_order.xml", false},
    };
    const std::string dtd = DtdDir + "/note.dtd";
    for (const auto& c : cases) {
        const std::string file = DtdDir + "/" + c.Document;
        TXMLManager manager(file);
        ASSERT_NE(manager.Document, nullptr) << c.Document;
        const bool verdict = manager.ValidateWithDTD(dtd);
        EXPECT_EQ(verdict, c.Valid) << c.Document;
        // xmllint exits with 0 only when the document validates, so the manager's verdict must
        // match that exit status case by case.
        EXPECT_EQ(verdict, RunProgram({"xmllint", "--noout", "--dtdvalid", dtd, file}) == 0) << c.Document;
    }
}

TEST_F(XmlManager, ValidationAddsTheDoctypeAndNeedsARoot) {
    TXMLManager manager(DtdDir + "/valid.xml");
    // Validating against a missing DTD fails. The same manager then validates against the real
    // DTD, and the saved text shows the DOCTYPE that validation inserted, naming the DTD by its
    // file name alone.
    EXPECT_FALSE(manager.ValidateWithDTD(dir.File("missing.dtd")));
    EXPECT_TRUE(manager.ValidateWithDTD(DtdDir + "/note.dtd"));
    manager.SaveToFile(dir.File("out.xml"));
    EXPECT_EQ(dir.Read("out.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE note SYSTEM \"note.dtd\">\n"
              "<note lang=\"en\"><to>A</to><from>B</from></note>\n");

    // A manager built without a file has no root element; validation reports this by throwing
    // rather than by returning false.
    TXMLManager empty;
    try {
        empty.ValidateWithDTD(DtdDir + "/note.dtd");
        FAIL() << "no root accepted";
    } catch (const EXMLDOMError& e) {
        EXPECT_STREQ(e.what(), "Validation Error: Root not found.");
    }
}

TEST_F(XmlManager, NewDocumentsAreSavedInUtf8) {
    TXMLManager manager;
    manager.Document = manager.NewDocument("package");
    // A name that starts with a digit is not a legal XML name, so NewDocument throws.
    EXPECT_THROW(manager.NewDocument("1bad name"), EXMLDOMError);
    manager.SaveToFile(dir.File("new.xml"));
    EXPECT_EQ(dir.Read("new.xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package/>\n");
    manager.FreeDocument();
    EXPECT_EQ(manager.Document, nullptr);
    // With no document, SaveToFile writes nothing at all, not even an empty file.
    manager.SaveToFile(dir.File("none.xml"));
    EXPECT_FALSE(std::filesystem::exists(dir.File("none.xml")));
}

TEST_F(XmlManager, LargeDocumentsAreSavedByteForByteAsXmllintSavesThem) {
    // Past the writer's gathering buffer and its write-back step, with short texts (kept inside
    // their nodes), texts and attributes to escape, UTF-8, CDATA, comments and a PI.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head -->\n<r>";
    // Elements are appended until the text passes 9 MiB; i % 40 varies the length of the text
    // runs, and every 1000th element adds CDATA, an instruction and a comment.
    for (int i = 0; text.size() < 9 * 1024 * 1024; ++i)
        text += "<e n=\"" + std::to_string(i) + "\" q=\"a&quot;b&lt;\"><s>" +
                std::to_string(i % 97) + "</s><t>M\xC3\xBCller &amp; S\xC3\xB6hne &lt;" +
                std::string(i % 40, 'x') + "&gt; \xE2\x82\xAC</t>" +
                (i % 1000 == 0 ? "<![CDATA[a<b]]><?pi x?><!--c-->" : "") + "<empty></empty></e>\n";
    text += "</r>\n";
    const std::string source = dir.Write("large.xml", text);
    // xmllint rewrites the source in UTF-8 to give the expected bytes; --nonet keeps it from
    // fetching anything.
    ASSERT_EQ(RunProgram({"xmllint", "--nonet", "--encode", "UTF-8", "--output",
                          dir.File("reference.xml"), source}),
              0);
    const std::string reference = dir.Read("reference.xml");
    // A reference above 8 MiB makes sure the save really passes the writer's buffer and write-back
    // sizes mentioned above.
    ASSERT_GT(reference.size(), 8u * 1024 * 1024);

    // The target already exists with other content and mode 0640; the save must replace the
    // content, keep the mode and leave no extra file beside it.
    const std::string target = dir.Write("saved.xml", "old");
    ::chmod(target.c_str(), 0640);
    TXMLManager manager(source);
    ASSERT_NE(manager.Document, nullptr);
    manager.SaveToFile(target);
    const std::string saved = dir.Read("saved.xml");
    EXPECT_EQ(saved.size(), reference.size());
    // On a mismatch only the offset of the first differing byte is printed, not megabytes of text.
    EXPECT_TRUE(saved == reference) << "first difference at byte "
                                    << std::mismatch(saved.begin(), saved.end(), reference.begin(),
                                                     reference.end()).first - saved.begin();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::vector<std::string> saves; // no temporary file left beside the target
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("")))
        if (entry.path().filename().string().rfind("saved.xml", 0) == 0)
            saves.push_back(entry.path().filename().string());
    EXPECT_EQ(saves, std::vector<std::string>{"saved.xml"});

    // Short texts read into their nodes can still be changed and freed.
    WriteXmlTagText(target, "e||s", "a longer text than the node held");
    EXPECT_NE(dir.Read("saved.xml").find("<e n=\"0\" q=\"a&quot;b&lt;\"><s>a longer text than "
                                         "the node held</s>"),
              std::string::npos);
}

TEST_F(XmlManager, ExternalEntitiesReadAsEmptyText) {
    const std::string secret = dir.Write("secret.txt", "TOPSECRET");
    // The four documents use a file URL, a relative system id, a parameter entity and an external
    // DTD subset; in none of them may the file's content reach the document.
    const std::string documents[] = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
            "\">]>\n<r>&x;</r>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"secret.txt\">]>\n<r>&x;</r>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + secret +
            "\"> %p;]>\n<r>a</r>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE r SYSTEM \"" + secret + "\">\n<r>a</r>",
    };
    int index = 0;
    for (const auto& text : documents) {
        const std::string name = "xxe" + std::to_string(index++) + ".xml";
        const std::string file = dir.Write(name, text);
        TXMLManager manager(file);
        ASSERT_NE(manager.Document, nullptr) << text;
        manager.SaveToFile(dir.File("saved.xml"));
        EXPECT_EQ(dir.Read("saved.xml").find("TOPSECRET"), std::string::npos) << text;
        // Parsing the same text from memory must leave the entities empty as well.
        ASSERT_TRUE(manager.ParseXmlString(text)) << text;
        manager.SaveToFile(dir.File("saved.xml"));
        EXPECT_EQ(dir.Read("saved.xml").find("TOPSECRET"), std::string::npos) << text;
        // An empty path writes the root's own text; the rewritten file must still lack the secret
        // and must end with the new value.
        WriteXmlTagText(file, "", "v");
        EXPECT_EQ(dir.Read(name).find("TOPSECRET"), std::string::npos) << text;
        EXPECT_NE(dir.Read(name).find(">v</r>"), std::string::npos) << dir.Read(name);
    }
}

TEST_F(XmlManager, LoadFolderScopeAllowsItsFolderOnItsThreadOnly) {
    dir.Write("pkg/part.txt", "INSIDE");
    dir.Write("secret.txt", "OUTSIDE");
    const std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY a SYSTEM "
                             "\"part.txt\"><!ENTITY b SYSTEM \"../secret.txt\">]>\n<r>&a;&b;</r>";
    const std::string file = dir.Write("pkg/doc.xml", text);
    auto savedText = [&](TXMLManager& manager) {
        manager.SaveToFile(dir.File("saved.xml"));
        return dir.Read("saved.xml");
    };
    {
        // While the scope is open, external entities inside pkg are loaded: "part.txt" expands,
        // but "../secret.txt" lies outside pkg and reads empty, which gives <r>INSIDE</r>.
        TXmlLoadFolderScope scope(dir.File("pkg"));
        TXMLManager inside(file);
        ASSERT_NE(inside.Document, nullptr);
        const std::string saved = savedText(inside);
        EXPECT_NE(saved.find("<r>INSIDE</r>"), std::string::npos) << saved;

        std::string otherThread; // the scope belongs to the thread that opened it
        // A document parsed on another thread while the scope is open loads no entity and saves as
        // an empty root.
        std::thread([&] {
            TXMLManager other(file);
            ASSERT_NE(other.Document, nullptr);
            other.SaveToFile(dir.File("other.xml"));
            otherThread = dir.Read("other.xml");
        }).join();
        EXPECT_NE(otherThread.find("<r/>"), std::string::npos) << otherThread;
    }
    // After the scope has closed, the same file reads with both entities empty.
    TXMLManager after(file);
    ASSERT_NE(after.Document, nullptr);
    const std::string saved = savedText(after);
    EXPECT_NE(saved.find("<r/>"), std::string::npos) << saved;
}

TEST_F(XmlManager, EntityExpansionIsBounded) {
    // There are thirteen levels, each holding ten references to the level before, so a12 would
    // expand to 3 * 10^12 characters; the parse must fail instead.
    std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE z [\n<!ENTITY a0 \"lol\">\n";
    for (int i = 1; i <= 12; ++i) {
        text += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) text += "&a" + std::to_string(i - 1) + ";";
        text += "\">\n";
    }
    text += "]>\n<z>&a12;</z>\n";
    TXMLManager manager;
    EXPECT_FALSE(manager.ParseXmlString(text));
    EXPECT_EQ(manager.Document, nullptr);
    // The failure is reported as exactly one log line.
    ASSERT_EQ(LogLines(dir).size(), 1u);
    EXPECT_NE(LogLines(dir)[0].find(" L1 An error occured in TXMLManager.ParseXmlString. Message: "),
              std::string::npos);
    // Input made only of blanks and line breaks also fails, but it adds no log line.
    EXPECT_FALSE(manager.ParseXmlString("  \r\n "));
    EXPECT_EQ(LogLines(dir).size(), 1u);
}

TEST_F(XmlManager, MalformedFileGivesFalseAndOneErrorLine) {
    const std::string file = dir.Write("bad.xml", "<r><a></r>");
    // The manager starts with a loaded document, so the check below shows that a failed parse
    // drops it.
    TXMLManager manager(DtdDir + "/valid.xml");
    ASSERT_NE(manager.Document, nullptr);
    EXPECT_FALSE(manager.ParseXmlFile(file));
    EXPECT_EQ(manager.Document, nullptr);
    const auto lines = LogLines(dir);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" L1 An error occured in TxmlManager.ParseXmlFile. Message: "),
              std::string::npos)
        << lines[0];
    // A missing file fails without logging, so the count stays at one.
    EXPECT_FALSE(manager.ParseXmlFile(dir.File("missing.xml")));
    EXPECT_EQ(LogLines(dir).size(), 1u);
}

TEST_F(XmlManager, ReadXmlTagTextFollowsThePathWithoutRegardToCase) {
    const std::string file =
        dir.Write("h.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root v=\"r\">top<A>\n"
                           "<B lang=\"de\">M&#xFC;ller &amp; Co</B><B>second</B></A></root>");
    struct Case {
        const char* Path;
        const char* Attribute;
        const char* Expected;
    };
    // Tag and attribute names match in any case, an empty path means the root, a missing tag,
    // attribute or deeper step gives an empty string, and text comes back unescaped.
    const Case cases[] = {
        {"a||b", "", "M\xC3\xBCller & Co"}, {"A||B", "LANG", "de"}, {"a||c", "", ""},
        {"a||b", "missing", ""},           {"", "", "top"},        {"", "v", "r"},
        {"a||b||c", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadXmlTagText(file, c.Path, c.Attribute), c.Expected) << c.Path;
    EXPECT_EQ(ReadXmlTagText(dir.File("missing.xml"), "a"), "");
    // Reading a missing file returns an empty string and logs nothing.
    EXPECT_TRUE(LogLines(dir).empty());

    const std::string bad = dir.Write("bad.xml", "<root><a>x</b></root>");
    EXPECT_EQ(ReadXmlTagText(bad, "a"), "");
    const auto lines = LogLines(dir);
    ASSERT_EQ(lines.size(), 1u);
    // The logged message is the parser error with its line, column and word, in the same form that
    // the simple parser's tests check.
    EXPECT_NE(lines[0].find(" L1 An error occured in u3XDOM.ReadXmlTagText. Message: Parser error! "
                            "Line 0 column 14 word b"),
              std::string::npos)
        << lines[0];
}

TEST_F(XmlManager, WriteXmlTagTextCreatesReplacesAndKeepsCaseRule) {
    const std::string file = dir.Write("w.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                                "<root><A><B>old</B><keep/></A></root>\n");
    // Tags missing from the path are created in order under the root, and the reserved characters
    // are escaped in the file.
    WriteXmlTagText(file, "x||y", "Gr\xC3\xBC\xC3\x9F <&>");
    EXPECT_EQ(ReadXmlTagText(file, "x||y"), "Gr\xC3\xBC\xC3\x9F <&>");
    EXPECT_NE(dir.Read("w.xml").find("<x><y>Gr\xC3\xBC\xC3\x9F &lt;&amp;&gt;</y></x>"),
              std::string::npos);
    // Writing again replaces the text. "a||b" matches the existing A and B in any case, so no
    // elements are added; the declaration is rewritten as UTF-8 although the file declared
    // ISO-8859-1.
    WriteXmlTagText(file, "x||y", "second");
    WriteXmlTagText(file, "a||b", "new");
    EXPECT_EQ(dir.Read("w.xml"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<root><A><B>new</B><keep/></A><x><y>second</y></x></root>\n");
    EXPECT_EQ(ReadXmlTagText(file, "a||b"), "new");
    EXPECT_EQ(RunProgram({"xmllint", "--noout", file}), 0);

    // Writing to a missing file creates nothing, and a path step that is not a legal name throws.
    WriteXmlTagText(dir.File("missing.xml"), "x", "v");
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.xml")));
    EXPECT_THROW(WriteXmlTagText(file, "x||bad name", "v"), EXMLDOMError);

    // Saving went through a temporary file beside the target; none is left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

} // namespace
} // namespace eqir
