/*
 * Checks that TUserOptions reads every configuration key into its field, falls back to a default
 * when a key is missing or unparsable, and writes back only the keys Save owns while keeping the
 * file mode. Smaller helpers are checked alongside: time-stamp text, short-date format
 * normalisation, the character set and font chosen for a language, client-ini precedence, session
 * commands, switched panels, session folders, the program version, signing methods by database,
 * and the convert.xml table. Some values live process-wide (database aliases, SSL verification,
 * help file, DB chunk size), so tests reset them or load a second time before checking them. The
 * last test checks that concurrent loads never expose a half-updated alias pair.
 */
#include "app/settings/shared_settings.h"
#include "app/settings/short_date_format.h"
#include "app/settings/user_options.h"
#include "data/db_files.h"
#include "foundation/local_host.h"
#include "foundation/version_info.h"
#include "net/ssl_context.h"
#include "app/options_fixture.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace eqir {
namespace {

using test::TFakeOptionsSession;

// Renders a boolean the way the expectation tables write it, "1" or "0".
std::string B(bool value) {
    return value ? "1" : "0";
}

// Joins the four proxy fields with "|", so an all-empty proxy reads "|||".
std::string Proxy(const TProxySettings& p) {
    return p.Server + "|" + p.Port + "|" + p.User + "|" + p.Password;
}

// Today's date as the integer day number the options store, used for the Last Update default.
std::string Today() {
    return std::to_string(static_cast<int>(Date()));
}

/// One setting: how to see it on the options, its value from every_key.conf and its default.
struct KeyCase {
    // Label for failure messages; not always a key name. The test body also matches on it to pick
    // out the process-wide cases.
    const char* Key;
    // Reads the value either from the options or, for lambdas that ignore their argument, from
    // process-wide state.
    std::function<std::string(const TUserOptions&)> Field;
    std::string Present;
    std::string Default;
};

class UserOptionsTest : public test::OptionsTest {
protected:
    /// every_key.conf with APPL_HOME and UpdateDir inside the root folder.
    void WriteEveryKeyConf() {
        // The substitution relies on the fixture containing the exact line "[Location]\n"; it
        // places APPL_HOME and UpdateDir inside the temporary root so the expected paths can be
        // built from root.
        std::string text = test::ReadFixture("app/every_key.conf");
        text = StringReplace(text, "[Location]\n",
                             "[Location]\nAPPL_HOME=" + root.File("home") +
                                 "/\nUpdateDir=" + root.File("updates") + "/\n");
        WriteConf(text);
    }

    // Table of settings: each row pairs how a setting appears on the options with its value from
    // every_key.conf and its default without the file. Defaults such as ApplHome equal
    // root.Path(), and UpdateDir defaults to data/update under it.
    std::vector<KeyCase> EveryKey() const {
        const std::string home = root.Path();
        // Same noon-on-2024-01-01 text as the configuration's Time stamp, built through
        // ShortDateText because the date format depends on the locale.
        const std::string stamp = ShortDateText(EncodeDate(2024, 1, 1)) + " 12:00:00";
        std::vector<KeyCase> cases = {
            {"CDR_URL", [](auto& o) { return o.CdrURL; }, "https://cdr.example.test/submit", ""},
            {"CDR_URL enables", [](auto& o) { return B(o.CdrEnabled); }, "1", "0"},
            {"CreateUpdate", [](auto& o) { return B(o.CreateUpdate); }, "1", "0"},
            {"Languages", [](auto& o) { return o.Languages; }, "en,de", "en,pt,es,de,fr"},
            {"StartupMode", [](auto& o) { return std::to_string(o.StartupMode); }, "1", "0"},
            {"Default Language", [](auto& o) { return o.Language; }, "de", "en"},
            {"DataBaseProduction", [](auto&) { return DatabaseAliases().Production; }, "prod.fdb",
             ""},
            {"DataBaseDemo", [](auto&) { return DatabaseAliases().Demo; }, "demo.fdb", ""},
            {"Update", [](auto& o) { return B(o.LiveUpdate); }, "0", "1"},
            {"Days", [](auto& o) { return std::to_string(o.LiveUpdateDays); }, "3", "1"},
            {"Last Update", [](auto& o) { return std::to_string(o.LastUpdate); }, "45000", Today()},
            {"Live Update URLs", [](auto& o) { return o.UpdateURLs.Text(); },
             "a=01 https://one.example.test/\r\nb=02 https://two.example.test/\r\n", ""},
            {"default update site", [](auto& o) { return o.DefaultUpdateURL; },
             "https://one.example.test/", BuiltInUpdateDefinitionURL},
            {"Runtime Variables", [](auto& o) { return o.RuntimeVariables.Text(); },
             "Alpha=1\r\nBeta=two\r\n", ""},
            {"MainDir", [](auto& o) { return o.MainDir; }, "/srv/liveupdate", ""},
            {"FullLanguage", [](auto& o) { return B(o.FullLanguage); }, "1", "0"},
            {"ShowExportImport", [](auto& o) { return B(o.ShowExportImport); }, "1", "0"},
            {"CountryRules", [](auto& o) { return o.CountryRules; }, "at;de;ch", ""},
            {"Live Update proxy", [](auto& o) { return Proxy(o.LiveUpdateProxy); },
             "proxy.update.test|8081|update-user|update-secret", "|||"},
            {"WebPort (edit copy)", [](auto& o) { return o.EditWebPort; }, "8080", "80"},
            {"Pin", [](auto& o) { return o.Pin; }, "1234", ""},
            {"PmsMode", [](auto& o) { return std::to_string(o.PmsMode); }, "2", "0"},
            {"ValidTerm", [](auto& o) { return o.ValidTerm; }, "5", "2"},
            {"PmsSoftCertLoc", [](auto& o) { return o.PmsSoftCertLoc; }, "/keys/pms.p12", ""},
            {"PmsSoftPwd", [](auto& o) { return o.PmsSoftPwd; }, "pms-secret", ""},
            {"PMSAgree", [](auto& o) { return B(o.PMSAgree); }, "1", "0"},
            {"PMSAllowProd", [](auto& o) { return B(o.PMSAllowProd); }, "1", "0"},
            {"ServerSend", [](auto& o) { return B(o.ServerSend); }, "0", "1"},
            {"PMSSSLOnly", [](auto& o) { return B(o.PMSSSLOnly); }, "1", "0"},
            {"SSLVerify", [](auto& o) { return B(o.SSLVerify); }, "0", "1"},
            {"SSLVerify to the TLS layer", [](auto&) { return B(SSLVerifyServer()); }, "0", "1"},
            {"IPAddress", [](auto& o) { return o.IPAddress; }, "192.0.2.7", GetLocalHostAddress()},
            {"WebPort", [](auto& o) { return o.WebPort; }, "8080", "80"},
            {"CorbaPort", [](auto& o) { return std::to_string(o.CorbaPort); }, "52000", "51000"},
            {"SOAPPort", [](auto& o) { return std::to_string(o.SOAPPort); }, "62000", "61000"},
            {"DemoAlpha", [](auto& o) { return B(o.DemoAlpha); }, "1", "0"},
            {"DemoFax", [](auto& o) { return B(o.DemoFax); }, "1", "0"},
            {"DemoSmart", [](auto& o) { return B(o.DemoSmart); }, "0", "1"},
            {"DemoSoft", [](auto& o) { return B(o.DemoSoft); }, "0", "1"},
            {"ProdAlpha", [](auto& o) { return B(o.ProdAlpha); }, "0", "1"},
            {"ProdFax", [](auto& o) { return B(o.ProdFax); }, "0", "1"},
            {"ProdSmart", [](auto& o) { return B(o.ProdSmart); }, "0", "1"},
            {"ProdSoft", [](auto& o) { return B(o.ProdSoft); }, "0", "1"},
            {"Time stamp", [](auto& o) { return o.TimeStamp; }, stamp, ""},
            {"ReleaseVersion", [](auto& o) { return o.ReleaseVersion; }, "R7", ""},
            {"ShowWarningBeforeSend", [](auto& o) { return B(o.ShowWarningBeforeSend); }, "0", "1"},
            {"SoftwareKeyFileName", [](auto& o) { return o.SoftwareKeyFileName; }, "/keys/soft.p12",
             ""},
            {"SoftwareSecurity", [](auto& o) { return B(o.SoftwareSecurity); }, "0", "1"},
            {"CertificateVisible", [](auto& o) { return B(o.CertificateVisible); }, "1", "0"},
            {"RecursiveCount", [](auto& o) { return std::to_string(o.RecursiveCount); }, "11",
             "10"},
            {"RecursiveTimeOut", [](auto& o) { return std::to_string(o.RecursiveTimeOut); }, "6",
             "5"},
            {"GetStatusTimeOut", [](auto& o) { return std::to_string(o.GetStatusTimeOut); }, "7",
             "5"},
            {"SSL", [](auto& o) { return B(o.SSL); }, "0", "1"},
            {"HTTP Version", [](auto& o) { return o.HTTPVersion; }, "1.0", "1.1"},
            {"KeepAlive", [](auto& o) { return B(o.KeepAlive); }, "0", "1"},
            {"ProxyResolveHost", [](auto& o) { return B(o.ProxyResolveHost); }, "0", "1"},
            {"PKCS11LibraryName", [](auto& o) { return o.PKCS11LibraryName; }, "libsofthsm2.so",
             "id2cbox.dll"},
            {"RetryConnect", [](auto& o) { return std::to_string(o.RetryConnect); }, "9", "5"},
            {"CADir", [](auto& o) { return o.CADir; }, "/etc/eqir/ca", ""},
            {"BlockSize", [](auto& o) { return std::to_string(o.BlockSize); }, "20000", "10000"},
            {"KeyUsageSign", [](auto& o) { return std::to_string(o.KeyUsageSign); }, "65", "64"},
            {"KeyUsageSSL", [](auto& o) { return std::to_string(o.KeyUsageSSL); }, "129", "128"},
            {"DEBUGexpiredDate", [](auto& o) { return std::to_string(o.DEBUGexpiredDate); }, "31",
             "30"},
            {"software-version additional", [](auto& o) { return o.SoftwareVersionAdditional; },
             "extra", ""},
            {"FormBuild", [](auto& o) { return o.FormBuild; }, "srv-2", ""},
            {"General proxy", [](auto& o) { return Proxy(o.ServerProxy); },
             "proxy.general.test|3128|general-user|general-secret", "|||"},
            {"SSL Version", [](auto& o) { return o.SSLVersion; }, "TLSv1.2", ""},
            {"APPL_HOME", [](auto& o) { return o.ApplHome; }, home + "/home", home},
            {"UpdateDir", [](auto& o) { return o.UpdateDir; }, home + "/updates",
             home + "/data/update"},
            {"UpdateDir made", [](auto& o) { return B(DirectoryExists(o.UpdateDir)); }, "1", "1"},
            {"CuFolder", [](auto& o) { return o.CuFolder; }, home + "/home/cu", ""},
            {"ServerTools", [](auto& o) { return o.ServerTools; }, "/opt/tools/admin", ""},
            {"Update FileName", [](auto& o) { return o.UpdateFileName; }, "/opt/eqir/updater.exe",
             home + "/eQIRupd.exe"},
            {"font of the language", [](auto& o) { return o.FontSubstitution; }, "Tahoma", ""},
            {"Help", [](auto& o) { return o.HelpFile; }, "help/de/index.html", ""},
            {"process help file", [](auto&) { return ProcessHelpFile(); }, "help/de/index.html",
             ""},
            {"DBChunkSize", [](auto&) { return std::to_string(DBChunkSize()); }, "131072",
             "262144"},
            {"CharSet", [](auto& o) { return std::to_string(o.CharSet); }, "1", "1"},
        };
        const char* fonts[][2] = {{"ru", "Arial Cyr"}, {"ja", "MS Gothic"}, {"zh", "SimSun"},
                                  {"en", "Arial"},     {"de", "Tahoma"},    {"fr", "Verdana"},
                                  {"es", "Georgia"},   {"fi", "Calibri"},   {"sv", "Cambria"},
                                  {"it", "Candara"}};
        for (auto& font : fonts) {
            const std::string code = font[0];
            cases.push_back({font[0],
                             [code](auto& o) {
                                 auto at = o.FontSubstitutions.find(code);
                                 return at == o.FontSubstitutions.end() ? "<none>" : at->second;
                             },
                             font[1], ""});
        }
        return cases;
    }
};

// Loads once with no configuration file and once with every_key.conf, then checks every row: the
// value read against the file, and the default against the earlier object. Rows backed by
// process-wide state are skipped in that first check, because loading the file changed that state
// after the defaults were loaded. They are checked instead after deleting the file and loading
// again.
TEST_F(UserOptionsTest, EveryKeyIsReadIntoItsFieldAndEveryDefaultHoldsWithoutTheFile) {
    // Sets the process-wide chunk size back to its default, so the defaults load starts from a
    // known value whatever ran earlier in the process.
    SetDBChunkSize(DefaultDBChunkSize);
    TUserOptions defaults(nullptr);
    // Load reports success even with no configuration file at all.
    ASSERT_TRUE(defaults.Load()); // no configuration file at all
    WriteEveryKeyConf();
    TUserOptions read(nullptr);
    ASSERT_TRUE(read.Load());
    // The default column is checked against an object loaded before the file existed; the
    // process-wide values were overwritten since, so they are checked on a second load.
    for (const KeyCase& c : EveryKey()) {
        EXPECT_EQ(c.Field(read), c.Present) << c.Key << " (in the file)";
        // Skips exactly DataBaseProduction, DataBaseDemo, DBChunkSize and any row whose label
        // contains "process" or "TLS layer".
        if (std::string(c.Key) == "DataBaseProduction" || std::string(c.Key) == "DataBaseDemo" ||
            std::string(c.Key).find("process") != std::string::npos ||
            std::string(c.Key).find("TLS layer") != std::string::npos ||
            std::string(c.Key) == "DBChunkSize")
            continue;
        EXPECT_EQ(c.Field(defaults), c.Default) << c.Key << " (default)";
    }
    ::unlink(Conf().c_str());
    SetDBChunkSize(DefaultDBChunkSize);
    TUserOptions again(nullptr);
    ASSERT_TRUE(again.Load());
    for (const char* key : {"DataBaseProduction", "DataBaseDemo", "process help file",
                            "SSLVerify to the TLS layer", "DBChunkSize"}) {
        for (const KeyCase& c : EveryKey()) {
            if (std::string(c.Key) == key) {
                EXPECT_EQ(c.Field(again), c.Default) << c.Key << " (default)";
            }
        }
    }
    // Puts the process-wide verification flag back to true before saving.
    SetSSLVerifyServer(true);
    read.Save();
    const std::string log = root.Read("log/default.log");
    // The options read from every_key.conf carry the general, Live Update and PMS passwords, and
    // none of them may appear in the log after Save.
    for (const char* secret : {"general-secret", "update-secret", "pms-secret"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// "ten", "5x", "yes" and an empty value all fall back to the defaults 10, 51000, true and 64, so
// "5x" is not read as 5. SSL comes out true only because its default is 1, not because "yes" is
// accepted. StartupMode "demo" gives 0.
TEST_F(UserOptionsTest, UnparsableNumbersAndBooleansGiveTheirDefaults) {
    WriteConf("[General]\nRecursiveCount=ten\nCorbaPort=5x\nSSL=yes\nKeyUsageSign=\n"
              "[Common]\nStartupMode=demo\n");
    TUserOptions options(nullptr);
    options.Load();
    EXPECT_EQ(options.RecursiveCount, 10);
    EXPECT_EQ(options.CorbaPort, 51000);
    EXPECT_TRUE(options.SSL);
    EXPECT_EQ(options.KeyUsageSign, 64);
    EXPECT_EQ(options.StartupMode, 0);
}

// Only the exact texts "1.0" and "1.1" are kept; any other value that is present, including an
// empty one or "1.10", becomes "1.0", while a missing key gives the default "1.1".
TEST_F(UserOptionsTest, HttpVersionKeepsOnlyTheTwoKnownValues) {
    struct Case {
        const char* Line;
        const char* Expected;
    } cases[] = {
        {"HTTP Version=2.0\n", "1.0"},  {"HTTP Version=1.1\n", "1.1"},
        {"HTTP Version=1.0\n", "1.0"},  {"HTTP Version=\n", "1.0"},
        {"HTTP Version=1.10\n", "1.0"}, {"", "1.1"},
    };
    for (const Case& c : cases) {
        WriteConf(std::string("[General]\n") + c.Line);
        TUserOptions options(nullptr);
        options.Load();
        EXPECT_EQ(options.HTTPVersion, c.Expected) << c.Line;
    }
}

// A Last Update of 0 becomes today and is written straight back to the file during Load, leaving
// Days untouched; a known value such as 44000 is kept and not rewritten.
TEST_F(UserOptionsTest, LastUpdateZeroIsTodayWrittenBackAtOnce) {
    WriteConf("[Live Update]\nLast Update=0\nDays=2\n");
    TUserOptions options(nullptr);
    options.Load();
    EXPECT_EQ(std::to_string(options.LastUpdate), Today());
    EXPECT_EQ(ConfValue("Live Update", "Last Update"), Today());
    EXPECT_EQ(ConfValue("Live Update", "Days"), "2");

    WriteConf("[Live Update]\nLast Update=44000\n");
    TUserOptions known(nullptr);
    known.Load();
    EXPECT_EQ(known.LastUpdate, 44000);
    EXPECT_EQ(ConfValue("Live Update", "Last Update"), "44000");
}

// Load drops an entry with no name ("=orphan") and a line with no "=", but keeps "Empty=" with an
// empty value. Save then writes that value as "0" and also changes the in-memory list to match.
TEST_F(UserOptionsTest, RuntimeVariablesDropNamelessEntriesAndSaveEmptyValuesAsZero) {
    WriteConf("[Runtime Variables]\n=orphan\nKeep=1\nEmpty=\nnot an entry\n");
    TUserOptions options(nullptr);
    options.Load();
    EXPECT_EQ(options.RuntimeVariables.Text(), "Keep=1\r\nEmpty=\r\n");
    options.Save();
    EXPECT_EQ(options.RuntimeVariables.Text(), "Keep=1\r\nEmpty=0\r\n");
    TStringList saved;
    TIniFile(Conf()).ReadSectionValues("Runtime Variables", saved);
    EXPECT_EQ(saved.Text(), "Keep=1\r\nEmpty=0\r\n");
}

// Every key of the file as "section/key" -> value.
std::map<std::string, std::string> IniEntries(const std::string& file) {
    std::map<std::string, std::string> entries;
    TIniFile ini(file);
    TStringList sections;
    ini.ReadSections(sections);
    for (int s = 0; s < sections.Count(); ++s) {
        TStringList lines;
        ini.ReadSectionValues(sections[s], lines);
        for (int i = 0; i < lines.Count(); ++i)
            entries[sections[s] + "/" + lines.Names(i)] = lines.ValueFromIndex(i);
    }
    return entries;
}

// Every field that Save might touch is changed, and the file is then compared key by key with its
// state before: only the expected keys differ, the two replaced lists lose their old entries, and
// the mode 0600 set here survives the write.
TEST_F(UserOptionsTest, SaveChangesOnlyTheListedKeys) {
    WriteEveryKeyConf();
    ::chmod(Conf().c_str(), 0600);
    TUserOptions options(nullptr);
    options.Load();
    const auto before = IniEntries(Conf());

    // Every field changed, the ones Save must not write among them.
    options.LiveUpdate = true;
    options.LiveUpdateDays = 9;
    options.UpdateURLs.Clear();
    options.UpdateURLs.Add("c=01 https://three.example.test/");
    options.RuntimeVariables.Clear();
    options.RuntimeVariables.Add("Gamma=3");
    options.LiveUpdateProxy = {"p2", "1", "u2", "w2"};
    // EditWebPort is what Save stores under General/WebPort; the change to WebPort itself, like
    // the changes to CdrURL, SSL, HTTPVersion, ServerProxy and ShowWarningBeforeSend, is not
    // written and is checked as unchanged below.
    options.EditWebPort = "9090";
    options.WebPort = "7070";
    options.Pin = "9999";
    options.ValidTerm = "8";
    options.PmsSoftCertLoc = "/k2";
    options.PmsSoftPwd = "pw2";
    options.PmsMode = 1;
    options.PMSAgree = false;
    options.PMSAllowProd = false;
    options.PMSSSLOnly = false;
    options.SoftwareSecurity = true;
    options.RecursiveCount = 21;
    options.RecursiveTimeOut = 22;
    options.GetStatusTimeOut = 23;
    options.DemoAlpha = false;
    options.DemoFax = false;
    options.DemoSmart = true;
    options.DemoSoft = true;
    options.ProdAlpha = true;
    options.ProdFax = true;
    options.ProdSmart = true;
    options.ProdSoft = true;
    // The font is saved under the current language's key, which is "de" because every_key.conf
    // sets that as the Default Language.
    options.FontSubstitution = "Courier";
    options.CdrURL = "changed";
    options.SSL = true;
    options.HTTPVersion = "1.1";
    options.ServerProxy = {"x", "y", "z", "w"};
    options.ShowWarningBeforeSend = true;
    options.Save();

    const std::map<std::string, std::string> expected = {
        {"Live Update/Update", "1"},
        {"Live Update/Days", "9"},
        {"Live Update URLs/c", "01 https://three.example.test/"},
        {"Runtime Variables/Gamma", "3"},
        {"Live Update/ProxyServer", "p2"},
        {"Live Update/ProxyPort", "1"},
        {"Live Update/ProxyUser", "u2"},
        {"Live Update/ProxyPassword", "w2"},
        {"General/WebPort", "9090"},
        {"PMS/Pin", "9999"},
        {"PMS/ValidTerm", "8"},
        {"PMS/PmsSoftCertLoc", "/k2"},
        {"PMS/PmsSoftPwd", "pw2"},
        {"PMS/PmsMode", "1"},
        {"PMS/PMSAgree", "0"},
        {"PMS/PMSAllowProd", "0"},
        {"General/PMSSSLOnly", "0"},
        {"General/SoftwareSecurity", "1"},
        {"General/RecursiveCount", "21"},
        {"General/RecursiveTimeOut", "22"},
        {"General/GetStatusTimeOut", "23"},
        {"Signing/DemoAlpha", "0"},
        {"Signing/DemoFax", "0"},
        {"Signing/DemoSmart", "1"},
        {"Signing/DemoSoft", "1"},
        {"Signing/ProdAlpha", "1"},
        {"Signing/ProdFax", "1"},
        {"Signing/ProdSmart", "1"},
        {"Signing/ProdSoft", "1"},
        {"FontSubstitution/de", "Courier"},
    };
    auto after = IniEntries(Conf());
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(after.count(key)) << key;
        EXPECT_EQ(after[key], value) << key;
    }
    // Everything else is as it was: the removed list entries are the only other difference.
    std::set<std::string> keys;
    for (const auto& [key, value] : before)
        keys.insert(key);
    for (const auto& [key, value] : after)
        keys.insert(key);
    // The union of keys before and after catches both keys Save added and keys it removed.
    for (const std::string& key : keys) {
        if (expected.count(key))
            continue;
        const bool replacedList =
            key.starts_with("Live Update URLs/") || key.starts_with("Runtime Variables/");
        if (replacedList) {
            EXPECT_FALSE(after.count(key)) << key << " stays after its list was replaced";
            continue;
        }
        ASSERT_TRUE(before.count(key) && after.count(key)) << key;
        EXPECT_EQ(after[key], before.at(key)) << key << " changed";
    }
    struct stat st {};
    ASSERT_EQ(::stat(Conf().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// SaveWarnBeforeSend writes only ShowWarningBeforeSend: SSL, though changed in memory, keeps its
// old value of 0 in the file.
TEST_F(UserOptionsTest, SaveWarnBeforeSendWritesOnlyThatKey) {
    WriteConf("[General]\nShowWarningBeforeSend=1\nSSL=0\n");
    TUserOptions options(nullptr);
    options.Load();
    options.ShowWarningBeforeSend = false;
    options.SSL = true;
    options.SaveWarnBeforeSend();
    EXPECT_EQ(ConfValue("General", "ShowWarningBeforeSend"), "0");
    EXPECT_EQ(ConfValue("General", "SSL"), "0");
}

// A decimal comma and a decimal point give the same text; a whole number gives the date alone,
// without a time. Mixed separators, words, an empty string and 1e300 give "". Per these cases
// 2958465 is still rendered as 9999-12-31, and one day more gives "".
TEST_F(UserOptionsTest, TimeStampReadsCommaAndPointAndDropsWhatIsNoNumber) {
    struct Case {
        const char* Setting;
        std::string Expected;
    } cases[] = {
        {"45292,5", ShortDateText(EncodeDate(2024, 1, 1)) + " 12:00:00"},
        {"45292.5", ShortDateText(EncodeDate(2024, 1, 1)) + " 12:00:00"},
        {"45292", ShortDateText(EncodeDate(2024, 1, 1))},
        {"45292,5.1", ""},
        {"yesterday", ""},
        {"", ""},
        {"1e300", ""},
        {"2958465", ShortDateText(EncodeDate(9999, 12, 31))},
        {"2958466", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeStampText(c.Setting), c.Expected) << c.Setting;
}

// The first date letter picks the order: d gives day first, M or m month first, y or e year first.
// Day and month become two digits and the year four. The separators '/', '-' and '.' are kept,
// while ' ' and ',' become '.'. A format with no date letter, such as "ggg", passes through
// unchanged.
TEST(ShortDateFormatTest, NormalisingPicksTheOrderFromTheFirstDateLetter) {
    struct Case {
        const char* Format;
        char Separator;
        const char* Expected;
        char ExpectedSeparator;
    } cases[] = {
        {"d/m/yy", '/', "dd/MM/yyyy", '/'},     {"M/d/yyyy", '/', "MM/dd/yyyy", '/'},
        {"yyyy-MM-dd", '-', "yyyy-MM-dd", '-'}, {"ee.M.d", '.', "yyyy.MM.dd", '.'},
        {"dd MM yyyy", ' ', "dd.MM.yyyy", '.'}, {"ggg", ',', "ggg", '.'},
        {"mm/dd/yy", '/', "MM/dd/yyyy", '/'},
    };
    for (const Case& c : cases) {
        const TShortDateFormat f = NormalizeDateFormat(c.Format, c.Separator);
        EXPECT_EQ(f.Format, c.Expected) << c.Format;
        EXPECT_EQ(f.Separator, c.ExpectedSeparator) << c.Format;
    }
}

// The process format must be the locale format after normalisation, and a date printed through it
// must contain a four-digit year and two-digit month and day, in whatever order the locale gives.
TEST(ShortDateFormatTest, TheProcessFormatIsTheNormalisedLocaleFormat) {
    const TShortDateFormat locale = LocaleShortDateFormat();
    const TShortDateFormat expected = NormalizeDateFormat(locale.Format, locale.Separator);
    EXPECT_EQ(ProcessShortDateFormat().Format, expected.Format);
    EXPECT_EQ(ProcessShortDateFormat().Separator, expected.Separator);
    const std::string text = ShortDateText(EncodeDate(2024, 3, 7));
    EXPECT_NE(text.find("2024"), std::string::npos);
    EXPECT_NE(text.find("03"), std::string::npos);
    EXPECT_NE(text.find("07"), std::string::npos);
}

// The language comes from the client ini. ru, zh and ja count as far-east and set CharSet to 204,
// 134 and 128; every other language gives 1. FontSubstitution takes the language's entry from
// [FontSubstitution], or "" when it has none. Loading a non-far-east language after a far-east one
// leaves CharSet unchanged, here still 128 after switching from ja to en.
TEST_F(UserOptionsTest, CharSetAndFontSubstitutionFollowTheLanguage) {
    WriteConf("[FontSubstitution]\nru=Arial Cyr\nja=MS Gothic\nzh=SimSun\nen=Arial\nit=Candara\n");
    struct Case {
        const char* Language;
        bool FarEast;
        const char* Font;
        int CharSet;
    } cases[] = {
        {"ru", true, "Arial Cyr", 204}, {"zh", true, "SimSun", 134}, {"ja", true, "MS Gothic", 128},
        {"en", false, "Arial", 1},      {"it", false, "Candara", 1}, {"de", false, "", 1},
        {"pt", false, "", 1},           {"xx", false, "", 1},
    };
    for (const Case& c : cases) {
        TUserOptions options(nullptr);
        options.ClientIni.Add(std::string("Default Language=") + c.Language);
        options.Load();
        EXPECT_EQ(options.FarEastLanguage, c.FarEast) << c.Language;
        EXPECT_EQ(options.FontSubstitution, c.Font) << c.Language;
        EXPECT_EQ(options.CharSet, c.CharSet) << c.Language;
    }
    // The character set stays when a far-east language gives way to another.
    TUserOptions options(nullptr);
    options.ClientIni.Add("Default Language=ja");
    options.Load();
    options.ClientIni.SetValue("Default Language", "en");
    options.Load();
    EXPECT_EQ(options.FontSubstitution, "Arial");
    EXPECT_FALSE(options.FarEastLanguage);
    EXPECT_EQ(options.CharSet, 128);
}

// GetConfigValue looks in ClientIni before the configuration file, and an empty client value
// counts as absent, so "Y=" still gives the default. During Load, client values likewise override
// the [Common] StartupMode and Default Language.
TEST_F(UserOptionsTest, ClientIniComesBeforeTheConfigurationFile) {
    WriteConf("[Common]\nStartupMode=1\nDefault Language=fr\n[General]\nX=conf\n");
    TUserOptions options(nullptr);
    EXPECT_EQ(options.GetConfigValue("X", "def", "General"), "conf");
    EXPECT_EQ(options.GetConfigValue("Y", "def", "General"), "def");
    options.ClientIni.Add("X=client");
    options.ClientIni.Add("Y=");
    EXPECT_EQ(options.GetConfigValue("X", "def", "General"), "client");
    EXPECT_EQ(options.GetConfigValue("Y", "def", "General"), "def");
    options.Load();
    EXPECT_EQ(options.StartupMode, 1);
    EXPECT_EQ(options.Language, "fr");
    options.ClientIni.Add("StartupMode=0");
    options.ClientIni.Add("Default Language=es");
    options.Load();
    EXPECT_EQ(options.StartupMode, 0);
    EXPECT_EQ(options.Language, "es");
}

// With a session, SetClientValue sends Client._SetIniFile with the ini name, the Common section,
// the key and the value joined by "<|>"; SetModified(true) enables the reset and save buttons;
// SetLanguage first clears the text lists and then sets Client.Language. An unknown language sets
// the session to English. Without a session the same calls still update the local values.
TEST_F(UserOptionsTest, SessionCallsSendTheirClientCommands) {
    TFakeOptionsSession session;
    TUserOptions options(&session);
    options.ClientIniName = "C:\\eQIR\\client.ini";
    options.SetClientValue("LastAccountName", "anna");
    options.SetModified(true);
    options.SetLanguage("de");
    using Out = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(session.Output,
              (Out{{"Client._SetIniFile", "C:\\eQIR\\client.ini<|>Common<|>LastAccountName<|>anna"},
                   {"spbReset.Enabled", "True"},
                   {"spbSave.Enabled", "True"},
                   {"Client._ClearLangTextLists", ""},
                   {"Client.Language", "de"}}));
    EXPECT_EQ(options.GetClientValue("LastAccountName"), "anna");
    EXPECT_TRUE(options.Modified);
    EXPECT_EQ(session.Language, 3);
    options.SetLanguage("xx"); // unknown: English
    EXPECT_EQ(session.Language, 2);

    TUserOptions alone(nullptr);
    alone.SetClientValue("A", "1");
    alone.SetModified(true);
    alone.SetLanguage("de");
    EXPECT_EQ(alone.GetClientValue("A"), "1");
    EXPECT_EQ(alone.Language, "de");
}

// The switched-panel string keeps each code at most once: switching "I" on removes both existing
// I's from "ILIT" and appends one, giving "LTI", and switching "L" off gives "TI". An empty code
// is never switched. Each change sends one client command, and the second carries an empty ini
// name because ClientIniName was never set.
TEST_F(UserOptionsTest, SwitchedPanelsHoldEachCodeOnce) {
    TFakeOptionsSession session;
    TUserOptions options(&session);
    options.ClientIni.Add("SwitchedPanels=ILIT");
    EXPECT_TRUE(options.IsPanelSwitched("L"));
    EXPECT_FALSE(options.IsPanelSwitched("S"));
    EXPECT_FALSE(options.IsPanelSwitched(""));
    options.SetPanelSwitched("I", true);
    EXPECT_EQ(options.GetClientValue("SwitchedPanels"), "LTI");
    options.SetPanelSwitched("L", false);
    EXPECT_EQ(options.GetClientValue("SwitchedPanels"), "TI");
    EXPECT_FALSE(options.IsPanelSwitched("L"));
    ASSERT_EQ(session.Output.size(), 2u);
    EXPECT_EQ(session.Output[1].second, "<|>Common<|>SwitchedPanels<|>TI");
}

// Load creates db and work folders under SessionFolder, and the pending-request archive is
// prequest.zip inside db.
TEST_F(UserOptionsTest, SessionFoldersAreMadeAndNamePendingRequests) {
    TUserOptions options(nullptr);
    options.SessionFolder = root.File("session/");
    options.Load();
    EXPECT_EQ(options.DatabaseFolder, root.File("session/db"));
    EXPECT_EQ(options.WorkFolder, root.File("session/work"));
    EXPECT_TRUE(DirectoryExists(options.DatabaseFolder));
    EXPECT_TRUE(DirectoryExists(options.WorkFolder));
    EXPECT_EQ(options.PendingRequestFileName(), root.File("session/db/prequest.zip"));
    EXPECT_TRUE(options.CuFolder.empty());
}

// The expected version is the build's FileVersion string; for a debug build it is followed by "."
// plus ProductVersionLS and the special-build text.
TEST_F(UserOptionsTest, ProgramVersionIsTheBuildsFileVersion) {
    TUserOptions options(nullptr);
    options.Load();
    const TVersionInfo program = TVersionInfo::ForProgram();
    std::string expected = program.GetVersionString("FileVersion");
    if (program.GetFixedFileInfo()->FileFlags & VS_FF_DEBUG)
        expected += "." + std::to_string(program.GetFixedFileInfo()->ProductVersionLS) +
                    program.GetSpecialBuild();
    EXPECT_FALSE(options.ProgramVersion.empty());
    EXPECT_EQ(options.ProgramVersion, expected);
}

// The open database is compared with the DataBaseDemo alias by file name, ignoring case: a match
// allows the Demo signing methods (DemoSmart 0, DemoSoft 1), and anything else, including an empty
// name or demo2.fdb, uses the Prod ones. Without a session both methods are refused.
TEST_F(UserOptionsTest, SigningMethodsFollowTheOpenDatabase) {
    WriteConf("[Location]\nDataBaseDemo=demo.fdb\n[Signing]\nDemoSmart=0\nDemoSoft=1\n"
              "ProdSmart=1\nProdSoft=0\n");
    TFakeOptionsSession session;
    TUserOptions options(&session);
    options.Load();
    struct Case {
        std::string Database;
        bool Smart, Soft;
    } cases[] = {
        {root.File("data/prod.fdb"), true, false},
        {root.File("data/demo.fdb"), false, true},
        {root.File("DATA/DEMO.FDB"), false, true}, // names compare without regard to case
        {root.File("data/demo2.fdb"), true, false},
        {root.File("data/DEMO.fdb"), false, true},
        {"demo.fdb", false, true},
        {"", true, false},
    };
    for (const Case& c : cases) {
        session.Database = c.Database;
        EXPECT_EQ(options.SmartCardAllowed(), c.Smart) << c.Database;
        EXPECT_EQ(options.SoftCertificateAllowed(), c.Soft) << c.Database;
    }
    TUserOptions alone(nullptr);
    alone.Load();
    EXPECT_FALSE(alone.SmartCardAllowed());
    EXPECT_FALSE(alone.SoftCertificateAllowed());
}

// Each from code becomes one table line. Every path of a "to" yields "TO<|>path", and a "to"
// without paths yields "TO<|>"; these are joined with "||", and text is trimmed of surrounding
// spaces. A malformed file or a missing file leaves the table empty without throwing.
TEST_F(UserOptionsTest, ConversionTableReadsFromToAndPaths) {
    root.Write("config/convert/convert.xml",
               "<?xml version=\"1.0\"?>\n<convert>\n"
               " <from>QZ1001\n  <to>QZ2001\n   <path>a/b</path>\n   <path> c </path>\n  </to>\n"
               "  <to>QZ3001</to>\n </from>\n"
               " <from>  QZ5005  <to>QZ6006<path>x</path></to></from>\n"
               "</convert>\n");
    TUserOptions options(nullptr);
    options.Load();
    EXPECT_EQ(options.ConvertTable.Text(),
              "QZ1001=QZ2001<|>a/b||QZ2001<|>c||QZ3001<|>\r\nQZ5005=QZ6006<|>x\r\n");

    root.Write("config/convert/convert.xml", "<convert><from>QZ1</to></convert>");
    TUserOptions malformed(nullptr);
    EXPECT_NO_THROW(malformed.Load());
    EXPECT_EQ(malformed.ConvertTable.Count(), 0);

    ::unlink(root.File("config/convert/convert.xml").c_str());
    TUserOptions missing(nullptr);
    EXPECT_NO_THROW(missing.Load());
    EXPECT_EQ(missing.ConvertTable.Count(), 0);
}

// Every alias pair written here shares its first letter (x, a or b), so a reader seeing different
// first letters has caught Production and Demo taken from two different loads. The reader polls
// until both loaders have run 40 loads each.
TEST_F(UserOptionsTest, ConcurrentLoadsNeverShowAHalfChangedAliasPair) {
    const std::string confA =
        root.Write("config/a.conf", "[Location]\nDataBaseProduction=a-prod\n"
                                    "DataBaseDemo=a-demo\n[Live Update]\nLast Update=1\n");
    const std::string confB =
        root.Write("config/b.conf", "[Location]\nDataBaseProduction=b-prod\n"
                                    "DataBaseDemo=b-demo\n[Live Update]\nLast Update=1\n");
    // Starts from a consistent pair, so the reader has nothing to flag before the loaders begin.
    SetDatabaseAliases({"x-prod", "x-demo"});
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    auto loader = [&](const std::string& conf) {
        TUserOptions options(nullptr);
        options.ConfFileName = conf;
        for (int i = 0; i < 40; ++i)
            options.Load();
    };
    std::thread reader([&] {
        while (!stop) {
            const TDatabaseAliases aliases = DatabaseAliases();
            if (aliases.Production.substr(0, 1) != aliases.Demo.substr(0, 1))
                ++torn;
        }
    });
    std::thread a(loader, confA), b(loader, confB);
    a.join();
    b.join();
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    const TDatabaseAliases last = DatabaseAliases();
    // The last alias pair left behind must be exactly one of the two configurations' pairs.
    EXPECT_TRUE(last.Production == "a-prod" || last.Production == "b-prod");
}

} // namespace
} // namespace eqir
