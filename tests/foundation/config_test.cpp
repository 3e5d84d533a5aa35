/*
 * Checks how the configuration helpers derive folders and names from the program path. The file
 * lives in config/ beside bin/. The other folders follow APPL_HOME from that file, or else the
 * root above bin, and a second file can be named by FMConfigFile. Service names fall back to
 * defaults built from the program name. Served config files are found only when they resolve
 * inside their own folder.
 */
#include "foundation/config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace eqir {
namespace {

// Lays out <root>/bin/app and points the program path there.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override { OverrideProgramPath(dir.File("root/bin/app")); }
    void TearDown() override { OverrideProgramPath(""); }
    void WriteConf(const std::string& text) { dir.Write("root/config/app.conf", text); }
    std::string Root() const { return dir.File("root"); }

    test::TempDir dir;
};

// With no file, folders are built from the root above bin, and values only the file can give come
// back empty.
TEST_F(ConfigTest, FoldersWithoutConfigurationFile) {
    EXPECT_EQ(GetConfFileName(), Root() + "/config/app.conf");
    EXPECT_EQ(GetApplHome(), Root());
    EXPECT_EQ(GetConfigDir(), Root() + "/config/");
    EXPECT_EQ(GetLogDir(), Root() + "/log/");
    EXPECT_EQ(GetDataDir(), Root() + "/data/");
    EXPECT_EQ(GetWorkTempDir(), Root() + "/data/temp");
    EXPECT_EQ(GetFMConfigFile(), "");
    EXPECT_EQ(GetGuardianExeName(), "");
    EXPECT_EQ(GetUpdateDir(), "");
}

TEST_F(ConfigTest, ApplHomeFromTheConfigurationKeepsItsDelimiter) {
    WriteConf("[Location]\nAPPL_HOME=/srv/data/\n");
    EXPECT_EQ(GetApplHome(), "/srv/data/");
    // APPL_HOME is joined as written, so its own trailing slash doubles: "/srv/data/" + "/log/"
    // gives "/srv/data//log/".
    EXPECT_EQ(GetLogDir(), "/srv/data//log/");
    EXPECT_EQ(GetWorkTempDir(), "/srv/data//data/temp");
    // The configuration file itself never moves with APPL_HOME.
    EXPECT_EQ(GetConfFileName(), Root() + "/config/app.conf");
}

TEST_F(ConfigTest, SecondFileNamedByFMConfigFile) {
    // The second file's section is written in lower case and is still found under "Location".
    const std::string fm = dir.Write("fm.ini", "[location]\nGuardianExeName=guard\nUpdateDir=/upd/\n");
    WriteConf("[Location]\nFMConfigFile=" + fm + "\n");
    EXPECT_EQ(GetFMConfigFile(), fm);
    EXPECT_EQ(GetGuardianExeName(), "guard");
    EXPECT_EQ(GetUpdateDir(), "/upd/");
}

TEST_F(ConfigTest, ServedConfigFilesNeverLeaveTheirFolderThroughALink) {
    WriteConf("[General]\nSecret=1\n");
    const std::string configDir = Root() + "/config";
    dir.Write("root/config/tfm/Form1.tfm", "form");
    dir.Write("root/config/images/Logo.png", "png");
    // Two links reach the configuration file itself, by an absolute and by a relative target, and
    // one reaches a file outside the tree. Only the alias whose target stays inside tfm/ is
    // served.
    std::filesystem::create_symlink(Root() + "/config/app.conf", configDir + "/tfm/conf.tfm");
    std::filesystem::create_symlink("../app.conf", configDir + "/images/conf.png");
    std::filesystem::create_symlink("/etc/hostname", configDir + "/images/host.png");
    std::filesystem::create_symlink("Form1.tfm", configDir + "/tfm/Alias.tfm");
    const struct {
        const char* folder;
        const char* name;
        const char* extension;
        const char* found; // relative to the configuration folder; "" none
    } cases[] = {
        {"tfm", "Form1", ".tfm", "tfm/Form1.tfm"},
        {"tfm", "form1", ".tfm", "tfm/Form1.tfm"},
        {"tfm", "Alias", ".tfm", "tfm/Alias.tfm"},
        {"tfm", "conf", ".tfm", ""},
        {"images", "conf", ".png", ""},
        {"images", "host", ".png", ""},
        {"images", "Logo", ".png", "images/Logo.png"},
    };
    for (const auto& c : cases) {
        const std::string expected = *c.found ? configDir + "/" + c.found : "";
        // Names match in any case, and the result carries the name as it is on the disk: "form1"
        // yields tfm/Form1.tfm.
        EXPECT_EQ(ConfigFileIn(configDir, c.folder, c.name, c.extension), expected)
            << c.folder << "/" << c.name;
    }
}

TEST_F(ConfigTest, ServiceNames) {
    struct Case {
        const char* Conf;
        const char* Name;
        const char* Display;
    };
    const Case cases[] = {
        {"", "DUZEVIZAD_app_Service", "E-MURAVELO app Server"},
        {"[General]\nServiceName=\nServiceDisplayName=\n", "DUZEVIZAD_app_Service",
         "E-MURAVELO app Server"},
        {"[General]\nServiceName=My %s\nServiceDisplayName=Shown\n", "My %s", "Shown"},
    };
    // Each case rewrites the same file. Empty values fall back to the defaults like a missing key,
    // and "%s" in a given name is kept as written.
    for (const Case& c : cases) {
        WriteConf(c.Conf);
        EXPECT_EQ(GetServiceName(GetConfFileName()), c.Name);
        EXPECT_EQ(GetServiceDisplayName(GetConfFileName()), c.Display);
    }
    // The default is built from the last part of a Windows-style path, without its extension.
    EXPECT_EQ(GetServiceName("C:\\prog\\Other.exe"), "DUZEVIZAD_Other_Service");
}

TEST_F(ConfigTest, IniWrappers) {
    const std::string file = dir.File("w.ini");
    EXPECT_EQ(IniReadSection(file, "S"), "");
    IniWriteString(file, "S", "a", "1");
    IniWriteString(file, "S", "b", "2");
    EXPECT_EQ(IniReadSection(file, "s"), "a=1\r\nb=2\r\n");
    EXPECT_EQ(IniReadString(file, "S", "A"), "1");
    EXPECT_EQ(IniReadString(file, "S", "c", "def"), "def");
    EXPECT_EQ(IniReadString("", "S", "a", "def"), "def");
}

} // namespace
} // namespace eqir
