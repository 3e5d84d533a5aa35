/*
 * Checks the reader of version resources in PE files. It opens fixture files and the running test
 * program, then compares the string table, the translation and the fixed block with known values.
 * It also feeds the reader files that have no version block, plus truncated and byte-flipped
 * copies of a fixture, and expects empty answers rather than a crash. GetAboutVersionTexts is
 * checked on two fixtures and against the build's own constants. The user-name helpers are
 * compared with the GECOS field of the passwd entry that getent prints.
 */
#include "foundation/version_info.h"

#include "foundation/config.h"
#include "foundation/program_version.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace eqir {
namespace {

// EQIR_FIXTURES_DIR is a string macro set by the build; every fixture here lives in its foundation
// subfolder.
std::string Fixture(const std::string& name) {
    return std::string(EQIR_FIXTURES_DIR) + "/foundation/" + name;
}

// Binary mode keeps the exact bytes, so the damage loops below start from the fixture as it is on
// disk; an unreadable file gives an empty string, which the size assertion catches.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VersionInfoTest, ReadsStringsTranslationAndFixedBlockOfAPeFile) {
    TVersionInfo info(Fixture("version_full.dll"));
    ASSERT_TRUE(info.Valid());
    EXPECT_EQ(info.GetTranslation(), "041604E4");
    EXPECT_EQ(info.GetCompanyName(), "Example Makers Ltda.");
    EXPECT_EQ(info.GetFileDescription(), "Form editor");
    EXPECT_EQ(info.GetLegalText(), "(c) 2026 Example Makers");
    EXPECT_EQ(info.GetPrivateBuild(), "Nightly");
    EXPECT_EQ(info.GetSpecialBuild(), "-hotfix");
    // The string table's FileVersion, suffix included, is returned as written; the next test shows
    // the fixed-block fallback when that string is not usable.
    EXPECT_EQ(info.GetFileVersion(), "3.1.4.15 beta");
    EXPECT_EQ(info.GetVersionString("NoSuchString"), "");
    const TFixedFileInfo* fixed = info.GetFixedFileInfo();
    ASSERT_NE(fixed, nullptr);
    // Each 32-bit word packs two 16-bit parts, the higher part first: 3.1 is 0x00030001 and 4.15
    // is 0x0004000F.
    EXPECT_EQ(fixed->FileVersionMS, (3u << 16) | 1u);
    EXPECT_EQ(fixed->FileVersionLS, (4u << 16) | 15u);
    EXPECT_EQ(fixed->ProductVersionLS, (3u << 16) | 4u);
    EXPECT_EQ(fixed->FileFlags, VS_FF_DEBUG);
}

TEST(VersionInfoTest, FileVersionFallsBackToTheFixedBlock) {
    TVersionInfo info(Fixture("version_fixed_only.dll"));
    ASSERT_TRUE(info.Valid());
    EXPECT_EQ(info.GetTranslation(), "040904B0");
    EXPECT_EQ(info.GetCompanyName(), "Other Co");
    // Here the text is built from the fixed block's four 16-bit parts joined by dots, with no
    // suffix.
    EXPECT_EQ(info.GetFileVersion(), "2.0.1.33");
}

TEST(VersionInfoTest, AboutTextsOfDebugAndReleaseBuilds) {
    // A debug build with a private build: that text, ".", the product version's low 32 bits
    // in decimal, then the special build.
    TAboutVersionTexts debug = GetAboutVersionTexts(TVersionInfo(Fixture("version_full.dll")));
    EXPECT_EQ(debug.FileVersion, "3.1.4.15 beta");
    // Traced: ProductVersionLS is (3 << 16) | 4 = 196612, so the text is "Nightly" + "." +
    // "196612" + "-hotfix".
    EXPECT_EQ(debug.BuildText, "Nightly.196612-hotfix");
    EXPECT_EQ(debug.LegalText, "(c) 2026 Example Makers");
    TAboutVersionTexts release =
        GetAboutVersionTexts(TVersionInfo(Fixture("version_fixed_only.dll")));
    EXPECT_EQ(release.FileVersion, "2.0.1.33");
    // The second fixture gives an empty build text, while its file version still comes from the
    // fixed block.
    EXPECT_EQ(release.BuildText, "");
}

TEST(VersionInfoTest, FilesWithoutVersionBlockAreNotValid) {
    test::TempDir dir;
    // The cases are a PE without a version resource, a text that only starts with the MZ
    // signature, an empty file, a path that does not exist and a directory; each must be invalid,
    // with every getter answering empty.
    const std::string cases[] = {
        Fixture("version_no_version.dll"),
        dir.Write("text.exe", "MZ this is no program"),
        dir.Write("empty.exe", ""),
        dir.File("missing.exe"),
        dir.Path(),
    };
    for (const auto& file : cases) {
        TVersionInfo info(file);
        EXPECT_FALSE(info.Valid()) << file;
        EXPECT_EQ(info.GetFixedFileInfo(), nullptr) << file;
        EXPECT_EQ(info.GetTranslation(), "") << file;
        EXPECT_EQ(info.GetFileVersion(), "") << file;
        EXPECT_EQ(info.GetCompanyName(), "") << file;
        EXPECT_EQ(GetAboutVersionTexts(info).BuildText, "") << file;
    }
}

TEST(VersionInfoTest, DamagedFilesNeverCrashOrReadOutside) {
    test::TempDir dir;
    const std::string whole = ReadAll(Fixture("version_full.dll"));
    ASSERT_GT(whole.size(), 1000u);
    // Truncations and single flipped bytes all over the file (a sample: file writes are slow
    // on some machines): a valid answer or none, never a crash or a read outside the data.
    for (std::size_t len = 0; len < whole.size(); len += 37) {
        TVersionInfo info(dir.Write("cut.dll", whole.substr(0, len)));
        if (info.Valid())
            info.GetFileVersion();
    }
    for (std::size_t at = 0; at < whole.size(); at += 11) {
        std::string bad = whole;
        // XOR with 0xFF inverts all eight bits of the byte at every 11th offset.
        bad[at] = static_cast<char>(bad[at] ^ 0xFF);
        TVersionInfo info(dir.Write("flip.dll", bad));
        if (info.Valid())
            info.GetFileVersion();
    }
}

TEST(VersionInfoTest, OwnProgramAnswersFromTheBuild) {
    char version[64];
    std::snprintf(version, sizeof version, "%u.%u.%u.%u", build::VersionMajor,
                  build::VersionMinor, build::VersionPatch, build::VersionTweak);
    TVersionInfo own(GetProgramPath());
    ASSERT_TRUE(own.Valid());
    EXPECT_EQ(own.GetFileVersion(), version);
    EXPECT_EQ(own.GetCompanyName(), build::CompanyName);
    EXPECT_EQ(TVersionInfo::ForProgram().GetFileVersion(), version);

    // buildText starts as "unchanged" so that the check below can tell whether the call wrote to
    // it; with no private build configured, it must be left alone.
    std::string fileVersion, buildText = "unchanged", legal;
    GetAboutVersionTexts(fileVersion, buildText, legal);
    EXPECT_EQ(fileVersion, version);
    EXPECT_EQ(legal, build::LegalCopyright);
    if (*build::PrivateBuild == '\0') {
        EXPECT_EQ(buildText, "unchanged");
    }
}

TEST(UserNameTest, GecosAndLookups) {
    // Only the text before the first comma of a GECOS field is the full name; an empty field gives
    // an empty name.
    EXPECT_EQ(GecosFullName("Jane Doe,,,"), "Jane Doe");
    EXPECT_EQ(GecosFullName("Jane Doe,Room 1,555"), "Jane Doe");
    EXPECT_EQ(GecosFullName(""), "");
    // A blank or unknown account name, or a server other than the local one, all give an empty
    // name.
    EXPECT_EQ(GetUserFullName("", "   "), "");
    EXPECT_EQ(GetUserFullName("", "no-such-user-here"), "");
    EXPECT_EQ(GetUserFullName("some-other-server", "root"), "");
    EXPECT_TRUE(LoadNetApi());
}

TEST(UserNameTest, CurrentAccountAgreesWithThePasswdDatabase) {
    // getent is an independent reader of the same database.
    std::string cmd = "getent passwd " + std::to_string(::geteuid());
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[1024] = {};
    std::string entry = std::fgets(line, sizeof line, pipe) ? line : "";
    ::pclose(pipe);
    // name:password:uid:gid:gecos:home:shell
    std::size_t at = 0;
    // Skips the name, password, uid and gid fields, so that at points at the start of the GECOS
    // field.
    for (int field = 0; field < 4; ++field)
        at = entry.find(':', at) + 1;
    std::string gecos = entry.substr(at, entry.find(':', at) - at);
    // Cutting at the first comma mirrors GecosFullName, so both readers must agree on the current
    // effective user.
    EXPECT_EQ(GetWindowsUserFullName(), gecos.substr(0, gecos.find(',')));
}

} // namespace
} // namespace eqir
