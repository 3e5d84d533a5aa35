/*
 * Checks the file helpers against a real temporary folder. It covers masks matched without case,
 * path and size queries, and copies and moves that never replace an existing target. It covers
 * mask-based copy, list and delete, schema files copied in a fixed order, and a depth-first search
 * that returns names as stored. Tree deletion runs in an unprivileged child so read-only content
 * really is read-only, and it must stay inside the tree and spare a folder held by a receipt. Work
 * folder names come from a clock and stay distinct within a millisecond and across two racing
 * processes.
 */
#include "foundation/durable_step.h"
#include "foundation/files.h"

#include "platform/datetime.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace eqir {
namespace {

namespace fs = std::filesystem;

// lstat does not follow links, so a link counts as existing whatever its target is.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs `body` in a child process without root's power to ignore file permissions, so that
// read-only files and folders really are read-only. True when the body returned true.
bool RunUnprivileged(const std::string& folder, const std::function<bool()>& body) {
    // When running as root, the folder is first handed to this user, so the child can still write
    // in it after dropping to the same user and group.
    constexpr uid_t Nobody = 65534;
    if (::geteuid() == 0 && ::chown(folder.c_str(), Nobody, Nobody) != 0)
        return false;
    // The child exits with 2 if it cannot drop its rights, else with 0 or 1 from the body; the
    // parent sees only that status.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(Nobody) != 0 || ::setuid(Nobody) != 0))
            ::_exit(2);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal fails WIFEXITED and so counts as false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A tree with read-only files and folders and links to things outside it.
void MakeTree(const std::string& root, const std::string& outside) {
    // Folders are made read-only last, after their files and links are in place, since with mode
    // 0555 nothing more could be added to them.
    fs::create_directories(root + "/sub/deeper");
    for (const char* f : {"/a.txt", "/sub/b.txt", "/sub/deeper/c.txt"}) {
        std::string path = root + f;
        FILE* out = std::fopen(path.c_str(), "w");
        std::fputs("x", out);
        std::fclose(out);
        ::chmod(path.c_str(), 0444);
    }
    fs::create_directories(outside + "/keep");
    FILE* out = std::fopen((outside + "/keep/precious.txt").c_str(), "w");
    std::fclose(out);
    // One link points at a folder outside the tree and one at a file there; deletion must remove
    // the links and leave their targets.
    fs::create_symlink(outside + "/keep", root + "/sub/link-to-folder");
    fs::create_symlink(outside + "/keep/precious.txt", root + "/link-to-file");
    ::chmod((root + "/sub/deeper").c_str(), 0555);
    ::chmod((root + "/sub").c_str(), 0555);
}

TEST(FilesTest, MasksIgnoreCase) {
    struct Case {
        const char* name;
        const char* mask;
        bool matches;
    };
    // "[a]*" matches "[a].txt", so brackets are plain characters. "*.xsl" does not match "a.xslt",
    // so a mask must cover the whole name.
    const Case cases[] = {
        {"A.DTD", "*.dtd", true}, {"a.dtd.bak", "*.dtd", false}, {"noext", "*.*", true},
        {"abc", "a?c", true},     {"ac", "a?c", false},          {"x.zip", "*", true},
        {"[a].txt", "[a]*", true}, {"a.xslt", "*.xsl", false},   {"", "*", true},
        {"aXbXc", "a*b*c", true}, {"aXbX", "a*b*c", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << c.name << " " << c.mask;
}

TEST(FilesTest, PathsAndSizes) {
    test::TempDir dir;
    EXPECT_EQ(AddPathDelimiter("/a"), "/a/");
    EXPECT_EQ(AddPathDelimiter("/a/"), "/a/");
    // The empty path stays empty rather than becoming "/".
    EXPECT_EQ(AddPathDelimiter(""), "");
    EXPECT_EQ(ExcludeTrailingSlash("/a/"), "/a");
    EXPECT_EQ(ExcludeTrailingSlash("/a"), "/a");
    dir.Write("five", "12345");
    EXPECT_EQ(FileSize64(dir.File("five")), 5);
    EXPECT_EQ(FileSize64(dir.File("missing")), -1);
    // A folder has no file size and gives -1, like a missing file.
    EXPECT_EQ(FileSize64(dir.Path()), -1);
    EXPECT_TRUE(IsDirectory(dir.Path()));
    EXPECT_FALSE(IsDirectory(dir.File("five")));
}

TEST(FilesTest, IsZipFile) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        bool zip;
    };
    const Case cases[] = {{"empty", "", false},
                          {"one byte", "P", false},
                          {"pk", std::string("PK\x03\x04", 4), true},
                          {"other", "%PDF", false}};
    for (const auto& c : cases)
        EXPECT_EQ(IsZipFile(dir.Write(c.name, c.content)), c.zip) << c.name;
    EXPECT_FALSE(IsZipFile(dir.File("missing")));
    // A blank name, a folder and a missing file all read as not zip, not as errors.
    EXPECT_FALSE(IsZipFile("  "));
    EXPECT_FALSE(IsZipFile(dir.Path()));
}

TEST(FilesTest, CopyAndMove) {
    test::TempDir dir;
    dir.Write("src.txt", "new");
    dir.Write("dst.txt", "old and longer");
    EXPECT_TRUE(CopyFileOver(dir.File("src.txt"), dir.File("dst.txt")));
    EXPECT_EQ(dir.Read("dst.txt"), "new");
    EXPECT_FALSE(CopyFileOver(dir.File("missing"), dir.File("x")));

    fs::create_directory(dir.File("into"));
    // A target ending in a delimiter, or naming an existing folder, moves the file into that
    // folder under its own name.
    EXPECT_TRUE(MoveFileTo(dir.File("src.txt"), dir.File("into") + "/"));
    EXPECT_EQ(dir.Read("into/src.txt"), "new");
    dir.Write("second.txt", "2");
    EXPECT_TRUE(MoveFileTo(dir.File("second.txt"), dir.File("into")));
    EXPECT_EQ(dir.Read("into/second.txt"), "2"); // a folder target keeps the name
    EXPECT_TRUE(MoveFileTo(dir.File("into/src.txt"), dir.File("renamed.txt")));
    EXPECT_EQ(dir.Read("renamed.txt"), "new");
    // An existing target is never replaced, and the failure is reported.
    EXPECT_FALSE(MoveFileTo(dir.File("renamed.txt"), dir.File("dst.txt")));
    EXPECT_EQ(dir.Read("renamed.txt"), "new");
    EXPECT_EQ(dir.Read("dst.txt"), "new");
}

TEST(FilesTest, MaskOperations) {
    test::TempDir dir;
    for (const char* f : {"src/A.DTD", "src/b.dtd", "src/c.xsl", "src/d.ent", "src/e.mod",
                          "src/f.txt", "src/g.xslt"})
        dir.Write(f, f);
    fs::create_directory(dir.File("src/folder.dtd"));

    // Same folder with and without trailing delimiter: nothing is copied.
    TStringList copied;
    // The folders differ only by a trailing delimiter and count as one, so nothing is copied, yet
    // the call still succeeds.
    EXPECT_TRUE(CopyFilesByMask("*.dtd", dir.File("src"), dir.File("src") + "/", &copied));
    EXPECT_EQ(copied.Count(), 0);

    fs::create_directory(dir.File("dst"));
    // Case is ignored, so A.DTD is copied with b.dtd, but the folder named folder.dtd is not.
    EXPECT_TRUE(CopyFilesByMask("*.dtd", dir.File("src") + "/", dir.File("dst"), &copied));
    EXPECT_EQ(copied.ToVector(),
              (std::vector<std::string>{dir.File("dst/A.DTD"), dir.File("dst/b.dtd")}));
    EXPECT_EQ(dir.Read("dst/b.dtd"), "src/b.dtd");

    TStringList listed;
    ListFilesByMask("*.DTD", dir.File("dst") + "/", listed);
    ListFilesByMask("*.dtd", dir.File("dst"), listed);
    // Two listings into the same list, with masks in different case, must not leave a name twice.
    EXPECT_EQ(listed.Count(), 2);

    // A mask that matches nothing counts as failure.
    EXPECT_FALSE(DeleteFilesByMask(dir.File("dst/*.none")));
    EXPECT_TRUE(DeleteFilesByMask(dir.File("dst/*.dtd")));
    EXPECT_FALSE(Exists(dir.File("dst/A.DTD")));
    EXPECT_TRUE(Exists(dir.File("src/folder.dtd"))); // folders are never deleted by mask

    DeleteFilesInFolder(dir.File("src") + "/", "*.txt");
    EXPECT_FALSE(Exists(dir.File("src/f.txt")));
    EXPECT_TRUE(Exists(dir.File("src/c.xsl")));
}

TEST(FilesTest, SchemaFilesAreCopiedInMaskOrderAndDeletedFromTheList) {
    test::TempDir dir;
    for (const char* f : {"one/z.dtd", "one/a.xsl", "one/m.mod", "one/e.ent", "one/x.xml",
                          "two/b.dtd", "two/g.xslt"})
        dir.Write(f, f);
    fs::create_directory(dir.File("doc"));
    TStringList folders;
    folders.Add(dir.File("one"));
    folders.Add(dir.File("two") + "/");
    // Files are copied folder by folder and mask by mask, in the order .dtd, .ent, .mod, .xsl, so
    // z.dtd comes before e.ent. The .xml and .xslt files are not copied.
    TStringList copies = CopySchemaFilesFrom(folders, dir.File("doc") + "/");
    EXPECT_EQ(copies.ToVector(),
              (std::vector<std::string>{dir.File("doc/z.dtd"), dir.File("doc/e.ent"),
                                        dir.File("doc/m.mod"), dir.File("doc/a.xsl"),
                                        dir.File("doc/b.dtd")}));
    EXPECT_EQ(dir.Read("doc/b.dtd"), "two/b.dtd");
    // The folders can also be given as one CRLF-separated text, and the target without a trailing
    // delimiter; the list of copies is the same.
    EXPECT_EQ(CopySchemaFilesFrom(dir.File("one") + "\r\n" + dir.File("two"), dir.File("doc"))
                  .ToVector(),
              copies.ToVector());
    EXPECT_FALSE(Exists(dir.File("doc/g.xslt")));
    dir.Write("doc/mine.xml", "keep");
    // Only the listed copies are deleted, so mine.xml, never copied, is the one entry left.
    DeleteListedFiles(copies);
    EXPECT_EQ(fs::directory_entry(dir.File("doc/mine.xml")).exists(), true);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("doc")), fs::directory_iterator()), 1);
}

TEST(FilesTest, FindFileInTreeDepthFirstWithRealNames) {
    test::TempDir dir;
    dir.Write("root/Alpha/x.txt", "");
    dir.Write("root/Beta/Inner/Wanted.XML", "found");
    dir.Write("root/.hidden/wanted.xml", "");
    // Depth-first search finds the nested file and returns its name as stored; the match under
    // .hidden is not the one returned.
    EXPECT_EQ(FindFileInTree(dir.File("root"), "wanted.xml"),
              dir.File("root/Beta/Inner/Wanted.XML"));
    dir.Write("root/wanted.xml", "top");
    // Once a match exists at the top, it wins over the deeper ones.
    EXPECT_EQ(FindFileInTree(dir.File("root"), "wanted.xml"), dir.File("root/wanted.xml"));
    EXPECT_EQ(FindFileInTree(dir.File("root"), "none.xml"), "");
    EXPECT_EQ(FindFileInTree(dir.File("missing"), "none.xml"), "");
}

TEST(FilesTest, DeleteFolderTreeRemovesReadOnlyContentButNothingOutside) {
    test::TempDir dir;
    const std::string root = dir.File("tree"), outside = dir.File("outside");
    // The tree is built inside the child, so its files belong to the unprivileged user who then
    // deletes them.
    EXPECT_TRUE(RunUnprivileged(dir.Path(), [&] {
        MakeTree(root, outside);
        return DeleteFolderTree(root, true) && !Exists(root);
    }));
    // With folders removed, the root goes as well, while the file behind the outside link
    // survives.
    EXPECT_FALSE(Exists(root));
    EXPECT_TRUE(Exists(outside + "/keep/precious.txt"));
}

TEST(FilesTest, DeleteFolderTreeKeepsFoldersWhenAsked) {
    test::TempDir dir;
    const std::string root = dir.File("tree"), outside = dir.File("outside");
    EXPECT_TRUE(RunUnprivileged(dir.Path(), [&] {
        MakeTree(root, outside);
        // Without folder removal, files and links go and every folder, read-only ones included,
        // stays.
        return DeleteFolderTree(root, false);
    }));
    EXPECT_TRUE(Exists(root + "/sub/deeper"));
    EXPECT_FALSE(Exists(root + "/a.txt"));
    EXPECT_FALSE(Exists(root + "/sub/deeper/c.txt"));
    EXPECT_FALSE(Exists(root + "/sub/link-to-folder"));
    EXPECT_TRUE(Exists(outside + "/keep/precious.txt"));
}

// A folder held by an office's receipt (its only copy on the disk) is kept whole by every tree
// deletion, with or without the folders, and so are the folders above it; the rest goes.
TEST(FilesTest, DeleteFolderTreeKeepsAFolderHeldByAReceipt) {
    struct TCase {
        const char* Name;
        /// Where the hold lies below the tree.
        const char* Held;
        bool RemoveFolders;
        bool Result;
    };
    const TCase cases[] = {
        {"a held sub-folder, folders kept", "session/db", false, true},
        {"a held sub-folder, folders removed", "session/db", true, false},
        {"the tree itself held", "", true, false},
        {"the tree itself held, folders kept", "", false, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TempDir dir;
        // An empty Held puts the hold on the tree folder itself.
        const std::string held = std::string(c.Held).empty() ? dir.File("tree")
                                                             : dir.File("tree/" + std::string(c.Held));
        dir.Write("tree/other/a.txt", "goes");
        dir.Write("tree/session/b.txt", "goes");
        // TempDir.Write takes a path relative to its folder, so the held folder's path is made
        // relative first.
        ASSERT_TRUE(test::ReadFileBytes(dir.Write(
                        fs::path(held).lexically_relative(dir.Path()).string() + "/pkg.rpt",
                        "the receipt")) == "the receipt");
        std::string error;
        ASSERT_TRUE(HoldFolderDurably("test.hold", held, error)) << error;
        // When folders are to be removed, the result is false, because the held folder and those
        // above it must stay. When folders are kept, nothing that should go is left, so the result
        // is true.
        EXPECT_EQ(DeleteFolderTree(dir.File("tree"), c.RemoveFolders), c.Result);
        EXPECT_EQ(test::ReadFileBytes(held + "/pkg.rpt"), "the receipt");
        EXPECT_TRUE(FolderHeld(held));
        if (!std::string(c.Held).empty()) {
            EXPECT_FALSE(Exists(dir.File("tree/other/a.txt")));
            EXPECT_FALSE(Exists(dir.File("tree/session/b.txt")));
            EXPECT_EQ(Exists(dir.File("tree/other")), !c.RemoveFolders);
        } else {
            EXPECT_TRUE(Exists(dir.File("tree/other/a.txt"))) << "nothing of a held tree goes";
        }
    }
}

TEST(FilesTest, DeleteFolderTreeRefusesLinksAndFiles) {
    test::TempDir dir;
    dir.Write("real/file.txt", "x");
    fs::create_directory_symlink(dir.File("real"), dir.File("link"));
    // A link to a folder is refused even though its target is a real folder, and the target's
    // files stay.
    EXPECT_FALSE(DeleteFolderTree(dir.File("link"), true));
    EXPECT_TRUE(Exists(dir.File("real/file.txt")));
    EXPECT_FALSE(DeleteFolderTree(dir.File("real/file.txt"), true));
    EXPECT_FALSE(DeleteFolderTree(dir.File("missing"), true));
}

// Builds the expected name for a millisecond count: "000" then the count in upper-case hex, with
// IntToHex's width of 1 adding no leading zeros.
std::string NameAt(double msSince2005) {
    return "000" + IntToHex(static_cast<std::uint64_t>(msSince2005), 1);
}

TEST(FilesTest, UniqueWorkFolderNamesAndSuffix) {
    test::TempDir dir;
    // The count is taken before the folder is made, so the name must fall within the 5000 ms that
    // follow.
    const double before = std::floor((Now() - EncodeDate(2005, 1, 1)) * MSecsPerDay);
    std::string first = CreateUniqueWorkFolder(dir.File("base/work"));
    std::string second = CreateUniqueWorkFolder(dir.File("base/work"));
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    struct stat st;
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The name is "000" and the upper-case hex milliseconds since 2005-01-01.
    std::string name = first.substr(first.rfind('/') + 1);
    bool near = false;
    for (double ms = before; ms < before + 5000 && !near; ++ms)
        near = name == NameAt(ms);
    EXPECT_TRUE(near) << name;

    // Every name of the next seconds is taken: the folder gets the suffix "001".
    const double now = std::floor((Now() - EncodeDate(2005, 1, 1)) * MSecsPerDay);
    for (double ms = now; ms < now + 3000; ++ms)
        fs::create_directory(dir.File("base/work/") + NameAt(ms));
    std::string suffixed = CreateUniqueWorkFolder(dir.File("base/work"));
    ASSERT_GE(suffixed.size(), 3u);
    EXPECT_EQ(suffixed.substr(suffixed.size() - 3), "001");
    EXPECT_TRUE(Exists(suffixed.substr(0, suffixed.size() - 3)));
}

TEST(FilesTest, WorkFolderNamesComeFromTheClockGiven) {
    // The simulated clock starts at 2024-03-01 12:00:00 UTC, read here in UTC.
    const char* zone = std::getenv("TZ");
    const std::string savedZone = zone ? zone : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    test::TempDir dir;
    test::TSimulatedClock clock;
    // Folders made in the same millisecond get 001, then 002, and one millisecond later the plain
    // name is free again. A minute adds 60000 = 0xEA60 to the count: 0x8CCE507201 + 0xEA60 =
    // 0x8CCE515C61.
    const struct {
        std::chrono::milliseconds advance; // before this folder is made
        const char* name;
    } cases[] = {
        {std::chrono::milliseconds(0), "0008CCE507200"},
        {std::chrono::milliseconds(0), "0008CCE507200001"}, // the same millisecond
        {std::chrono::milliseconds(0), "0008CCE507200002"},
        {std::chrono::milliseconds(1), "0008CCE507201"},
        {std::chrono::minutes(1), "0008CCE515C61"},
    };
    for (const auto& c : cases) {
        clock.Advance(c.advance);
        const std::string made = CreateUniqueWorkFolder(dir.Path(), clock);
        EXPECT_EQ(made, dir.File(c.name)) << c.name;
        EXPECT_TRUE(Exists(made)) << c.name;
    }
    if (zone)
        ::setenv("TZ", savedZone.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(FilesTest, ManyWorkFoldersInOneMillisecondAreAllDistinct) {
    test::TempDir dir;
    std::set<std::string> made;
    // Most of the 500 calls fall in the same millisecond, so the suffixes must keep climbing
    // without handing out a name twice.
    for (int i = 0; i < 500; ++i) {
        const std::string folder = CreateUniqueWorkFolder(dir.Path());
        ASSERT_FALSE(folder.empty());
        EXPECT_TRUE(made.insert(folder).second) << folder;
        EXPECT_TRUE(Exists(folder));
    }
}

TEST(FilesTest, UniqueWorkFoldersUnderTwoRacingProcesses) {
    test::TempDir dir;
    constexpr int PerProcess = 40;
    // The pipe is a start gate: the children block reading it until every write end is closed.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t children[2];
    for (int p = 0; p < 2; ++p) {
        children[p] = ::fork();
        if (children[p] == 0) {
            char go;
            ::close(gate[1]);
            // read returns 0 only when the child's own write end and the parent's are both closed;
            // a byte or an error exits with 3.
            if (::read(gate[0], &go, 1) != 0)
                ::_exit(3);
            std::string out;
            for (int i = 0; i < PerProcess; ++i) {
                std::string made = CreateUniqueWorkFolder(dir.Path());
                if (made.empty())
                    ::_exit(1);
                out += made + "\n";
            }
            // The names are written to a file because the parent cannot see the child's memory.
            FILE* f = std::fopen(dir.File("made" + std::to_string(p)).c_str(), "w");
            std::fputs(out.c_str(), f);
            std::fclose(f);
            ::_exit(0);
        }
    }
    ::close(gate[0]);
    ::close(gate[1]); // both children start at once
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> all;
    TStringList lines;
    for (int p = 0; p < 2; ++p) {
        // SetText replaces the list's content, so each process's lines are counted alone.
        lines.SetText(dir.Read("made" + std::to_string(p)));
        for (const auto& line : lines)
            all.insert(line.String);
        EXPECT_EQ(lines.Count(), PerProcess);
    }
    EXPECT_EQ(all.size(), 2u * PerProcess); // no folder was handed to both
}

} // namespace
} // namespace eqir
