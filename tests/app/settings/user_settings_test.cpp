/*
 * Tests how TUserOptions reads and writes one user's settings. Flags are resolved through four
 * layers: the user's stored ini, then the in-memory client ini, then the [General] text given to
 * WriteConf, then a built-in default. The tests also cover values that are refused, proxy
 * fallback, and a save and reload round trip. The fixture points a fake session at a fresh test
 * database for a fixed user. The helpers write and read that user's profile file directly, so each
 * test stores its data first and only then builds TUserOptions.
 */
#include "app/settings/user_options.h"
#include "data/profile_files.h"
#include "app/options_fixture.h"
#include "support/database/test_database.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace eqir {
namespace {

// The one user id shared by the session, the helpers and every profile-file call, so all of them
// touch the same stored record.
constexpr int User = 10001;

class UserSettingsTest : public test::OptionsTest {
protected:
    UserSettingsTest() {
        // The session must hold the connection before any test builds TUserOptions from it; the
        // members are already built when this body runs.
        session.Connection = db.get();
        session.User = User;
    }

    /// Replaces the user's "DBUser.ini" by `text`.
    void StoreUserIni(const std::string& text) {
        // An ASSERT inside a helper only returns from the helper; the calling test goes on running
        // after a failed store.
        ASSERT_TRUE(SaveProfileFile(db.get(), User, text, DBUserIniName, DBUserIniType, false));
    }
    std::string UserIniValue(const std::string& key) {
        // Reads through TDBUserIni rather than TUserOptions, so the checks see what actually
        // reached the database. "<missing>" tells an absent key apart from an empty value.
        TDBUserIni ini(db.get(), User);
        return ini.ReadString("Common", key, "<missing>");
    }

    test::TempDir dir;
    // Depends on dir being declared above it: members are built in declaration order, so the
    // directory exists before the database is made inside it.
    std::unique_ptr<TLocalDataSet> db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    test::TFakeOptionsSession session;
};

// Defaults differ per flag: WarnUserRefExist is on when nobody sets it, while the other three
// unset flags are off. An empty client value is skipped, so in that case General "0" decides and
// the result is false.
TEST_F(UserSettingsTest, UserFlagsTakeTheUserThenTheClientThenGeneralThenTheDefault) {
    struct Case {
        const char* Name;
        const char* Flag;
        std::optional<std::string> UserValue, ClientValue, GeneralValue;
        bool Expected;
    } cases[] = {
        {"nobody sets an ordinary flag", "WarnUserRefExist", {}, {}, {}, true},
        {"nobody sets SignImmediately", "SignImmediately", {}, {}, {}, false},
        {"nobody sets OpenLanguageFM", "OpenLanguageFM", {}, {}, {}, false},
        {"nobody sets DockFormsAtStartup", "DockFormsAtStartup", {}, {}, {}, false},
        {"General alone", "SignImmediately", {}, {}, "1", true},
        {"General off", "RememberLastUsed", {}, {}, "0", false},
        {"client before General", "SignImmediately", {}, "0", "1", false},
        {"client on", "SignImmediately", {}, "1", "0", true},
        {"empty client value passes on", "RememberLastUsed", {}, "", "0", false},
        {"user before client and General", "SignImmediately", "1", "0", "0", true},
        {"user off", "WarnUserRefExist", "0", "1", "1", false},
        {"any text but 0 is on", "SignImmediately", "yes", {}, {}, true},
    };
    for (const Case& c : cases) {
        // Each case rewrites both the config and the user ini, so nothing carries over from the
        // previous case; an unset user value still leaves a bare [Common] section.
        WriteConf(c.GeneralValue
                      ? "[General]\n" + std::string(c.Flag) + "=" + *c.GeneralValue + "\n"
                      : "");
        StoreUserIni(c.UserValue ? "[Common]\n" + std::string(c.Flag) + "=" + *c.UserValue + "\n"
                                 : "[Common]\n");
        // A new TUserOptions for each case; the client value is added to ClientIni after
        // construction and before the flag is read.
        TUserOptions options(&session);
        if (c.ClientValue)
            options.ClientIni.Add(std::string(c.Flag) + "=" + *c.ClientValue);
        EXPECT_EQ(options.GetUserFlag(c.Flag), c.Expected) << c.Name;
    }
}

// With a null session, reads return "", writes do nothing, flags still come from General, and
// UserProxy stays as set in memory across save and load.
TEST_F(UserSettingsTest, WithoutASessionNoUserValueIsReadOrWritten) {
    WriteConf("[General]\nSignImmediately=1\n");
    TUserOptions options(nullptr);
    options.Load();
    EXPECT_EQ(options.ReadUserValue("WorkDirImport"), "");
    options.WriteUserValue("WorkDirImport", "/x");
    EXPECT_TRUE(options.GetUserFlag("SignImmediately"));
    options.UserProxy = {"p", "1", "u", "w"};
    options.SaveUserSettings();
    options.LoadUserSettings();
    EXPECT_EQ(options.UserProxy.Server, "p");
    // No profile file exists for the user afterwards, so the save above stored nothing.
    EXPECT_FALSE(LoadProfileFile(db.get(), User, nullptr, DBUserIniName, DBUserIniType));
}

// An absent WorkDir key falls back to root's path, but only for the exact, case-sensitive key
// prefix. Other keys return their stored value, and writing one key leaves the rest of the file in
// place.
TEST_F(UserSettingsTest, WorkFoldersDefaultToTheRootFolder) {
    StoreUserIni("[Common]\nWorkDirExport=/srv/export\nOther=1\n");
    TUserOptions options(&session);
    options.Load();
    EXPECT_EQ(options.ReadUserValue("WorkDirExport"), "/srv/export");
    EXPECT_EQ(options.ReadUserValue("WorkDirImport"), root.Path());
    EXPECT_EQ(options.ReadUserValue("workdirImport"), ""); // the prefix is matched exactly
    EXPECT_EQ(options.ReadUserValue("WorkDi"), "");
    EXPECT_EQ(options.ReadUserValue("Other"), "1");
    options.WriteUserValue("WorkDirImport", "/srv/import");
    EXPECT_EQ(UserIniValue("WorkDirImport"), "/srv/import");
    EXPECT_EQ(UserIniValue("Other"), "1");
}

TEST_F(UserSettingsTest, AValueWithALineBreakIsNotStoredAndAddsNoKey) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL in the fourth value; a plain literal would end at it.
    const std::string cases[] = {
        "C:\\evil\r\nProxyServer=proxy.evil"s,
        "C:\\evil\nProxyServer=proxy.evil"s,
        "C:\\evil\rProxyServer=proxy.evil"s,
        "C:\\evil\0\nProxyServer=proxy.evil"s,
    };
    for (const std::string& value : cases) {
        StoreUserIni("[Common]\nWorkDirExport=/srv/export\n");
        TUserOptions options(&session);
        options.Load();
        options.WriteUserValue("WorkDirExport", value);
        // The whole write is refused: the old value stays, and the text after the break never
        // turns into a ProxyServer key.
        EXPECT_EQ(UserIniValue("WorkDirExport"), "/srv/export") << value;
        EXPECT_EQ(UserIniValue("ProxyServer"), "<missing>") << value;
    }
    TUserOptions options(&session);
    // A value without a line break, here ending in a backslash, is stored unchanged, even though
    // Load was not called first.
    options.WriteUserValue("WorkDirExport", "C:\\plain\\");
    EXPECT_EQ(UserIniValue("WorkDirExport"), "C:\\plain\\");
}

// The client line replaces only ProxyServer and keeps General's other fields. Any proxy key in the
// user ini, even ProxyPort alone, replaces all four fields, and ProxyEmpty=1 clears them all.
TEST_F(UserSettingsTest, AUserWithoutProxyInheritsTheServersProxy) {
    WriteConf("[General]\nProxyServer=proxy.general\nProxyPort=3128\nProxyUser=gu\n"
              "ProxyPassword=gp\n");
    struct Case {
        const char* Name;
        const char* UserIni;
        const char* ClientLine;
        const char* Expected;
    } cases[] = {
        {"nothing stored", "[Common]\n", nullptr, "proxy.general|3128|gu|gp"},
        {"client ini first", "[Common]\n", "ProxyServer=proxy.client", "proxy.client|3128|gu|gp"},
        {"saved empty on purpose", "[Common]\nProxyEmpty=1\n", nullptr, "|||"},
        {"own proxy", "[Common]\nProxyPort=8080\n", nullptr, "|8080||"},
    };
    for (const Case& c : cases) {
        StoreUserIni(c.UserIni);
        TUserOptions options(&session);
        if (c.ClientLine)
            options.ClientIni.Add(c.ClientLine);
        options.LoadUserSettings();
        const TProxySettings& p = options.UserProxy;
        // Joining the four fields with | lets one comparison report every field of a case.
        EXPECT_EQ(p.Server + "|" + p.Port + "|" + p.User + "|" + p.Password, c.Expected) << c.Name;
    }
}

TEST_F(UserSettingsTest, UserSettingsLoadWithDefaultsAndSaveEveryKey) {
    StoreUserIni("[Common]\nOther=kept\n");
    TUserOptions options(&session);
    options.SmartAlphaFax = 2;
    options.LoadUserSettings();
    EXPECT_TRUE(options.DefaultProxy);
    EXPECT_EQ(options.UserSSLVersion, "SSLv3");
    // SmartAlphaFax is set before loading and the stored ini lacks the key, so the loaded value
    // stays 2.
    EXPECT_EQ(options.SmartAlphaFax, 2); // the current value is the default
    EXPECT_EQ(options.GridWidthData, "3,3,8,1,1,1,3,1,5");
    EXPECT_EQ(options.TempWidthData, "1,1,3,1");
    EXPECT_EQ(options.GridSortData, "");
    EXPECT_EQ(options.TempSortData, "");

    options.DefaultProxy = false;
    options.UserProxy = {};
    options.UserSSLVersion = "TLSv1.2";
    options.SmartAlphaFax = 3;
    options.GridWidthData = "1,2";
    options.TempWidthData = "3,4";
    options.GridSortData = "2D";
    options.TempSortData = "1A";
    options.SaveUserSettings();
    const struct {
        const char* Key;
        const char* Value;
    } stored[] = {{"ProxyEmpty", "1"},       {"DefaultProxy", "0"},  {"ProxyServer", ""},
                  {"ProxyPort", ""},         {"ProxyUser", ""},      {"ProxyPassword", ""},
                  {"SSLVersion", "TLSv1.2"}, {"SmartAlphaFax", "3"}, {"GridWidthData", "1,2"},
                  {"TempWidthData", "3,4"},  {"GridSortData", "2D"}, {"TempSortData", "1A"},
                  {"Other", "kept"}};
    // Every key is written, including ProxyEmpty=1 for the cleared proxy. "Other" survives, so
    // saving edits the file instead of replacing it.
    for (const auto& s : stored)
        EXPECT_EQ(UserIniValue(s.Key), s.Value) << s.Key;

    TUserOptions reread(&session);
    reread.LoadUserSettings();
    EXPECT_FALSE(reread.DefaultProxy);
    EXPECT_EQ(reread.ProxyEmpty, "1");
    EXPECT_EQ(reread.SmartAlphaFax, 3);
    EXPECT_EQ(reread.GridSortData, "2D");

    // A proxy of the user's own leaves the mark of an empty one as it was.
    reread.UserProxy = {"own", "1", "", ""};
    reread.SaveUserSettings();
    EXPECT_EQ(UserIniValue("ProxyServer"), "own");
    EXPECT_EQ(UserIniValue("ProxyEmpty"), "1");
}

} // namespace
} // namespace eqir
