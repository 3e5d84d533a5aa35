/*
 * Tests the zip helpers, which build archives from a folder or a list of files, list names and
 * comments, read the declared content size, and extract with UnzipFiles or the bounded
 * ExtractZipBounded and ExtractZipSelected. Archives are made on the spot with minizip through
 * MakeZip, by the zip tool, or taken from a fixture, and some are damaged by patching their bytes.
 * Results are checked in the file system and by running unzip and zipinfo. A refused archive must
 * leave the target as it was, with entries written before the failure removed again, and the
 * bounded extractions must refuse before writing anything.
 */
#include "foundation/mini_zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/read_calls.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace eqir {
namespace {

using test::RunProgram;

namespace fs = std::filesystem;

// EQIR_FIXTURES_DIR has to expand to a string literal, since the path is joined to it by literal
// concatenation.
const std::string MadeByZip = EQIR_FIXTURES_DIR "/zip/made_by_zip.zip";


using Entries = std::vector<std::pair<std::string, std::string>>;

/// An archive written directly with minizip, entry names taken as given.
void MakeZip(const std::string& path, const Entries& entries, int method = Z_DEFLATED) {
    // Entries are written in the given order with blank file info. Method 0 stores the bytes, so
    // they appear as they are in the file, which the damage tests rely on; any other method is
    // used at level 6.
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, content] : entries) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip64(z, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                        method, method == 0 ? 0 : 6, 0),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(z, content.data(), static_cast<unsigned>(content.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
    }
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

// The names come in the order ListZip gives them; a file that is no archive gives none.
std::vector<std::string> Names(const std::string& zipFile) {
    TStringList list;
    ListZip(zipFile, list);
    std::vector<std::string> names;
    for (int i = 0; i < list.Count(); ++i) names.push_back(list[i]);
    return names;
}

std::vector<std::string> FolderContents(const std::string& folder) {
    std::vector<std::string> names;
    // Paths relative to the folder, sorted, so files in subfolders show with their folder and the
    // result does not depend on directory order.
    for (const auto& e : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A tm_isdst of -1 lets mktime decide whether daylight time applies, so the value compares
    // with the local times the extraction sets.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void SetMTime(const std::string& path, std::time_t t) {
    // Access and modification times are set alike.
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::time_t MTime(const std::string& path) {
    struct stat st {};
    // A file that cannot be stat'ed gives 0 rather than failing the test.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

TEST(MiniZip, RoundTripIsAcceptedByUnzipAndKeepsDosTimes) {
    test::TempDir dir;
    std::string binary;
    // 100000 bytes of a fixed pattern, large enough for deflate to work on and for any wrong byte
    // to show.
    for (int i = 0; i < 100000; ++i) binary += static_cast<char>((i * 7919) % 251);
    dir.Write("src/form.210", binary);
    dir.Write("src/internal.xml", "<notes>\r\n  <note>first</note>\r\n</notes>\r\n");
    dir.Write("src/empty.dat", "");
    dir.Write("src/gr\xC3\xBC\xC3\x9F" "e.txt", "umlaut name");
    // An odd second on purpose: a DOS time keeps only even seconds, so the entry carries one
    // second less.
    SetMTime(dir.File("src/internal.xml"), LocalTime(2024, 3, 5, 14, 7, 9));

    const std::string zipFile = dir.File("out.zip");
    ASSERT_TRUE(ZipFolder(zipFile, dir.File("src"), "*.*"));
    EXPECT_EQ(Names(zipFile), (std::vector<std::string>{"empty.dat", "form.210",
                                                        "gr\xC3\xBC\xC3\x9F" "e.txt", "internal.xml"}));
    // unzip -t checks every entry's data and checksum; 0 means an independent reader accepts the
    // archive.
    EXPECT_EQ(RunProgram({"unzip", "-tq", zipFile}), 0);
    ASSERT_EQ(RunProgram({"zipinfo", "-v", zipFile, "internal.xml"}, dir.File("info.txt")), 0);
    const std::string info = dir.Read("info.txt");
    // zipinfo -v describes the entry in detail; the lines searched show deflate at its highest
    // level and the DOS time that was stored.
    EXPECT_NE(info.find("compression method:                             deflated"), std::string::npos) << info;
    EXPECT_NE(info.find("compression sub-type (deflation):               maximum"), std::string::npos) << info;
    EXPECT_NE(info.find("file last modified on (DOS date/time):          2024 Mar 5 14:07:08"),
              std::string::npos)
        << info;

    ASSERT_TRUE(UnzipFiles(zipFile, dir.File("dst")));
    EXPECT_EQ(dir.Read("dst/form.210"), binary);
    EXPECT_EQ(dir.Read("dst/internal.xml"), dir.Read("src/internal.xml"));
    EXPECT_EQ(dir.Read("dst/gr\xC3\xBC\xC3\x9F" "e.txt"), "umlaut name");
    EXPECT_TRUE(fs::is_regular_file(dir.File("dst/empty.dat")));
    // Extraction sets the stored DOS time again, the even second below the one set on the source.
    EXPECT_EQ(MTime(dir.File("dst/internal.xml")), LocalTime(2024, 3, 5, 14, 7, 8));

    // What unzip extracts is what went in.
    ASSERT_EQ(RunProgram({"unzip", "-q", zipFile, "-d", dir.File("by_unzip")}), 0);
    EXPECT_EQ(dir.Read("by_unzip/form.210"), binary);
    EXPECT_EQ(dir.Read("by_unzip/gr\xC3\xBC\xC3\x9F" "e.txt"), "umlaut name");
}

TEST(MiniZip, ReadsArchivesMadeByZip) {
    test::TempDir dir;
    EXPECT_EQ(GetZipComment(MadeByZip), "Export package 2024-03-05");
    // The folder entry docs/ is listed like any other name, in archive order.
    EXPECT_EQ(Names(MadeByZip), (std::vector<std::string>{"docs/", "docs/Readme.TXT", "data.txt"}));

    ASSERT_TRUE(UnzipFiles(MadeByZip, dir.File("all/")));
    // Entries come out without their folders: docs/Readme.TXT lands at the top as Readme.TXT, and
    // the folder entry creates nothing.
    EXPECT_EQ(FolderContents(dir.File("all")), (std::vector<std::string>{"Readme.TXT", "data.txt"}));
    EXPECT_EQ(dir.Read("all/Readme.TXT"), "Read me\n");
    EXPECT_EQ(dir.Read("all/data.txt").substr(0, 30), "line 0 of the exported data\nli");
    // zip rounded the odd second of 14:07:09 up.
    EXPECT_EQ(MTime(dir.File("all/Readme.TXT")), LocalTime(2024, 3, 5, 14, 7, 10));

    // One entry, found without regard to case; the destination is a folder either way.
    ASSERT_TRUE(UnzipFiles(MadeByZip, dir.File("one"), "DOCS/readme.txt"));
    EXPECT_EQ(FolderContents(dir.File("one")), std::vector<std::string>{"Readme.TXT"});
    // Asking for a name the archive lacks is a failure.
    EXPECT_FALSE(UnzipFiles(MadeByZip, dir.File("none"), "missing.txt"));

    // A file that is not an archive lists nothing, has an empty comment and cannot be extracted; a
    // missing file also has an empty comment.
    const std::string plain = dir.Write("plain.zip", "this is not an archive");
    EXPECT_TRUE(Names(plain).empty());
    EXPECT_EQ(GetZipComment(plain), "");
    EXPECT_EQ(GetZipComment(dir.File("missing.zip")), "");
    EXPECT_FALSE(UnzipFiles(plain, dir.File("x")));
}

TEST(MiniZip, HostileEntryNamesNeverLeaveTheTarget) {
    struct Case {
        const char* Name;
        bool Extracts;
        const char* ExtractedAs;
    };
    const std::string longFolder(300, 'd');
    // Refused are parent steps anywhere in the path, absolute paths with either slash, drive
    // letters with or without a separator, and a name ending in a parent step. Accepted names are
    // cut to the part after the last slash, backslash or colon, so ab:y.txt becomes y.txt.
    const Case cases[] = {
        {"../escape.txt", false, ""},
        {"sub/../../escape.txt", false, ""},
        {"/tmp/escape.txt", false, ""},
        {"\\escape.txt", false, ""},
        {"C:\\escape.txt", false, ""},
        {"c:escape.txt", false, ""},
        {"..\\..\\escape.txt", false, ""},
        {"sub/..", false, ""},
        {"a\\b.txt", true, "b.txt"},
        {"deep/er/c.txt", true, "c.txt"},
        {"ab:y.txt", true, "y.txt"},
        {"./d.txt", true, "d.txt"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const std::string zipFile = dir.File("hostile.zip");
        // first.txt comes before the hostile entry, so every name must be checked before anything
        // is written.
        MakeZip(zipFile, {{"first.txt", "1"}, {c.Name, "payload"}});
        EXPECT_EQ(UnzipFiles(zipFile, dir.File("target")), c.Extracts) << c.Name;
        // A hostile name refuses the whole archive: not even the first entry is unpacked.
        std::vector<std::string> expected{"hostile.zip"};
        if (c.Extracts)
            expected.insert(expected.end(), {"target", "target/first.txt",
                                             std::string("target/") + c.ExtractedAs});
        std::sort(expected.begin(), expected.end());
        // The temporary folder holds only the archive unless extraction succeeded; a refused
        // archive must not even create target.
        EXPECT_EQ(FolderContents(dir.Path()), expected) << c.Name;
    }

    test::TempDir dir;
    const std::string zipFile = dir.File("long.zip");
    // A name of 309 bytes, folder included, is read in full and cut to long.txt.
    MakeZip(zipFile, {{longFolder + "/long.txt", "full name read"}});
    ASSERT_TRUE(UnzipFiles(zipFile, dir.File("target")));
    EXPECT_EQ(dir.Read("target/long.txt"), "full name read");
}

TEST(MiniZip, ExtractionReplacesFilesButNeverFollowsLinks) {
    test::TempDir dir;
    const std::string zipFile = dir.File("a.zip");
    // Both names already exist in the target: same.txt as a file to replace, link.txt as a
    // symbolic link to a file outside the target.
    MakeZip(zipFile, {{"same.txt", "new"}, {"link.txt", "data"}});
    dir.Write("target/same.txt", "old content");
    const std::string outside = dir.Write("outside.txt", "keep");
    fs::create_symlink(outside, dir.File("target/link.txt"));
    ASSERT_TRUE(UnzipFiles(zipFile, dir.File("target")));
    EXPECT_EQ(dir.Read("target/same.txt"), "new");
    EXPECT_EQ(dir.Read("outside.txt"), "keep");
    // The link is replaced by a regular file holding the entry's data rather than written through
    // to outside.txt.
    EXPECT_FALSE(fs::is_symlink(dir.File("target/link.txt")));
    EXPECT_EQ(dir.Read("target/link.txt"), "data");
}

TEST(MiniZip, DamagedArchivesAreFailures) {
    test::TempDir dir;
    // A stored entry whose bytes no longer match their checksum.
    const std::string badCrc = dir.File("crc.zip");
    // Stored, not deflated, so the entry's text lies in the file as is and one changed byte breaks
    // only its checksum.
    MakeZip(badCrc, {{"good.txt", "fine"}, {"bad.txt", "hello world"}}, 0);
    std::string bytes = dir.Read("crc.zip");
    const auto at = bytes.find("hello world");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'H';
    dir.Write("crc.zip", bytes);
    // t1 already holds bad.txt; after the failure it keeps that old content.
    dir.Write("t1/bad.txt", "previous");
    EXPECT_FALSE(UnzipFiles(badCrc, dir.File("t1")));
    EXPECT_EQ(dir.Read("t1/bad.txt"), "previous");
    // The good entry before the damaged one is not left behind either.
    EXPECT_EQ(FolderContents(dir.File("t1")), (std::vector<std::string>{"bad.txt"}));
    // Extracting only the damaged entry creates nothing.
    EXPECT_FALSE(UnzipFiles(badCrc, dir.File("t2"), "bad.txt"));
    EXPECT_FALSE(fs::exists(dir.File("t2/bad.txt")));
    // Into an empty folder: the good entry written before the damaged one goes again.
    fs::create_directory(dir.File("t4"));
    EXPECT_FALSE(UnzipFiles(badCrc, dir.File("t4")));
    EXPECT_EQ(FolderContents(dir.File("t4")), std::vector<std::string>{});
    // Into a folder holding none of the archive's names (written in place as well): the same,
    // and what the folder held stays as it was.
    dir.Write("t5/other.txt", "other");
    EXPECT_FALSE(UnzipFiles(badCrc, dir.File("t5")));
    EXPECT_EQ(FolderContents(dir.File("t5")), std::vector<std::string>{"other.txt"});
    EXPECT_EQ(dir.Read("t5/other.txt"), "other");
    // A folder holding a name the archive unpacks before its damaged entry keeps that file.
    dir.Write("t6/good.txt", "old");
    EXPECT_FALSE(UnzipFiles(badCrc, dir.File("t6")));
    EXPECT_EQ(FolderContents(dir.File("t6")), std::vector<std::string>{"good.txt"});
    EXPECT_EQ(dir.Read("t6/good.txt"), "old");

    // The central directory cut short.
    const std::string good = dir.File("good.zip");
    // Three stored names, all listed while the archive is whole.
    MakeZip(good, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
    EXPECT_EQ(Names(good).size(), 3u);
    const std::string whole = dir.Read("good.zip");
    // Dropping the last 30 bytes cuts into the end of the central directory: the archive then
    // lists no names, and extraction fails before t3 exists.
    dir.Write("cut.zip", whole.substr(0, whole.size() - 30));
    EXPECT_FALSE(UnzipFiles(dir.File("cut.zip"), dir.File("t3")));
    EXPECT_TRUE(Names(dir.File("cut.zip")).empty());
    EXPECT_FALSE(fs::exists(dir.File("t3")));

    // A target folder that cannot be made is a failure, not a skipped entry.
    dir.Write("blocker", "a file where the folder should be");
    // The target sits below a regular file, so its folder cannot be made.
    EXPECT_FALSE(UnzipFiles(good, dir.File("blocker/sub")));
}

/// Sets the unpacked size every header of the archive declares for its entries.
void DeclareUnpackedSize(std::string& bytes, std::uint32_t size) {
    // Patches every header found by its signature. Offset 22 of a local header and offset 24 of a
    // central directory header hold the four-byte little-endian unpacked size in the ZIP format.
    // Each search resumes 4 bytes on, past the signature just patched.
    const auto patch = [&](const char* signature, std::size_t offset) {
        for (auto at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4))
            for (int i = 0; i < 4; ++i) bytes[at + offset + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    };
    patch("PK\x03\x04", 22);
    patch("PK\x01\x02", 24);
}

TEST(MiniZip, ContentSizeIsWhatExtractionMayWrite) {
    test::TempDir dir;
    const std::string two = dir.File("two.zip");
    MakeZip(two, {{"a.txt", "four"}, {"b.txt", std::string(100000, 'x')}});
    const std::string whole = dir.Read("two.zip");
    dir.Write("cut.zip", whole.substr(0, whole.size() - 30));
    std::string forged = dir.Read("two.zip");
    DeclareUnpackedSize(forged, 3);
    dir.Write("forged.zip", forged);
    struct Case {
        const char* File;
        std::int64_t Size;
    } cases[] = {{"two.zip", 100004}, {"cut.zip", -1}, {"missing.zip", -1}, {"forged.zip", 6}};
    // two.zip declares 4 + 100000 = 100004 bytes, and a cut archive or a missing file gives -1.
    // forged.zip declares 3 for each of its two entries, so 6, whatever the data holds.
    for (const Case& c : cases) EXPECT_EQ(ZipContentSize(dir.File(c.File)), c.Size) << c.File;

    // An entry that holds more than it declares is never written beyond the declared size.
    EXPECT_FALSE(UnzipFiles(dir.File("forged.zip"), dir.File("out")));
    // b.txt holds 100000 bytes against a declared 3, so extraction fails, and no file left in out
    // is larger than 3 bytes.
    for (const auto& e : fs::directory_iterator(dir.File("out")))
        EXPECT_LE(fs::file_size(e.path()), 3u) << e.path();
}

TEST(MiniZip, ZipFolderSkipsItselfAndFailsOnSubFolders) {
    test::TempDir dir;
    dir.Write("f/a.txt", "a");
    dir.Write("f/B.TXT", "b");
    dir.Write("f/c.dat", "c");
    const std::string zipInside = dir.File("f/pack.ZIP");
    dir.Write("f/pack.ZIP", "stale");
    // The archive's own path lies inside the folder and matches *, yet it is not among the names.
    ASSERT_TRUE(ZipFolder(zipInside, dir.File("f"), "*"));
    EXPECT_EQ(Names(zipInside), (std::vector<std::string>{"a.txt", "B.TXT", "c.dat"}));
    // *.txt also matches B.TXT, so the pattern ignores case.
    ASSERT_TRUE(ZipFolder(dir.File("txt.zip"), dir.File("f"), "*.txt"));
    EXPECT_EQ(Names(dir.File("txt.zip")), (std::vector<std::string>{"a.txt", "B.TXT"}));

    // A pattern that matches nothing fails and leaves no archive behind.
    EXPECT_FALSE(ZipFolder(dir.File("none.zip"), dir.File("f"), "*.none"));
    EXPECT_FALSE(fs::exists(dir.File("none.zip")));

    fs::create_directory(dir.File("f/b_sub"));
    // A subfolder makes the call fail, yet an archive stays holding a.txt and B.TXT but not c.dat.
    EXPECT_FALSE(ZipFolder(dir.File("sub.zip"), dir.File("f"), "*"));
    EXPECT_EQ(Names(dir.File("sub.zip")), (std::vector<std::string>{"a.txt", "B.TXT"}));
}

TEST(MiniZip, ZipFilesAddsListedFilesUnderTheirNames) {
    test::TempDir dir;
    const std::string zipFile = dir.File("files.zip");
    TStringList empty;
    // An empty list fails without creating the archive.
    EXPECT_FALSE(ZipFiles(zipFile, empty));
    EXPECT_FALSE(fs::exists(zipFile));

    TStringList files;
    files.Add(dir.Write("one/x.txt", "x"));
    files.Add(dir.Write("two/files.zip", "same name as the archive"));
    files.Add(dir.Write("two/y.txt", "y"));
    // two/files.zip shares the archive's name and is left out; the other files go in under their
    // bare names.
    ASSERT_TRUE(ZipFiles(zipFile, files));
    EXPECT_EQ(Names(zipFile), (std::vector<std::string>{"x.txt", "y.txt"}));

    TStringList onlySelf;
    onlySelf.Add(dir.File("two/files.zip"));
    // A list holding only that file leaves nothing to add, which is a failure.
    EXPECT_FALSE(ZipFiles(dir.File("files.zip"), onlySelf));

    TStringList missing;
    missing.Add(dir.File("one/x.txt"));
    missing.Add(dir.File("nowhere.txt"));
    // One missing file fails the whole call even though x.txt exists.
    EXPECT_FALSE(ZipFiles(dir.File("m.zip"), missing));

    TMiniZip zip;
    zip.SetZipFileName(dir.File("direct.zip"));
    // AddFile returns -1 for an empty entry name and for a missing file, and 0 once the entry is
    // added.
    EXPECT_EQ(zip.AddFile(dir.File("one/x.txt"), ""), -1);
    EXPECT_EQ(zip.AddFile(dir.File("nowhere.txt"), "n.txt"), -1);
    EXPECT_EQ(zip.AddFile(dir.File("one/x.txt"), "x.txt"), 0);
    zip.SetZipFileName(dir.File("other.zip")); // completes direct.zip
    EXPECT_EQ(Names(dir.File("direct.zip")), std::vector<std::string>{"x.txt"});
}

TEST(MiniZip, PathHelpers) {
    test::TempDir dir;
    // AddBackslash and DelBackslash work with the forward slash, and AddBackslash leaves an empty
    // path empty.
    EXPECT_EQ(AddBackslash("/a/b"), "/a/b/");
    EXPECT_EQ(AddBackslash("/a/b/"), "/a/b/");
    EXPECT_EQ(AddBackslash(""), "");
    EXPECT_EQ(DelBackslash("/a/b/"), "/a/b");
    EXPECT_EQ(DelBackslash("/a/b"), "/a/b");
    EXPECT_EQ(ExtractParentDir("/a/b/c.txt"), "/a/b");
    // A path without a separator has no parent.
    EXPECT_EQ(ExtractParentDir("ab"), "");
    EXPECT_TRUE(DirExists(dir.Path()));
    EXPECT_FALSE(DirExists(""));
    // A path ending in "/." is not accepted as a folder, although it names one.
    EXPECT_FALSE(DirExists(dir.Path() + "/."));
    EXPECT_FALSE(DirExists(dir.File("missing")));

    std::string deep = dir.File("d");
    for (int i = 0; i < 15; ++i) deep += "/level" + std::to_string(i);
    // ForceDirs creates all 15 missing levels at once, takes a trailing slash, and succeeds again
    // when the folders exist.
    EXPECT_TRUE(ForceDirs(deep + "/"));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(ForceDirs(deep));
    // /a is expected to fail, as is a path below a regular file.
    EXPECT_FALSE(ForceDirs("/a"));
    dir.Write("file", "x");
    EXPECT_FALSE(ForceDirs(dir.File("file/sub")));
}

TEST(MiniZip, OpeningAnArchiveReadsItsEndOnce) {
    test::TempDir dir;
    // ReadCallsSoFar reports the process's read calls; a negative value means none are counted,
    // and the counts below would mean nothing.
    ASSERT_GE(test::ReadCallsSoFar(), 0) << "the kernel counts no read calls";
    std::string noise;
    // Builds 2 MiB of bytes from a fixed generator, enough for the largest case below.
    for (std::uint32_t x = 1; noise.size() < (2u << 20); noise += static_cast<char>(x >> 24))
        x = x * 1103515245u + 12345u;
    struct Case {
        const char* Name;
        std::size_t Bytes; ///< of the stored entry before the small ones
    };
    // The end's search goes back 64 KB a kilobyte at a time: it used to read from each step
    // to the end again, some 130 reads per opening of any archive past 64 KB.
    const Case cases[] = {{"smaller than a window", 10'000}, {"a window and a half", 100'000},
                          {"two megabytes", 2u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string zipFile = dir.File("case.zip");
        fs::remove(zipFile);
        // Stored, so each archive is the big entry's bytes plus the two small entries and the
        // headers after it.
        MakeZip(zipFile, {{"big.bin", noise.substr(0, c.Bytes)}, {"a.txt", "a"}, {"b.txt", "bb"}}, 0);
        const long before = test::ReadCallsSoFar();
        const std::vector<std::string> names = Names(zipFile);
        // Counts the read calls made while listing, which includes opening the archive and finding
        // its end.
        const long reads = test::ReadCallsSoFar() - before;
        EXPECT_EQ(names, (std::vector<std::string>{"big.bin", "a.txt", "b.txt"}));
        // A read or two of the archive and of /proc; a tool running the test adds its own.
        EXPECT_LE(reads, 12);
        // The stored sizes add up to the big entry plus 1 + 2 bytes.
        EXPECT_EQ(ZipContentSize(zipFile), static_cast<std::int64_t>(c.Bytes + 3));
        fs::remove_all(dir.File("out"));
        ASSERT_TRUE(UnzipFiles(zipFile, dir.File("out")));
        EXPECT_EQ(dir.Read("out/big.bin"), noise.substr(0, c.Bytes));
        EXPECT_EQ(dir.Read("out/b.txt"), "bb");
    }
}

} // namespace
} // namespace eqir

namespace eqir {
namespace {

/// The folder's names after a bounded extraction, staging folders included.
std::vector<std::string> After(const test::TempDir& dir) { return FolderContents(dir.File("t")); }

TEST(BoundedUnzip, LimitsAreCheckedBeforeAnythingIsWritten) {
    test::TempDir dir;
    const std::string hundred(100, 'h');
    struct Case {
        const char* Name;
        Entries Content;
        TZipLimits Limits;
        std::string Entry;
        std::vector<std::string> Files; ///< unpacked, in archive order; empty: refused
        std::string Error;               ///< after the archive's path, when refused
    };
    // OneEntryPerName turns two entries with the same bare name, compared without regard to case,
    // into a refusal instead of letting the later one replace the earlier.
    TZipLimits oneEach;
    oneEach.OneEntryPerName = true;
    // By the cases, the three limit numbers are the entry count, the bytes of one entry and the
    // bytes of all entries. d/ counts as an entry, so three entries pass {3, 2, 3} and fail {2, 2,
    // 3}. A 101-byte entry fails a per-entry 100, and 100 + 1 bytes fail a total of 100. With
    // Big.TXT asked for by name, the 1 byte of a.txt is not added to the total.
    const Case cases[] = {
        {"within the limits", {{"a.txt", "a"}, {"d/", ""}, {"d/b.txt", "bb"}}, {3, 2, 3}, "",
         {"a.txt", "b.txt"}, ""},
        {"one entry too many", {{"a.txt", "a"}, {"d/", ""}, {"d/b.txt", "bb"}}, {2, 2, 3}, "", {},
         " has more than 2 entries"},
        {"an entry of exactly the limit", {{"h.txt", hundred}}, {10, 100, 100}, "", {"h.txt"}, ""},
        {"an entry one byte over", {{"h.txt", hundred + "!"}}, {10, 100, 1000}, "", {},
         "the entry \"h.txt\" of "},
        {"all entries one byte over", {{"a.txt", hundred}, {"b.txt", "b"}}, {10, 100, 100}, "", {},
         " unpacks to more than 100 bytes"},
        {"an unsafe name after a good entry", {{"a.txt", "a"}, {"../b.txt", "b"}}, {}, "", {},
         "the entry \"../b.txt\" of "},
        {"one entry by name, any case", {{"a.txt", "a"}, {"Big.TXT", hundred}}, {10, 100, 100},
         "big.txt", {"Big.TXT"}, ""},
        {"one entry over its limit by name", {{"a.txt", "a"}, {"big.txt", hundred}}, {10, 99, 1000},
         "BIG.txt", {}, "the entry \"big.txt\" of "},
        {"a name that is not there", {{"a.txt", "a"}}, {}, "b.txt", {}, " has no entry \"b.txt\""},
        {"a name stored twice, one entry per name asked", {{"a.txt", "first"}, {"x/A.TXT", "second"}},
         oneEach, "", {}, "the entries \"a.txt\" and \"x/A.TXT\" of "},
        {"distinct names, one entry per name asked", {{"d/a.txt", "a"}, {"d/", ""}, {"e/b.txt", "b"}},
         oneEach, "", {"a.txt", "b.txt"}, ""},
        {"a name stored twice: the later wins", {{"a.txt", "first"}, {"x/a.txt", "second"}}, {},
         "", {"a.txt"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(dir.File("t"));
        // keep.txt makes t non-empty, so extraction goes through a staging folder; keep.txt must
        // survive every case, refused or not.
        dir.Write("t/keep.txt", "kept");
        const std::string zipFile = dir.File("case.zip");
        MakeZip(zipFile, c.Content);
        // Files lists the bare names unpacked, in archive order, and stays empty on refusal.
        const TZipExtraction result = ExtractZipBounded(zipFile, dir.File("t"), c.Limits, c.Entry);
        EXPECT_EQ(result.Files, c.Files);
        std::vector<std::string> expected{"keep.txt"};
        expected.insert(expected.end(), c.Files.begin(), c.Files.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(After(dir), expected);
        EXPECT_EQ(dir.Read("t/keep.txt"), "kept");
        if (c.Error.empty()) {
            EXPECT_TRUE(result.Ok()) << result.Error;
        } else {
            EXPECT_NE(result.Error.find(c.Error), std::string::npos) << result.Error;
            // Every refusal names the archive's path.
            EXPECT_NE(result.Error.find(zipFile), std::string::npos) << result.Error;
        }
        // The same into an empty folder, which is written without a staging folder.
        fs::remove_all(dir.File("e"));
        fs::create_directory(dir.File("e"));
        // The empty target e is written directly, without staging, and must end with the same
        // files and the same error.
        const TZipExtraction into = ExtractZipBounded(zipFile, dir.File("e"), c.Limits, c.Entry);
        EXPECT_EQ(into.Files, c.Files);
        std::vector<std::string> unpacked = c.Files;
        std::sort(unpacked.begin(), unpacked.end());
        EXPECT_EQ(FolderContents(dir.File("e")), unpacked);
        EXPECT_EQ(into.Error, result.Error);
    }
    // Left by the last case: x/a.txt comes later and replaces a.txt, both cut to the bare name
    // a.txt.
    EXPECT_EQ(dir.Read("t/a.txt"), "second");
}

TEST(BoundedUnzip, ASelectionWritesItsEntriesAndReadsTheOthersThrough) {
    test::TempDir dir;
    // The selection sees bare names; the size check makes sure something comes before the
    // extension.
    const auto selected = [](const std::string& bare) {
        return bare.size() > 4 && (bare.ends_with(".xml") || bare.ends_with(".pdf"));
    };
    const std::string hundred(100, 'h');
    struct Case {
        const char* Name;
        Entries Content;
        TZipLimits Limits;
        std::vector<std::string> Files, Read; ///< both empty: refused
        std::string Error;
    };
    // Selected entries are written; the others are decompressed and checked, and only their names
    // go into Read. The folder entry d/ appears in neither list. Read-through entries still count
    // against the limits, and their names are still checked.
    const Case cases[] = {
        {"some written, the others read",
         {{"a.xml", "<a/>"}, {"b.txt", "bee"}, {"d/", ""}, {"d/c.pdf", "%PDF"}, {"d/e.txt", "e"}},
         {},
         {"a.xml", "c.pdf"},
         {"b.txt", "e.txt"},
         ""},
        {"none selected", {{"b.txt", "bee"}}, {}, {}, {"b.txt"}, ""},
        {"an entry read through is held to the limits", {{"a.xml", "<a/>"}, {"h.txt", hundred + "!"}},
         {10, 100, 1000}, {}, {}, "the entry \"h.txt\" of "},
        {"an unsafe name read through", {{"a.xml", "<a/>"}, {"../b.txt", "b"}}, {}, {}, {},
         "the entry \"../b.txt\" of "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(dir.File("s"));
        fs::create_directory(dir.File("s"));
        const std::string zipFile = dir.File("sel.zip");
        MakeZip(zipFile, c.Content);
        const TZipExtraction result = ExtractZipSelected(zipFile, dir.File("s"), c.Limits, selected);
        EXPECT_EQ(result.Files, c.Files);
        EXPECT_EQ(result.Read, c.Read);
        EXPECT_EQ(FolderContents(dir.File("s")), c.Files);
        if (c.Error.empty())
            EXPECT_TRUE(result.Ok()) << result.Error;
        else
            EXPECT_NE(result.Error.find(c.Error), std::string::npos) << result.Error;
        // Only a.xml and c.pdf are ever selected, so the content is one of those two.
        for (const std::string& file : c.Files)
            EXPECT_EQ(dir.Read("s/" + file), file == "a.xml" ? "<a/>" : "%PDF") << file;
    }

    // An entry read through whose bytes no longer match their checksum refuses the archive,
    // and what was written before it goes again.
    const std::string badCrc = dir.File("crc.zip");
    // Stored, so the text can be found and changed in the file; a.xml, selected and written first,
    // must be removed again once bad.txt fails.
    MakeZip(badCrc, {{"a.xml", "<a/>"}, {"bad.txt", "hello world"}}, 0);
    std::string bytes = dir.Read("crc.zip");
    const auto at = bytes.find("hello world");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'H';
    dir.Write("crc.zip", bytes);
    fs::remove_all(dir.File("s"));
    fs::create_directory(dir.File("s"));
    const TZipExtraction damaged = ExtractZipSelected(badCrc, dir.File("s"), TZipLimits{}, selected);
    EXPECT_NE(damaged.Error.find("the entry \"bad.txt\""), std::string::npos) << damaged.Error;
    EXPECT_TRUE(damaged.Files.empty());
    EXPECT_TRUE(damaged.Read.empty());
    EXPECT_EQ(FolderContents(dir.File("s")), std::vector<std::string>{});
}

// Entries a look wants are handed over in memory, whole and checked, and never written.
TEST(BoundedUnzip, ALookTakesTheEntriesItWantsInMemoryInsteadOfWritingThem) {
    test::TempDir dir;
    const auto selected = [](const std::string& bare) {
        return bare.ends_with(".xml") || bare.ends_with(".pdf") || bare.ends_with(".tif");
    };
    std::map<std::string, std::string> taken;
    std::vector<std::pair<std::string, std::int64_t>> asked;
    TZipLook look;
    // Wants gets the bare name and the size the entry declares; it takes .xml and .tif up to 1000
    // bytes, so the 1000-byte page is wanted and the 1001-byte one is not.
    look.Wants = [&](const std::string& bare, std::int64_t size) {
        asked.emplace_back(bare, size);
        return (bare.ends_with(".xml") || bare.ends_with(".tif")) && size <= 1000;
    };
    // Copies the bytes handed over so they can be compared after extraction.
    look.Take = [&](const std::string& bare, std::string_view bytes) { taken[bare] = std::string(bytes); };
    // 1000 bytes with zeros among them, so a taken entry is compared byte for byte at exactly the
    // size Wants allows.
    std::string page(1000, '\0');
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<char>((i * 131) % 251);
    struct Case {
        const char* Name;
        Entries Content;
        int Method;
        std::vector<std::string> Files, Read; ///< both empty: refused
        std::map<std::string, std::string> Taken;
    };
    // In the first case a.xml and p.tif are taken, c.pdf and big.tif are selected but not wanted
    // and so are written, and n.txt is neither and is read through. Read lists the taken entries
    // with the read ones, in archive order.
    const Case cases[] = {
        {"small documents and pages in memory, the rest as before",
         {{"a.xml", "<a/>"}, {"d/p.tif", page}, {"c.pdf", "%PDF"}, {"n.txt", "note"}, {"big.tif", page + "!"}},
         Z_DEFLATED,
         {"c.pdf", "big.tif"},
         {"a.xml", "p.tif", "n.txt"},
         {{"a.xml", "<a/>"}, {"p.tif", page}}},
        {"stored, not deflated", {{"a.xml", "<a/>"}, {"p.tif", page}}, 0, {}, {"a.xml", "p.tif"},
         {{"a.xml", "<a/>"}, {"p.tif", page}}},
        {"an empty entry", {{"e.xml", ""}, {"c.pdf", "%PDF"}}, Z_DEFLATED, {"c.pdf"}, {"e.xml"}, {{"e.xml", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(dir.File("s"));
        fs::create_directory(dir.File("s"));
        taken.clear();
        asked.clear();
        const std::string zipFile = dir.File("look.zip");
        MakeZip(zipFile, c.Content, c.Method);
        const TZipExtraction result = ExtractZipSelected(zipFile, dir.File("s"), TZipLimits{}, selected, look);
        EXPECT_TRUE(result.Ok()) << result.Error;
        EXPECT_EQ(result.Files, c.Files);
        EXPECT_EQ(result.Read, c.Read);
        std::vector<std::string> written = c.Files;
        std::sort(written.begin(), written.end());
        EXPECT_EQ(FolderContents(dir.File("s")), written);
        EXPECT_EQ(taken, c.Taken);
        // Each entry is asked about once, with the size it declares.
        ASSERT_EQ(asked.size(), c.Content.size());
        for (std::size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(asked[i].second, static_cast<std::int64_t>(c.Content[i].second.size())) << asked[i].first;
    }

    // A wanted entry whose bytes no longer match their checksum refuses the archive: what was
    // written before it goes again, and it is never handed over.
    const std::string badCrc = dir.File("crc.zip");
    // Stored, so "world" can be found in the file and one changed letter breaks only the checksum;
    // c.pdf is written before bad.xml is reached.
    MakeZip(badCrc, {{"c.pdf", "%PDF"}, {"bad.xml", "<hello>world</hello>"}}, 0);
    std::string bytes = dir.Read("crc.zip");
    const auto at = bytes.find("world");
    ASSERT_NE(at, std::string::npos);
    bytes[at] = 'W';
    dir.Write("crc.zip", bytes);
    fs::remove_all(dir.File("s"));
    fs::create_directory(dir.File("s"));
    taken.clear();
    const TZipExtraction damaged = ExtractZipSelected(badCrc, dir.File("s"), TZipLimits{}, selected, look);
    EXPECT_NE(damaged.Error.find("the entry \"bad.xml\""), std::string::npos) << damaged.Error;
    EXPECT_TRUE(damaged.Files.empty());
    EXPECT_TRUE(damaged.Read.empty());
    EXPECT_EQ(FolderContents(dir.File("s")), std::vector<std::string>{});
    // Take must never be called for an entry that fails its check.
    EXPECT_EQ(taken.count("bad.xml"), 0u);
}

// Archives as the outside makes them: a member of 1 GiB by zip, 100,000 entries by a writer.
TEST(BoundedUnzip, AHugeMemberAndAHundredThousandEntriesAreRefused) {
    test::TempDir dir;
    const std::string big = dir.File("big.zip");
    // zip reads from standard input here, so its single member is named "-" and holds 1 GiB of
    // zeros at the fastest compression level.
    ASSERT_EQ(RunProgram({"sh", "-c",
                          "head -c 1073741824 /dev/zero | zip -q -1 -fz- " + big + " -"}),
              0);
    // ZipContentSize reads the declared size, 1073741824 bytes, without unpacking anything.
    ASSERT_EQ(ZipContentSize(big), 1073741824);
    const std::string many = dir.File("many.zip");
    {
        // 100000 empty stored entries named e0 to e99999.
        zipFile z = zipOpen64(many.c_str(), APPEND_STATUS_CREATE);
        ASSERT_NE(z, nullptr);
        for (int i = 0; i < 100000; ++i) {
            zip_fileinfo info{};
            const std::string name = "e" + std::to_string(i);
            ASSERT_EQ(zipOpenNewFileInZip64(z, name.c_str(), &info, nullptr, 0, nullptr, 0,
                                            nullptr, 0, 0, 0),
                      ZIP_OK);
            ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
        }
        ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
    }
    // With the default limits, one entry may unpack to 536870912 bytes and an archive may hold
    // 10000 entries, as the expected messages state.
    const std::pair<std::string, std::string> cases[] = {
        {big, "the entry \"-\" of " + big + " unpacks to 1073741824 bytes, more than 536870912"},
        {many, many + " has more than 10000 entries"},
    };
    for (const auto& [file, error] : cases) {
        const TZipExtraction result = ExtractZipBounded(file, dir.File("t"), TZipLimits{});
        EXPECT_EQ(result.Error, error);
        // UnzipFiles refuses both archives as well.
        EXPECT_FALSE(UnzipFiles(file, dir.File("t")));
        EXPECT_FALSE(fs::exists(dir.File("t"))); // refused from the directory alone
    }
}

} // namespace
} // namespace eqir
