/*
 * Checks text conversion and path helpers. It converts legacy bytes and named charsets to and from
 * UTF-8, round-trips UTF-16, and validates UTF-8. It also covers the helpers for server names with
 * `/` and client names with backslashes. Later tests build real folders in a `TempDir` to check
 * four things: names resolved under a base cannot leave it, a name is found whatever its case, and
 * `ForcePrivateDirectories` strips permission bits outside 0750.
 */
#include "platform/encoding.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace eqir {
namespace {

TEST(Encoding, ConvertsLegacyAndDeclaredCharsets) {
    // Text that is not valid UTF-8 is read as the legacy code page; valid UTF-8 passes through
    // unchanged.
    EXPECT_EQ(LegacyToUtf8("caf\xE9"), "café");
    EXPECT_EQ(LegacyToUtf8("café"), "café"); // already UTF-8: unchanged
    EXPECT_EQ(ConvertToUtf8("\xF0\xD2\xC9\xD7\xC5\xD4", "KOI8-R"), "Привет");
    EXPECT_EQ(ConvertFromUtf8("Привет", "KOI8-R"), "\xF0\xD2\xC9\xD7\xC5\xD4");
    // An unknown charset, or a character the target cannot hold, throws rather than being
    // substituted.
    EXPECT_THROW(ConvertToUtf8("x", "NO-SUCH-CHARSET"), EEncodingError);
    EXPECT_THROW(ConvertFromUtf8("Привет", "WINDOWS-1252"), EEncodingError);
    // The last character lies outside the basic plane and takes a surrogate pair in UTF-16.
    EXPECT_EQ(Utf16ToUtf8(u"A€😀"), "A€😀");
    EXPECT_EQ(Utf8ToUtf16("A€😀"), u"A€😀");
}

TEST(Encoding, RecognisesUtf8) {
    EXPECT_TRUE(IsValidUtf8("plain ascii"));
    EXPECT_TRUE(IsValidUtf8("Grüße 😀"));
    EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));     // overlong "/"
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80")); // surrogate
    EXPECT_FALSE(IsValidUtf8("abc\xE2\x82"));  // cut short
    EXPECT_FALSE(IsValidUtf8("\xFC"));
}

TEST(Paths, ServerAndClientNames) {
    EXPECT_EQ(ExtractFileName("/a/b/c.txt"), "c.txt");
    EXPECT_EQ(ExtractFilePath("/a/b/c.txt"), "/a/b/");
    EXPECT_EQ(ExtractFileDir("/a/b/c.txt"), "/a/b");
    // The dot belongs to a folder name, so the file has no extension.
    EXPECT_EQ(ExtractFileExt("/a.d/b"), "");
    // Only the last dot starts the extension.
    EXPECT_EQ(ExtractFileExt("x.tar.gz"), ".gz");
    EXPECT_EQ(ChangeFileExt("/opt/app/bin/eqir3-server", ".conf"),
              "/opt/app/bin/eqir3-server.conf");
    EXPECT_EQ(ChangeFileExt("/x.d/file.exe", ".log"), "/x.d/file.log");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");
    // Joins with exactly one separator even when both sides carry one.
    EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
    // Client names split on both backslash and slash.
    EXPECT_EQ(ClientExtractFileName("C:\\Temp\\sub/x.pdf"), "x.pdf");
    EXPECT_EQ(ClientIncludeTrailingBackslash("C:\\Temp"), "C:\\Temp\\");
    EXPECT_EQ(ClientJoinPath("C:\\Temp\\", "a.xml"), "C:\\Temp\\a.xml");
}

TEST(Paths, OutsideNamesStayInsideTheirFolder) {
    test::TempDir dir;
    std::filesystem::create_directories(dir.File("base/sub"));
    // A link inside the base leading out of it, so a name through it must be refused though it
    // looks inside.
    std::filesystem::create_directory_symlink("/etc", dir.File("base/link"));
    const std::string base = dir.File("base");
    struct Case {
        const char* Name;
        bool Inside;
    };
    // `..` is allowed while the result stays within the base; an empty name is refused.
    const Case cases[] = {
        {"a.txt", true},        {"sub/a.txt", true},    {"sub/../a.txt", true}, {"../a.txt", false},
        {"sub/../../a", false}, {"/etc/passwd", false}, {"link/passwd", false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolveInside(base, c.Name).has_value(), c.Inside) << c.Name;
    // The explicit length keeps the embedded NUL, which must be refused.
    EXPECT_FALSE(ResolveInside(base, std::string("a\0b", 3)).has_value());
    // `base2` starts with the same text as `base` but is a sibling folder, so a plain prefix test
    // would be wrong.
    EXPECT_FALSE(IsPathInside(base, dir.File("base2/x")));

    struct SafeCase {
        const char* In;
        const char* Out;
    };
    // Only the last component is kept, control characters are dropped, and `..` or a trailing
    // separator leaves nothing.
    const SafeCase safe[] = {{"..\\..\\evil.exe", "evil.exe"},
                             {"a/b/c.txt", "c.txt"},
                             {"..", ""},
                             {"x\x01y", "xy"},
                             {"C:\\dir\\", ""}};
    for (const SafeCase& c : safe)
        EXPECT_EQ(SafeFileComponent(c.In), c.Out) << c.In;
}

TEST(Paths, FindsNamesWithoutRegardToCase) {
    test::TempDir dir;
    dir.Write("Form.TFM", "x");
    // The stored spelling is returned, whatever case was asked for.
    EXPECT_EQ(FindFileAnyCase(dir.Path(), "form.tfm"), dir.File("Form.TFM"));
    EXPECT_EQ(FindFileAnyCase(dir.Path(), "Form.TFM"), dir.File("Form.TFM"));
    EXPECT_FALSE(FindFileAnyCase(dir.Path(), "other.tfm").has_value());
    // A name with a folder part is not searched for.
    EXPECT_FALSE(FindFileAnyCase(dir.Path(), "../x").has_value());
}

TEST(Paths, PrivateFoldersLoseWhatTheModeLacks) {
    test::TempDir dir;
    namespace fs = std::filesystem;
    struct Case {
        const char* Folder;
        unsigned Before; // 0: does not exist yet
        unsigned After;
    };
    // After is Before masked by 0750: 0755 and 0777 become 0750, while 0700 stays 0700; a new
    // folder gets 0750.
    const Case cases[] = {
        {"new/sub", 0, 0750},  {"open", 0755, 0750},    {"wide", 0777, 0750},
        {"exact", 0750, 0750}, {"tighter", 0700, 0700},
    };
    for (const Case& c : cases) {
        const std::string path = dir.File(c.Folder);
        if (c.Before != 0) {
            fs::create_directory(path);
            fs::permissions(path, static_cast<fs::perms>(c.Before));
        }
        ASSERT_TRUE(ForcePrivateDirectories(path)) << c.Folder;
        // Only the permission bits are compared; the file-type bits are masked off.
        EXPECT_EQ(static_cast<unsigned>(fs::status(path).permissions()) & 0777u, c.After)
            << c.Folder;
    }
}

} // namespace
} // namespace eqir
