/*
 * Tests package preparation. The executor loads a form, finds its stored zip, unpacks it into the
 * work folder and validates each XML file against the form type's DTD set, reporting failures as
 * message boxes. ValidationTest runs table cases through AddPackage and Prepare, checking the
 * result, the single box and the removal of the copied schema files, and it cross-checks
 * ValidatePackageXml against xmllint. PctEntityTest seeds data-dictionary rows that map a
 * request's office to a DTD sub-folder and checks FindEntityFile's search order. SignedHeaderTest
 * restores a header from CMS-signed data, and the last test drives the resolver and message
 * callbacks of TXMLManager::ParseValidatingFile directly.
 */
#include "filing/preparation/package_fixture.h"

#include "data/fq_database.h"
#include "foundation/xml_manager.h"
#include "platform/datetime.h"
#include "support/crypto/test_pki.h"
#include "support/temp_dir.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

// This is the expected start of the invalid-file box: the title, the "<|>" separator, then the
// text, which is followed by the file's name.
const char* InvalidBox = "Warning<|>XML file is not valid: ";

// Takes the map by value, so each SoundPackage() result can be altered and the calls chained
// without touching another case's files.
PackageFiles With(PackageFiles files, const std::string& name, const std::string& content) {
    files[name] = content;
    return files;
}

PackageFiles Without(PackageFiles files, const std::string& name) {
    files.erase(name);
    return files;
}

// There are nine levels, each holding ten references to the level below. &l9; would therefore
// expand to 10^9 copies of "lol", three billion characters; the case expects the invalid-file box
// instead.
std::string Laughs() {
    std::string dtd = "<!ENTITY l0 \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        dtd += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j)
            dtd += "&l" + std::to_string(i - 1) + ";";
        dtd += "\">";
    }
    return "<?xml version=\"1.0\"?><!DOCTYPE request [" + dtd +
           "<!ELEMENT request (#PCDATA)>]><request>&l9;</request>";
}

class ValidationTest : public PackageTest {};

TEST_F(ValidationTest, PackagesAgainstTheFormTypesDtds) {
    // A file outside both folders that would make the document valid if it were read.
    root.Write("outside.ent", "<title>T</title>");
    // The entity is declared in the internal subset and reaches two folders up. If it were loaded,
    // its <title> would satisfy the request DTD, so only its refusal explains an invalid result.
    const std::string escape = "<?xml version=\"1.0\"?><!DOCTYPE request SYSTEM \"request.dtd\" "
                               "[<!ENTITY out SYSTEM \"../../outside.ent\">]>"
                               "<request>&out;</request>";
    // This is the same entity, given by its absolute path.
    const std::string absolute = "<?xml version=\"1.0\"?><!DOCTYPE request SYSTEM \"request.dtd\" "
                                 "[<!ENTITY out SYSTEM \"" + root.File("outside.ent") + "\">]>"
                                 "<request>&out;</request>";
    struct Case {
        const char* name;
        PackageFiles files;
        bool prepared;
        std::string box; // the box's text after the title, empty for none
    };
    // Form_BO.xml, SIGN.XML and Internal.Xml are not well formed, so success proves those names
    // are skipped whatever their case. The duplicate ATTLIST yields only a validity warning, and a
    // missing header gives its own box. A DTD by URL, entity paths leaving the folders and an
    // absolute system path all make request.xml invalid.
    const std::vector<Case> cases = {
        {"a sound package", SoundPackage(), true, ""},
        {"an element the DTD lacks names its file",
         With(SoundPackage(), "request.xml",
              "<!DOCTYPE request SYSTEM \"request.dtd\"><request><bad/></request>"),
         false, std::string(InvalidBox) + "request.xml"},
        {"skipped names in any case are not read",
         With(With(With(SoundPackage(), "Form_BO.xml", "<x"), "SIGN.XML", "<y"), "Internal.Xml",
              "<z"),
         true, ""},
        {"a validity warning alone keeps the file valid",
         With(SoundPackage(), "notes.xml",
              "<!DOCTYPE n [<!ELEMENT n (#PCDATA)><!ATTLIST n a CDATA #IMPLIED>"
              "<!ATTLIST n a CDATA #IMPLIED>]><n a=\"1\">x</n>"),
         true, ""},
        {"not well formed", With(SoundPackage(), "notes.xml", "<n><m></n>"), false,
         std::string(InvalidBox) + "notes.xml"},
        {"no document type: well-formedness only",
         With(SoundPackage(), "notes.xml", "<n><anything/></n>"), true, ""},
        {"no header", Without(SoundPackage(), "pkgheader.xml"), false,
         "Warning<|>Please save as ready to sign in the form"},
        {"a DTD by URL is refused",
         With(SoundPackage(), "request.xml",
              "<!DOCTYPE request SYSTEM \"http://127.0.0.1:1/r.dtd\"><request/>"),
         false, std::string(InvalidBox) + "request.xml"},
        {"an entity above the folders is refused", With(SoundPackage(), "request.xml", escape),
         false, std::string(InvalidBox) + "request.xml"},
        {"an absolute entity path is refused", With(SoundPackage(), "request.xml", absolute),
         false, std::string(InvalidBox) + "request.xml"},
        {"/etc/passwd as DTD is refused",
         With(SoundPackage(), "request.xml", "<!DOCTYPE request SYSTEM \"/etc/passwd\"><request/>"),
         false, std::string(InvalidBox) + "request.xml"},
        {"billion laughs", With(SoundPackage(), "request.xml", Laughs()), false,
         std::string(InvalidBox) + "request.xml"},
    };
    // Each case gets a fresh form id from 11 upwards, and with it its own zip and stored row.
    int formId = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddPackage(++formId, 'S', c.files);
        EXPECT_EQ(Prepare(formId), c.prepared);
        // An empty expected text means no box at all; otherwise there must be exactly one box
        // whose text starts with it, since rfind at position 0 is a prefix test.
        const std::vector<std::string> boxes = Boxes(TakeOutput());
        if (c.box.empty()) {
            EXPECT_TRUE(boxes.empty()) << boxes.front();
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].rfind(c.box, 0), 0u) << boxes[0];
        }
        // The schema copies are gone on every path.
        EXPECT_FALSE(fs::exists(Work("request.dtd")));
        EXPECT_FALSE(fs::exists(Work("office.ent")));
    }
}

TEST_F(ValidationTest, AgreesWithXmllintOnTheSameFiles) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"sound", ValidRequest},
        {"bad element", "<!DOCTYPE request SYSTEM \"request.dtd\"><request><bad/></request>"},
        {"missing child", "<!DOCTYPE request SYSTEM \"request.dtd\"><request/>"},
        {"undeclared attribute",
         "<!DOCTYPE request SYSTEM \"request.dtd\"><request x=\"1\"><title>t</title></request>"},
        {"warning only", "<!DOCTYPE n [<!ELEMENT n EMPTY><!ATTLIST n a CDATA #IMPLIED>"
                         "<!ATTLIST n a CDATA #IMPLIED>]><n/>"},
    };
    // One loaded form is enough, because ValidatePackageXml is called on the lint folder directly,
    // without a package.
    AddForm(1, 'S');
    Show(1);
    Executor().LoadSelectedForm(*user, 20326);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = root.Write("lint/doc.xml", c.text);
        // The DTD, module and entity file sit beside doc.xml, so xmllint resolves the relative
        // system identifiers locally, with --nonet forbidding network loads.
        for (const char* part : {"request.dtd", "parts.mod", "office.ent"})
            fs::copy_file(JoinPath(schema, part), root.File(std::string("lint/") + part),
                          fs::copy_options::overwrite_existing);
        // An exit status of 0 counts as valid, and the warning-only case must come out valid on
        // both sides.
        const bool lint = RunProgram({"xmllint", "--noout", "--valid", "--nonet", file}) == 0;
        EXPECT_EQ(Executor().ValidatePackageXml(*user, root.File("lint")), lint);
        // The output is discarded between cases so that boxes do not pile up.
        TakeOutput();
    }
}

// ---- the DTD sub-folders of PCT requests ----

const char* const PctCodeRows[] = {
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (901, "
    "'pctRecODTDRel', '2000-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (901, 901, 'Office DTD', 'SELECT TICODE AS RecO, TINAME AS DTD FROM TABLEITEM "
    "WHERE ID_TABLENAME = 901 ORDER BY TICODE', '2000-01-01', '2100-01-01')",
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (902, 'pctDTD', "
    "'2000-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (902, 902, 'DTD sets', 'SELECT TICODE AS Code, TINAME AS Name FROM TABLEITEM "
    "WHERE ID_TABLENAME = 902 ORDER BY TICODE', '2000-01-01', '2100-01-01')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (9001, 901, "
    "'XX', 'D3')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (9002, 901, "
    "'YY', 'D9')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (9003, 901, "
    "'ZZ', 'D5')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (9004, 902, "
    "'D3', 'c30')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (9005, 902, "
    "'D9', 'gone')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (9006, 902, "
    "'D5', '../main')",
};

// The rows make two data-dictionary tables. Table 901 maps the offices XX, YY and ZZ to the DTD
// sets D3, D9 and D5, and table 902 maps those sets to the sub-folder names c30, gone and ../main;
// of these, only c30 exists.
class PctEntityTest : public PackageTest {
protected:
    PctEntityTest() {
        for (const char* row : PctCodeRows)
            Exec(row);
        // The dictionary is built over the test database so the executor can run the queries
        // stored in QUERYSTATEMENT.
        user->DataDictionary = std::make_unique<TFQDataBase>(Date(), user->Database.get());
        // Sorted sub-folders a10 < b20 < c30 < d40 beside the copied top-level files.
        root.Write("dtds/main/c30/request.dtd", "<!ENTITY % parts SYSTEM \"parts.mod\">%parts;"
                                                "<!ELEMENT request (title)>"
                                                "<!ATTLIST request ro CDATA #IMPLIED>");
        // The nearest folder below c30 has the right module; the one further down would fail.
        root.Write("dtds/main/a10/parts.mod", "<!ELEMENT title EMPTY>");
        // With c30, these form the sorted siblings a10, b20, c30 and d40, and only b20's module
        // declares the office entity.
        root.Write("dtds/main/b20/parts.mod",
                   "<!ELEMENT title (#PCDATA)><!ENTITY office SYSTEM \"office.ent\">");
        root.Write("dtds/main/d40/office.ent", "Office of d40");
        root.Write("dtds/main/d40/parts.mod", "<!ELEMENT title EMPTY>");
        root.Write("dtds/main/c30/own.ent", "own");
    }
    // SchemaFolder gets the trailing slash that preparation leaves in place, as the office test
    // checks.
    void Use(const std::string& sub) {
        State().SchemaFolder = schema + "/";
        State().PctDtdFolder = sub;
    }
};

TEST_F(PctEntityTest, FindEntityFileSearchesTheSortedSiblingsDownwardsThenUpwards) {
    struct Case {
        const char* name;
        const char* sub;
        const char* entity;
        std::string expected;
    };
    // From c30 the search looks in c30, then in the folders before it nearest first (b20 before
    // a10), then in those after it. From a10 it can only go upwards, an unlisted name starts at
    // the last folder going down, and a name found nowhere comes back bare.
    const std::vector<Case> cases = {
        {"in the sub-folder", "c30", "own.ent", schema + "/c30/own.ent"},
        {"the nearest below", "c30", "parts.mod", schema + "/b20/parts.mod"},
        {"else above", "c30", "office.ent", schema + "/d40/office.ent"},
        {"first folder: only upwards", "a10", "office.ent", schema + "/d40/office.ent"},
        {"an unlisted sub-folder: from the last downwards", "zz", "parts.mod",
         schema + "/d40/parts.mod"},
        {"nowhere: the bare name", "c30", "none.ent", "none.ent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.sub);
        EXPECT_EQ(Executor().FindEntityFile(c.entity), c.expected);
    }
}

TEST_F(PctEntityTest, TheRequestsOfficeChoosesTheSubFolder) {
    struct Case {
        const char* name;
        std::string ro;
        std::string sub;
        bool prepared;
    };
    // All these forms use appl 3 and are expected to prepare. XX leads through D3 to c30, whose
    // request.dtd finds parts.mod in b20 and office.ent in d40. The folder gone does not exist and
    // ../main is a path, so both are cleared, as are an unknown office and a 1,000-character one.
    const std::vector<Case> cases = {
        {"office XX: c30, its entities from the siblings", "XX", "c30", true},
        {"a sub-folder that does not exist is cleared", "YY", "", true},
        {"a sub-folder name that is a path is cleared", "ZZ", "", true},
        {"an unknown office", "QQ", "", true},
        {"a 1,000-character office", std::string(1000, 'X'), "", true},
    };
    int formId = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddPackage(++formId, 'S',
                   With(SoundPackage(), "request.xml",
                        "<?xml version=\"1.0\"?><!DOCTYPE request SYSTEM \"request.dtd\">"
                        "<request ro=\"" + c.ro + "\"><title>&office;</title></request>"),
                   3);
        EXPECT_EQ(Prepare(formId), c.prepared);
        EXPECT_EQ(State().PctDtdFolder, c.sub);
        // Choosing a sub-folder leaves the schema folder itself unchanged.
        EXPECT_EQ(State().SchemaFolder, schema + "/");
        EXPECT_TRUE(Boxes(TakeOutput()).empty());
    }
}

// SignedHeader makes a key and a certificate valid from a day ago for thirty days, zips a header
// holding the digest, and signs the zip with cms -nodetach. The DER file therefore embeds the zip
// as its content.
class SignedHeaderTest : public PackageTest {
protected:
    /// "P<formId>.sg1": the signed data of a zip holding the signed header.
    std::string SignedHeader(int formId, const std::string& digest) {
        TTestPki pki(root.File("pki"));
        pki.MakeKey("signer");
        pki.MakeCertificate("signer", "signer", "/CN=Signer", "", DaysFromNow(-1),
                            DaysFromNow(30), false);
        root.Write("sg1/pkgheader.xml", "<pkgheader><wad-message-digest>" + digest +
                                            "</wad-message-digest></pkgheader>");
        const std::string zip = root.File("sg1.zip");
        EXPECT_TRUE(ZipFolder(zip, root.File("sg1"), "*.*"));
        const std::string sg1 = root.File("signed/P" + std::to_string(formId) + ".sg1");
        fs::create_directories(root.File("signed"));
        RunOpenSsl({"cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", zip,
                    "-signer", pki.Pem("signer"), "-inkey", pki.Key("signer"), "-out", sg1});
        return sg1;
    }
    void StoreFile(int formId, const std::string& path, int kind) {
        admin->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*admin, path, formId, kind));
        admin->Commit();
    }
};

TEST_F(SignedHeaderTest, ASignedFormGetsItsSignedHeaderBackAndAnAlteredOneFails) {
    // The form has status R, and the .sg1 is stored as kind 1005. Preparation replaces the work
    // header, whose digest was "old", with the signed one.
    AddPackage(1, 'R', SoundPackage());
    StoreFile(1, SignedHeader(1, "SIGNED-DIGEST"), 1005);
    ASSERT_TRUE(Prepare(1));
    EXPECT_EQ(ReadXmlTagText(Work("pkgheader.xml"), "wad-message-digest"), "SIGNED-DIGEST");

    // One byte of the signed content changed: the signature no longer holds.
    AddPackage(2, 'R', SoundPackage());
    const std::string sg1 = SignedHeader(2, "SIGNED-DIGEST");
    std::string bytes = ReadFileBytes(sg1);
    const std::size_t at = bytes.find("pkgheader.xml"); // the zip entry's name
    ASSERT_NE(at, std::string::npos);
    // Changes the first byte of the first occurrence of the entry name, p to q, inside the signed
    // content without signing it again.
    bytes[at] = 'q';
    root.Write("signed/P2.sg1", bytes);
    // Stores the rewritten bytes, because sg1 and signed/P2.sg1 are the same path.
    StoreFile(2, sg1, 1005);
    EXPECT_FALSE(Prepare(2));
    // Nothing is unpacked from the altered content, so no header appears under the altered name.
    EXPECT_FALSE(fs::exists(Work("qkgheader.xml")));
}

// ParseValidatingFile takes a resolver and a callback that receives each parse message. The
// resolver is called with each URL as a canonical absolute path and returns the path to load, or
// an empty string to refuse it.
TEST(ValidatingParseTest, RefusedEntitiesAndMessagesReachTheCallers) {
    TempDir dir;
    dir.Write("d.dtd", "<!ELEMENT a (#PCDATA)><!ENTITY e SYSTEM \"e.ent\">");
    dir.Write("e.ent", "text");
    const std::string file =
        dir.Write("a.xml", "<!DOCTYPE a SYSTEM \"d.dtd\"><a>&e;</a>");
    std::vector<std::string> asked;
    std::vector<TXmlParseMessage> messages;
    TXMLManager manager;
    auto collect = [&](const TXmlParseMessage& m) { messages.push_back(m); };
    EXPECT_TRUE(manager.ParseValidatingFile(
        file, [&](const std::string& url) { asked.push_back(url); return url; }, collect));
    const std::string folder = fs::canonical(dir.Path()).string();
    // The DTD is asked for before the entity it declares.
    EXPECT_EQ(asked, (std::vector<std::string>{folder + "/d.dtd", folder + "/e.ent"}));
    EXPECT_TRUE(messages.empty());
    ASSERT_NE(manager.Document, nullptr);

    // The resolver refuses the entity file: reported, and the document is not valid.
    EXPECT_FALSE(manager.ParseValidatingFile(
        file,
        [&](const std::string& url) { return url.ends_with(".ent") ? std::string() : url; },
        collect));
    // messages was still empty, so this single message comes only from the refused entity: it has
    // severity 2 and names e.ent.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].Severity, 2);
    EXPECT_NE(messages[0].Text.find("e.ent"), std::string::npos) << messages[0].Text;
}

} // namespace
} // namespace eqir::test
