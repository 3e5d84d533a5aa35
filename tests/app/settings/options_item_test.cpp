/*
 * Runs TUserOptions::Load over a temporary configuration file whose "eQIR Applications" section
 * lists plug-in ini files, then checks which form items are kept and what each TOptionsItem reads
 * from its ini, from a sibling "_bo.xml" and from the options. Every case writes its files through
 * the fixture first and calls Load only afterwards, because Load reads whatever is on disk at that
 * moment. Further cases cover lookups by code, numbers and builds, the group and fee lists, Save
 * and AssignFormItems, the form-type and program-version caches, the software-version write-back
 * under concurrent loads, and GetFilingOption against a test database. Writes to plug-in inis are
 * watched through SetPluginIniWriteHook, which each test sets back to an empty function when done.
 */
#include "app/settings/options_item.h"

#include "app/filing_options_fixture.h"
#include "app/settings/shared_settings.h"
#include "app/settings/short_date_format.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "app/options_fixture.h"
#include "platform/datetime.h"
#include "platform/sysutils.h"
#include "support/database/test_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace eqir {
namespace {

using test::TFakeOptionsSession;

// Joins a name onto the compile-time fixtures directory, so a path such as
// "foundation/version_full.dll" names a checked-in sample file rather than one under the temporary
// root.
std::string Fixture(const std::string& name) {
    return std::string(EQIR_FIXTURES_DIR) + "/" + name;
}

// Keeps the order of FormItems, so comparing against an expected vector checks both which entries
// survived the listing rule and the order they were listed in.
std::vector<std::string> EntryNames(const TUserOptions& options) {
    std::vector<std::string> names;
    for (const auto& item : options.FormItems)
        names.push_back(item->EntryName);
    return names;
}

// Adds two helpers over test::OptionsTest's root, WritePlugin, WriteConf and Conf; each builds
// files on disk that the following Load then reads.
class OptionsItemTest : public test::OptionsTest {
protected:
    /// A plug-in ini that is installed: "Activated=1" and the given General lines.
    std::string Installed(const std::string& name, const std::string& general,
                          const std::string& more = {}) {
        // "more" is appended after the General lines, so callers use it to open further sections
        // such as [Location] or [DTDs].
        return WritePlugin(name, "[General]\nActivated=1\n" + general + more);
    }
    /// Writes the configuration file listing the entries (name, path) and loads options.
    void ListAndLoad(TUserOptions& options,
                     const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::string& more = {}) {
        // "more" goes first so that its sections, for example a [General] with FormBuild or
        // IPAddress, sit before the application list, which always ends the file.
        std::string text = more + "\n[eQIR Applications]\n";
        for (const auto& [name, path] : entries)
            text += name + "=" + path + "\n";
        WriteConf(text);
        options.Load();
    }
};

// Only an entry whose ini has exactly "Activated=1" survives: the configuration file listed as
// itself (by its own path or through "..") and the missing, "0", unset and "true" entries are all
// dropped in every case. ProdEnabled=0 is kept only when the session's database is the demo alias,
// while "ProdEnabled=no" behaves like an enabled form.
TEST_F(OptionsItemTest, ListingRuleKeepsActivatedFormTypesEnabledForTheDatabase) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"own", Conf()},
        {"ownOtherPath", root.File("config/../config/eqir3-server.conf")},
        {"missing", root.File("forms/missing.ini")},
        {"off", WritePlugin("off.ini", "[General]\nActivated=0\n")},
        {"unset", WritePlugin("unset.ini", "[General]\nFormCode=X\n")},
        {"word", WritePlugin("word.ini", "[General]\nActivated=true\n")},
        {"on", Installed("on.ini", "")},
        {"prodOff", Installed("prodoff.ini", "ProdEnabled=0\n")},
        {"prodOn", Installed("prodon.ini", "ProdEnabled=1\n")},
        {"prodOther", Installed("prodother.ini", "ProdEnabled=no\n")},
    };
    // DataBaseDemo here is the alias the demonstration cases depend on; it matches both a full
    // path ending in demo.fdb and the bare alias as written.
    const std::string general = "[General]\nActivated=1\n[Location]\nDataBaseDemo=demo.fdb\n";
    // WithSession false passes a null session, so Database is never read; the last two cases show
    // that a missing session and an empty database both follow the production rule.
    struct Case {
        const char* Name;
        bool WithSession;
        std::string Database;
        std::vector<std::string> Expected;
    } cases[] = {
        {"production", true, root.File("data/prod.fdb"), {"on", "prodOn", "prodOther"}},
        {"demonstration",
         true,
         root.File("data/demo.fdb"),
         {"on", "prodOff", "prodOn", "prodOther"}},
        {"demo alias as written", true, "demo.fdb", {"on", "prodOff", "prodOn", "prodOther"}},
        {"no database", true, "", {"on", "prodOn", "prodOther"}},
        {"no session", false, "", {"on", "prodOn", "prodOther"}},
    };
    // Each case builds a fresh session and TUserOptions and rewrites the configuration, so no
    // state carries over between cases apart from the plug-in files themselves.
    for (const Case& c : cases) {
        TFakeOptionsSession session;
        session.Database = c.Database;
        TUserOptions options(c.WithSession ? &session : nullptr);
        ListAndLoad(options, entries, general);
        EXPECT_EQ(EntryNames(options), c.Expected) << c.Name;
        // Holds because every plug-in file above was written under the lower-cased entry name, for
        // example "prodOn" at forms/prodon.ini; it checks that IniFileName is the listed path.
        for (const auto& item : options.FormItems)
            EXPECT_EQ(item->IniFileName, root.File("forms/" + LowerCase(item->EntryName) + ".ini"));
    }
}

// Fills every plug-in key once and compares all TOptionsItem fields in a single pass, so a field
// that is read from the wrong key or not read at all shows up by name.
TEST_F(OptionsItemTest, EveryFieldComesFromThePluginIni) {
    // The "_bo.xml" beside full.ini supplies FormTypeList from its formtype attribute.
    WritePlugin("full_bo.xml", "<?xml version=\"1.0\"?><form formtype=\"QZ1001;QZ1002\"/>");
    // ExeName points at a fixture program that has a version block, which is where Version comes
    // from; JAVA_HOME builds the java path used by both the FOP and the Xalan commands.
    const std::string ini = Installed(
        "full.ini",
        "CDREnabled=0\nRO_URLs=1\nViewOnly=1\nCDRDir=d:\\cdr\\\nFormCode=QZ1001\n"
        "FormBuild=3.0.1012\nTime stamp=45292.5\nLanguages=en,fr\nFormType210=QZ210\n"
        "Localize=2\nFormType=4\nLocalizeTitle=EP forms\nTemplateName=Grant\nTemplateType=G\n"
        "TemplateDescription=Request for grant\nFeesCode=EPF\nFirstPreview=page1\n"
        "Default Sender=3\nMask Sender=8\nReferenceLength=20\nAnnexFFileName=annex.xml\n"
        "CorbaPort=40000\nSOAPPort=40001\nIPAddress=198.51.100.4\n",
        "[Location]\nExeName=" + Fixture("foundation/version_full.dll") +
            "\nClientExeName=editor.exe\nJAVA_HOME=/usr/lib/jvm/java-17\n"
            "FOPParam=-jar fop.jar -q\nXalanParam=-jar xalan.jar\n"
            "[VersionInfo]\nReleaseVersion=R3\n[DTDs]\na=/dtd/one.dtd\nb=/dtd/two.dtd\n");
    TUserOptions options(nullptr);
    // The configuration's own FormBuild, "srv", is combined with the item's FormBuild into the
    // software-version written back to the plug-in ini, as checked at the end.
    ListAndLoad(options, {{"full", ini}}, "[General]\nFormBuild=srv\n");
    ASSERT_EQ(options.FormItemCount(), 1);
    const TOptionsItem& item = options.GetFormItem(0);
    // The FOP and Xalan commands are the quoted java binary under JAVA_HOME/bin, then one space,
    // then the raw parameter text.
    const std::string java = "\"/usr/lib/jvm/java-17/bin/java\" ";
    // Built with ShortDateText rather than written out literally, because the date text depends on
    // the process short-date format.
    const std::string stamp = ShortDateText(EncodeDate(2024, 1, 1)) + " 12:00:00";
    // Each field is turned into a string under its name so that one loop can report exactly which
    // field differs; booleans become "1" or "0" and numbers go through to_string.
    const std::map<std::string, std::string> fields = {
        {"CDREnabled", item.CDREnabled ? "1" : "0"},
        {"RO_URLs", item.RO_URLs ? "1" : "0"},
        {"ViewOnly", item.ViewOnly ? "1" : "0"},
        {"ExeName", item.ExeName},
        {"CDRDir", item.CDRDir},
        {"FormCode", item.FormCode},
        {"FormBuild", item.FormBuild},
        {"Version", item.Version},
        {"TimeStamp", item.TimeStamp},
        {"ReleaseVersion", item.ReleaseVersion},
        {"Languages", item.Languages},
        {"BuildSuffix", item.BuildSuffix},
        {"IniFileName", item.IniFileName},
        {"FormTypeList", item.FormTypeList},
        {"FormType210", item.FormType210},
        {"Localize", std::to_string(item.Localize)},
        {"FormType", std::to_string(item.FormType)},
        {"LocalizeTitle", item.LocalizeTitle},
        {"TemplateName", item.TemplateName},
        {"TemplateType", item.TemplateType},
        {"TemplateDescription", item.TemplateDescription},
        {"FeesCode", item.FeesCode},
        {"FirstPreview", item.FirstPreview},
        {"DefaultSender", std::to_string(item.DefaultSender)},
        {"MaskSender", std::to_string(item.MaskSender)},
        {"ReferenceLength", std::to_string(item.ReferenceLength)},
        {"XsltFolder", item.XsltFolder},
        {"XfoFolder", item.XfoFolder},
        {"AnnexFFileName", item.AnnexFFileName},
        {"ClientExeName", item.ClientExeName},
        {"CorbaPort", std::to_string(item.CorbaPort)},
        {"SOAPPort", std::to_string(item.SOAPPort)},
        {"IPAddress", item.IPAddress},
        {"FopCommand", item.FopCommand},
        {"XalanCommand", item.XalanCommand},
        {"DTDs", item.DTDs.Text()},
        {"Key", std::to_string(item.Key())},
    };
    // BuildSuffix "1012" is the last dotted part of FormBuild "3.0.1012"; XsltFolder and XfoFolder
    // are xslt and xfo beside the ini in forms/; DTDs keeps the [DTDs] values in order,
    // CRLF-terminated; Key is 204 for Localize 2 and FormType 4.
    const std::map<std::string, std::string> expected = {
        {"CDREnabled", "0"},
        {"RO_URLs", "1"},
        {"ViewOnly", "1"},
        {"ExeName", Fixture("foundation/version_full.dll")},
        {"CDRDir", "d:\\cdr\\"},
        {"FormCode", "QZ1001"},
        {"FormBuild", "3.0.1012"},
        {"Version", "3.1.4.15 beta.196612-hotfix"},
        {"TimeStamp", stamp},
        {"ReleaseVersion", "R3"},
        {"Languages", "en,fr"},
        {"BuildSuffix", "1012"},
        {"IniFileName", ini},
        {"FormTypeList", "QZ1001;QZ1002"},
        {"FormType210", "QZ210"},
        {"Localize", "2"},
        {"FormType", "4"},
        {"LocalizeTitle", "EP forms"},
        {"TemplateName", "Grant"},
        {"TemplateType", "G"},
        {"TemplateDescription", "Request for grant"},
        {"FeesCode", "EPF"},
        {"FirstPreview", "page1"},
        {"DefaultSender", "3"},
        {"MaskSender", "8"},
        {"ReferenceLength", "20"},
        {"XsltFolder", root.File("forms/xslt")},
        {"XfoFolder", root.File("forms/xfo")},
        {"AnnexFFileName", "annex.xml"},
        {"ClientExeName", "editor.exe"},
        {"CorbaPort", "40000"},
        {"SOAPPort", "40001"},
        {"IPAddress", "198.51.100.4"},
        {"FopCommand", java + "-jar fop.jar -q"},
        {"XalanCommand", java + "-jar xalan.jar"},
        {"DTDs", "/dtd/one.dtd\r\n/dtd/two.dtd\r\n"},
        {"Key", "204"},
    };
    // Iterating over expected rather than fields makes fields.at throw, and so fail the test, if a
    // name is missing from fields.
    for (const auto& [name, value] : expected)
        EXPECT_EQ(fields.at(name), value) << name;
    // FopArguments splits FopCommand into an argument vector: the quotes around the program are
    // dropped and the parameters are split at spaces.
    EXPECT_EQ(item.FopArguments(),
              (std::vector<std::string>{"/usr/lib/jvm/java-17/bin/java", "-jar", "fop.jar", "-q"}));
    // The written value is the configuration FormBuild, ", ", then the item FormBuild.
    EXPECT_EQ(TIniFile(ini).ReadString("General", "software-version"), "srv, 3.0.1012");
}

// Only Localize and FormType are given; ExeName points at a text file with no version block, so
// Version and TimeStamp come out empty rather than raising an error.
TEST_F(OptionsItemTest, FieldsMissingFromThePluginIniTakeTheirDefaults) {
    const std::string ini =
        Installed("bare.ini", "Localize=2\nFormType=3\n",
                  "[Location]\nExeName=" + root.Write("forms/notes.txt", "MZ no") + "\n");
    TUserOptions options(nullptr);
    // The plug-in has no IPAddress, so the item takes the one from the configuration's General
    // section.
    ListAndLoad(options, {{"bare", ini}}, "[General]\nIPAddress=203.0.113.9\n");
    ASSERT_EQ(options.FormItemCount(), 1);
    const TOptionsItem& item = options.GetFormItem(0);
    EXPECT_TRUE(item.CDREnabled);
    EXPECT_FALSE(item.RO_URLs);
    EXPECT_FALSE(item.ViewOnly);
    EXPECT_EQ(item.CDRDir, "c:\\");
    EXPECT_EQ(item.Version, ""); // no program with a version block
    EXPECT_EQ(item.TimeStamp, "");
    EXPECT_EQ(item.BuildSuffix, "");
    EXPECT_EQ(item.FormTypeList, ""); // no "_bo.xml"
    EXPECT_EQ(item.DefaultSender, 0);
    EXPECT_EQ(item.MaskSender, 24);
    EXPECT_EQ(item.ReferenceLength, 15);
    EXPECT_EQ(item.AnnexFFileName, "qz-request.xml");
    EXPECT_EQ(item.IPAddress, "203.0.113.9");
    // With no FOPParam the FOP command is empty, whereas the Xalan command is still built from the
    // empty JAVA_HOME, giving "\"/bin/java\" " and an argument vector holding only the program.
    EXPECT_EQ(item.FopCommand, "");
    EXPECT_EQ(item.XalanCommand, "\"/bin/java\" ");
    EXPECT_EQ(item.XalanArguments(), std::vector<std::string>{"/bin/java"});
    EXPECT_EQ(item.DTDs.Count(), 0);
    // The software-version is written even when both FormBuilds are empty, which leaves only the
    // ", " separator.
    EXPECT_EQ(TIniFile(ini).ReadString("General", "software-version"), ", ");
}

// Localize 2 and FormType 3 give Key 203, which is added to the option ports: 51000 + 203 = 51203
// by default and 52000 + 203 = 52203 with option ports. A plug-in's own numeric port is used as it
// is, and a non-numeric one falls back to the option port plus the key.
TEST_F(OptionsItemTest, PortsDefaultToTheOptionPortsPlusTheKey) {
    struct Case {
        const char* Name;
        std::string Conf;
        std::string Plugin;
        int Corba, SOAP;
    } cases[] = {
        {"default options", "", "", 51203, 61203},
        {"option ports", "[General]\nCorbaPort=52000\nSOAPPort=62000\n", "", 52203, 62203},
        {"own ports", "[General]\nCorbaPort=52000\n", "CorbaPort=40000\nSOAPPort=40001\n", 40000,
         40001},
        {"own port not a number", "", "CorbaPort=x\n", 51203, 61203},
    };
    for (const Case& c : cases) {
        // The same ports.ini path is rewritten in each case, and ListAndLoad rewrites the
        // configuration, so each case loads only its own values.
        const std::string ini = Installed("ports.ini", "Localize=2\nFormType=3\n" + c.Plugin);
        TUserOptions options(nullptr);
        ListAndLoad(options, {{"ports", ini}}, c.Conf);
        ASSERT_EQ(options.FormItemCount(), 1) << c.Name;
        EXPECT_EQ(options.GetFormItem(0).CorbaPort, c.Corba) << c.Name;
        EXPECT_EQ(options.GetFormItem(0).SOAPPort, c.SOAP) << c.Name;
    }
}

// A code matches an item's FormType210 or one piece of its semicolon-separated FormTypeList,
// ignoring case and the spaces around pieces. A prefix ("QZ200"), a piece with a trailing ";", or
// two pieces together match nothing, and neither do empty or blank codes.
TEST_F(OptionsItemTest, FindFormItemByCodeMatchesTheCodeOrAPieceOfTheList) {
    WritePlugin("a_bo.xml", "<form formtype=\"QZ1001;qz1002; QZ1003\"/>");
    WritePlugin("b_bo.xml", "<form formtype=\"QZ2001;QZ2002\"/>");
    TUserOptions options(nullptr);
    // b's FormType210 is written in lower case, so the "QZ2001" case shows the FormType210
    // comparison also ignores case.
    ListAndLoad(options, {{"a", Installed("a.ini", "FormType210=QZ1001\n")},
                          {"b", Installed("b.ini", "FormType210=qz2001\n")}});
    ASSERT_EQ(options.FormItemCount(), 2);
    struct Case {
        const char* Code;
        const char* Expected; // entry name, or "" for none
    } cases[] = {
        {"", ""},        {"   ", ""},     {"QZ1001", "a"},       {"qz1001", "a"}, {"QZ1002", "a"},
        {"Qz1002", "a"}, {"QZ1003", "a"}, {"qz2001", "b"},       {"QZ2001", "b"}, {"QZ2002", "b"},
        {"QZ200", ""},   {"QZ2002;", ""}, {"QZ1001;qz1002", ""},
    };
    for (const Case& c : cases) {
        const TOptionsItem* found = options.FindFormItemByCode(c.Code);
        EXPECT_EQ(found ? found->EntryName : "", c.Expected) << "\"" << c.Code << "\"";
    }
}

// FindFormItem returns the first item with the given Localize and FormType, so "twin" is never
// found. Among these builds, 3.0.1009 and 101 are not recent while 3.0.1010 and 2000 are, and an
// unknown pair is never recent. The payment tool is the item whose FormCode is QZMPTL. GetFormItem
// throws EListError on either side of the range 0..4.
TEST_F(OptionsItemTest, LookUpsByNumbersBuildsAndPaymentTool) {
    TUserOptions options(nullptr);
    ListAndLoad(options,
                {{"old", Installed("old.ini", "Localize=1\nFormType=1\nFormBuild=3.0.1009\n")},
                 {"new", Installed("new.ini", "Localize=1\nFormType=2\nFormBuild=3.0.1010\n")},
                 {"short", Installed("short.ini", "Localize=1\nFormType=3\nFormBuild=101\n")},
                 {"pay", Installed("pay.ini", "Localize=4\nFormType=1\nFormCode=QZMPTL\n"
                                              "FormBuild=2000\n")},
                 {"twin", Installed("twin.ini", "Localize=4\nFormType=1\n")}});
    ASSERT_EQ(options.FormItemCount(), 5);
    EXPECT_EQ(options.FindFormItem(4, 1)->EntryName, "pay"); // the first of two
    EXPECT_EQ(options.FindFormItem(4, 2), nullptr);
    EXPECT_FALSE(options.IsRecentFormBuild(1, 1));
    EXPECT_TRUE(options.IsRecentFormBuild(1, 2));
    EXPECT_FALSE(options.IsRecentFormBuild(1, 3));
    EXPECT_TRUE(options.IsRecentFormBuild(4, 1));
    EXPECT_FALSE(options.IsRecentFormBuild(9, 9));
    EXPECT_TRUE(options.IsPaymentTool(4, 1));
    EXPECT_FALSE(options.IsPaymentTool(1, 1));
    EXPECT_FALSE(options.IsPaymentTool(9, 9));
    // Item 1 is "new", with Localize 1 and FormType 2, giving Key 102.
    EXPECT_EQ(options.GetFormItem(1).Key(), 102);
    EXPECT_THROW(options.GetFormItem(5), EListError);
    EXPECT_THROW(options.GetFormItem(-1), EListError);
}

// Groups maps each LocalizeTitle, in first-seen order, to the indices of its items, each index
// followed by "<|>"; FeeCodes holds each distinct FeesCode once, in first-seen order.
TEST_F(OptionsItemTest, GroupsAndFeeCodesCollectTheirFormTypes) {
    TUserOptions options(nullptr);
    ListAndLoad(options, {{"a", Installed("a.ini", "LocalizeTitle=EP\nFeesCode=F1\n")},
                          {"b", Installed("b.ini", "LocalizeTitle=PCT\nFeesCode=F2\n")},
                          {"c", Installed("c.ini", "LocalizeTitle=EP\nFeesCode=F1\n")}});
    EXPECT_EQ(options.Groups.Text(), "EP=0<|>2<|>\r\nPCT=1<|>\r\n");
    EXPECT_EQ(options.FeeCodes.Text(), "F1\r\nF2\r\n");
    // Loading again rebuilds both lists from the files, so the texts and the item count stay the
    // same instead of doubling.
    options.Load(); // rebuilt, not merged
    EXPECT_EQ(options.FormItemCount(), 3);
    EXPECT_EQ(options.Groups.Text(), "EP=0<|>2<|>\r\nPCT=1<|>\r\n");
}

// For a Localize 3 plug-in, DTDs comes from [Common] DTDDir and its [DTDs] section is ignored,
// while RO105, the integration paths, the receiving office and the authorized officer are copied
// from that ini onto the options themselves.
TEST_F(OptionsItemTest, Localize3FormTypesCarryValuesOfTheOptions) {
    const std::string ini =
        Installed("l3.ini",
                  "Localize=3\nFormType=1\nRO105=1\nPath for Integration Tool output=/out\n"
                  "Receiving Office=RO\nAuthorized Officer=Officer\n",
                  "[Location]\nIntegration "
                  "folder=/integration\n[Common]\nDTDDir=/dtd/l3\n[DTDs]\na=/x.dtd\n");
    TUserOptions options(nullptr);
    // Last Update is turned into LastUpdateText through the short-date format; the test pairs
    // 45292 with the date built by EncodeDate.
    ListAndLoad(options, {{"l3", ini}}, "[Live Update]\nLast Update=45292\n");
    ASSERT_EQ(options.FormItemCount(), 1);
    EXPECT_EQ(options.GetFormItem(0).DTDs.Text(), "/dtd/l3\r\n");
    EXPECT_TRUE(options.RO105);
    EXPECT_EQ(options.IntegrationOutputPath, "/out");
    EXPECT_EQ(options.IntegrationFolder, "/integration");
    EXPECT_EQ(options.ReceivingOffice, "RO");
    EXPECT_EQ(options.AuthorizedOfficer, "Officer");
    EXPECT_EQ(options.LastUpdateText, ShortDateText(EncodeDate(2024, 1, 1)));
}

// Save writes each plug-in ini once, in FormItems order, but only the editable values: Default
// Sender, CDREnabled and CDRDir reach the file, while the FormCode changed in memory stays "KEEP"
// on disk. The option values RO105, the integration output path, the receiving office and the
// authorized officer go only into the Localize 3 ini.
TEST_F(OptionsItemTest, SaveWritesTheEditableValuesOfEachFormType) {
    const std::string plain = Installed("plain.ini", "Localize=1\nFormType=1\nFormCode=KEEP\n");
    const std::string l3 = Installed("l3.ini", "Localize=3\nFormType=1\nFormCode=KEEP\n");
    TUserOptions options(nullptr);
    ListAndLoad(options, {{"plain", plain}, {"l3", l3}});
    for (const auto& item : options.FormItems) {
        item->DefaultSender = 4;
        item->CDREnabled = false;
        item->CDRDir = "e:\\burn\\";
        item->FormCode = "CHANGED";
    }
    options.RO105 = true;
    options.IntegrationOutputPath = "/new/out";
    options.ReceivingOffice = "NewRO";
    options.AuthorizedOfficer = "NewOfficer";
    std::vector<std::string> written;
    // Records the file of every plug-in ini write; it is cleared right after Save so that later
    // tests in the process are not observed.
    SetPluginIniWriteHook(
        [&](const std::string& file, std::string_view) { written.push_back(file); });
    options.Save();
    SetPluginIniWriteHook({});
    EXPECT_EQ(written, (std::vector<std::string>{plain, l3}));
    for (const std::string& file : {plain, l3}) {
        TIniFile ini(file);
        EXPECT_EQ(ini.ReadString("General", "Default Sender"), "4") << file;
        EXPECT_EQ(ini.ReadString("General", "CDREnabled"), "0") << file;
        EXPECT_EQ(ini.ReadString("General", "CDRDir"), "e:\\burn\\") << file;
        EXPECT_EQ(ini.ReadString("General", "FormCode"), "KEEP") << file;
    }
    TIniFile third(l3);
    EXPECT_EQ(third.ReadString("General", "RO105"), "1");
    EXPECT_EQ(third.ReadString("General", "Path for Integration Tool output"), "/new/out");
    EXPECT_EQ(third.ReadString("General", "Receiving Office"), "NewRO");
    EXPECT_EQ(third.ReadString("General", "Authorized Officer"), "NewOfficer");
    // The third argument is returned when the key is absent, which proves the plain ini never
    // received RO105.
    EXPECT_EQ(TIniFile(plain).ReadString("General", "RO105", "<missing>"), "<missing>");
}

// On an empty target, AssignFormItems creates one item per source item, carrying the identity
// fields and the editable values but not FormCode. With the same count, the existing items are
// kept: "OWN" survives and only the editable values, such as DefaultSender, are copied again.
TEST_F(OptionsItemTest, AssignFormItemsCopiesTheEditableValues) {
    TUserOptions source(nullptr);
    ListAndLoad(source, {{"a", Installed("a.ini", "Localize=1\nFormType=2\nFormCode=QZA\n")},
                         {"b", Installed("b.ini", "Localize=3\nFormType=1\nFormCode=QZB\n")}});
    // These values are changed only in memory, so finding them on the copy proves they come from
    // the source objects and not from the files.
    for (const auto& item : source.FormItems) {
        item->Version = "v" + item->EntryName;
        item->ReleaseVersion = "r";
        item->TimeStamp = "t";
        item->DefaultSender = 3;
        item->MaskSender = 16;
        item->CDRDir = "x:\\";
        item->CDREnabled = false;
        item->ViewOnly = true;
    }
    TUserOptions copy(nullptr);
    copy.AssignFormItems(source);
    ASSERT_EQ(copy.FormItemCount(), 2);
    for (int i = 0; i < 2; ++i) {
        const TOptionsItem& to = copy.GetFormItem(i);
        const TOptionsItem& from = source.GetFormItem(i);
        EXPECT_EQ(to.EntryName, from.EntryName);
        EXPECT_EQ(to.IniFileName, from.IniFileName);
        EXPECT_EQ(to.Version, from.Version);
        EXPECT_EQ(to.ReleaseVersion, "r");
        EXPECT_EQ(to.TimeStamp, "t");
        EXPECT_EQ(to.DefaultSender, 3);
        EXPECT_EQ(to.MaskSender, 16);
        EXPECT_EQ(to.CDRDir, "x:\\");
        EXPECT_FALSE(to.CDREnabled);
        EXPECT_TRUE(to.ViewOnly);
        EXPECT_EQ(to.Localize, from.Localize);
        EXPECT_EQ(to.FormType, from.FormType);
        EXPECT_EQ(to.FormCode, ""); // not an editable value
    }
    // Same count: the items stay, only the editable values change.
    copy.GetFormItem(0).FormCode = "OWN";
    source.GetFormItem(0).DefaultSender = 4;
    copy.AssignFormItems(source);
    EXPECT_EQ(copy.GetFormItem(0).FormCode, "OWN");
    EXPECT_EQ(copy.GetFormItem(0).DefaultSender, 4);
}

// Form types read from a "_bo.xml" are cached beyond the life of one TUserOptions. A second object
// loading the same files still sees "OLD1;OLD2" after the xml changed, and an empty result,
// whether the file was missing or malformed, is kept as well, so "late" stays empty and "NEW" is
// never found.
TEST_F(OptionsItemTest, TheFormTypeCacheNeverRereadsABoXml) {
    const std::string ini = Installed("cached.ini", "");
    WritePlugin("cached_bo.xml", "<form formtype=\"OLD1;OLD2\"/>");
    const std::string lateIni = Installed("late.ini", "");
    const std::string badIni = Installed("bad.ini", "");
    // Mismatched tags make the xml malformed; loading still succeeds and the item's FormTypeList
    // is simply empty.
    WritePlugin("bad_bo.xml", "<form formtype=\"X\"><a></b></form>");
    TUserOptions first(nullptr);
    ListAndLoad(first, {{"cached", ini}, {"late", lateIni}, {"bad", badIni}});
    ASSERT_EQ(first.FormItemCount(), 3);
    EXPECT_EQ(first.GetFormItem(0).FormTypeList, "OLD1;OLD2");
    EXPECT_EQ(first.GetFormItem(1).FormTypeList, "");
    EXPECT_EQ(first.GetFormItem(2).FormTypeList, "");

    WritePlugin("cached_bo.xml", "<form formtype=\"NEW\"/>");
    WritePlugin("late_bo.xml", "<form formtype=\"LATE\"/>");
    TUserOptions second(nullptr);
    // No WriteConf here: Load reads the configuration that ListAndLoad wrote for the first object,
    // so both objects list the same three inis.
    second.Load();
    EXPECT_EQ(second.GetFormItem(0).FormTypeList, "OLD1;OLD2");
    EXPECT_EQ(second.GetFormItem(1).FormTypeList, "");
    EXPECT_EQ(second.FindFormItemByCode("NEW"), nullptr);
    // "old2" finds the cached item, so lookups use the cached list case-insensitively.
    EXPECT_EQ(second.FindFormItemByCode("old2")->EntryName, "cached");
}

// The program's version is read again once the file behind ExeName changes: after the copy without
// a version block Version is empty, and once the file is deleted Load still succeeds with an empty
// Version.
TEST_F(OptionsItemTest, AProgramsVersionIsReadAgainWhenTheFileChanges) {
    const std::string exe = root.File("forms/editor.exe");
    const std::string ini = Installed("editor.ini", "", "[Location]\nExeName=" + exe + "\n");
    std::filesystem::copy_file(Fixture("foundation/version_full.dll"), exe);
    TUserOptions options(nullptr);
    ListAndLoad(options, {{"editor", ini}});
    ASSERT_EQ(options.FormItemCount(), 1);
    EXPECT_EQ(options.GetFormItem(0).Version, "3.1.4.15 beta.196612-hotfix");
    std::filesystem::copy_file(Fixture("foundation/version_no_version.dll"), exe,
                               std::filesystem::copy_options::overwrite_existing);
    options.Load();
    EXPECT_EQ(options.GetFormItem(0).Version, "");
    ::unlink(exe.c_str());
    options.Load();
    EXPECT_EQ(options.GetFormItem(0).Version, "");
}

// Two configurations differ only in General FormBuild and list the same plug-in ini, so each load
// computes a different software-version ("A, 77" or "B, 77"). Both loads must write exactly once
// per round, and the final value is whichever thread wrote last. The other General keys of the ini
// must survive these concurrent writes.
TEST_F(OptionsItemTest, ConcurrentLoadsWriteAChangedSoftwareVersionOnceEachInTurn) {
    const std::string ini = Installed("shared.ini", "FormBuild=77\nFormCode=QZ1\nKeep=1\n");
    const std::string confA = root.Write("config/a.conf", "[General]\nFormBuild=A\n[Live Update]\n"
                                                          "Last Update=1\n[eQIR Applications]\nx=" +
                                                              ini + "\n");
    const std::string confB = root.Write("config/b.conf", "[General]\nFormBuild=B\n[Live Update]\n"
                                                          "Last Update=1\n[eQIR Applications]\nx=" +
                                                              ini + "\n");
    // Plain counters: ThreadSanitizer reports any write that does not hold the lock.
    std::map<std::thread::id, int> writesByThread;
    int writes = 0;
    // Fails if any write touches another file or key, so the only write Load makes here is the
    // software-version.
    SetPluginIniWriteHook([&](const std::string& file, std::string_view key) {
        EXPECT_EQ(file, ini);
        EXPECT_EQ(key, "software-version");
        ++writes;
        ++writesByThread[std::this_thread::get_id()];
    });
    constexpr int Rounds = 12;
    for (int round = 0; round < Rounds; ++round) {
        {
            // Resetting to "old" means that whichever thread loads first sees a changed value; the
            // second then sees the other thread's value, which also differs, so both write.
            std::lock_guard lock(ConfigWriteLock());
            TIniFile(ini).WriteString("General", "software-version", "old");
        }
        writesByThread.clear();
        // The latch makes both threads finish constructing their options and setting ConfFileName
        // before either calls Load, so the two loads overlap as much as possible.
        std::latch start(2);
        auto load = [&](const std::string& conf) {
            TUserOptions options(nullptr);
            options.ConfFileName = conf;
            start.arrive_and_wait();
            options.Load();
        };
        std::thread a(load, confA), b(load, confB);
        a.join();
        b.join();
        // Two map entries, each with a count of one, mean each thread wrote once and neither wrote
        // twice.
        EXPECT_EQ(writesByThread.size(), 2u) << "round " << round;
        for (const auto& [thread, count] : writesByThread)
            EXPECT_EQ(count, 1) << "round " << round;
        TIniFile file(ini);
        const std::string version = file.ReadString("General", "software-version");
        EXPECT_TRUE(version == "A, 77" || version == "B, 77") << version;
        EXPECT_EQ(file.ReadString("General", "FormCode"), "QZ1");
        EXPECT_EQ(file.ReadString("General", "Keep"), "1");
        EXPECT_EQ(file.ReadString("General", "Activated"), "1");
    }
    SetPluginIniWriteHook({});
    EXPECT_EQ(writes, 2 * Rounds);
    // An unchanged version is not written again.
    int later = 0;
    SetPluginIniWriteHook([&](const std::string&, std::string_view) { ++later; });
    TUserOptions again(nullptr);
    // Choosing the configuration whose FormBuild matches what ended up on disk makes the computed
    // value equal the stored one, so Load must skip the write.
    again.ConfFileName =
        TIniFile(ini).ReadString("General", "software-version") == "A, 77" ? confA : confB;
    again.Load();
    SetPluginIniWriteHook({});
    EXPECT_EQ(later, 0);
}

// Builds the items directly, without Load, and runs GetFilingOption against the test database
// filled with FilingOptionRows. Each case sets Localize, FormType, RO_URLs and AnnexFFileName and
// provides a folder of request files whose ro attribute the lookup may read. Column picks the
// database column, and an unknown column, a code with no row, or a null item all give "".
TEST_F(OptionsItemTest, FilingOptionFollowsTheThreeCodeRules) {
    test::TempDir dbDir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dbDir));
    for (const char* row : test::FilingOptionRows)
        ASSERT_TRUE(db->ExecSQL(row)) << row;
    TFQDataBase dictionary(Date(), db.get());

    // Writes each named file as a request carrying the given ro attribute into a subfolder of the
    // root and returns that folder's path.
    auto folder = [&](const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [file, ro] : files)
            root.Write(name + "/" + file, "<?xml version=\"1.0\"?><request ro=\"" + ro + "\"/>");
        return root.File(name);
    };
    auto item = [](int localize, int type, const char* code, bool roUrls, const char* annex) {
        TOptionsItem i;
        i.Localize = localize;
        i.FormType = type;
        i.FormCode = code;
        i.RO_URLs = roUrls;
        i.AnnexFFileName = annex;
        return i;
    };
    struct Case {
        const char* Name;
        TOptionsItem Item;
        std::string Folder;
        const char* Column;
        const char* Expected;
    } cases[] = {
        {"request.xml first", item(3, 1, "QZ3001", false, "qz-request.xml"),
         folder("both", {{"request.xml", "DE"}, {"eqir-requ.xml", "FR"}}), "PServer", "P-DE"},
        {"eqir-requ.xml next", item(3, 1, "QZ3001", false, "qz-request.xml"),
         folder("second", {{"eqir-requ.xml", "FR"}}), "DServer", "D-FR"},
        {"no request file", item(3, 1, "QZ3001", true, "qz-request.xml"), folder("none", {}),
         "PServer", "P-none"},
        {"annex of 1/5", item(1, 5, "QZ9999", true, "qz-request.xml"),
         folder("annex15", {{"qz-request.xml", "EP"}}), "PServer", "P-annex-1001"},
        {"annex of another type", item(2, 1, "QZ5005", true, "annex.xml"),
         folder("annex21", {{"annex.xml", "EP"}, {"qz-request.xml", "XX"}}), "DServer",
         "D-annex-5005"},
        {"Localize 3 of another type", item(3, 2, "QZ1001", false, "qz-request.xml"),
         folder("l32", {{"request.xml", "DE"}}), "PServer", "P1"},
        {"plain form code", item(1, 1, "QZ1001", false, "qz-request.xml"), folder("plain", {}),
         "DServer", "D1"},
        {"no row", item(1, 1, "NOPE", false, "qz-request.xml"), folder("plain", {}), "PServer", ""},
        {"no column", item(1, 1, "QZ1001", false, "qz-request.xml"), folder("plain", {}), "Missing",
         ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetFilingOption(dictionary, &c.Item, c.Folder, c.Column), c.Expected) << c.Name;
    EXPECT_EQ(GetFilingOption(dictionary, nullptr, root.Path(), "PServer"), "");
}

} // namespace
} // namespace eqir
