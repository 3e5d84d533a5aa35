#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/ini_read_error.h"
#include "support/file_modes_held.h"
#include "support/read_calls.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace eqir {
namespace {

const char* const kSample = "; leading comment\r\n"
                            "[General]\r\n"
                            "Name = first \r\n"
                            "name=second\r\n"
                            "Quoted=\"  spaced  \"\r\n"
                            "Single='x'\r\n"
                            "Half=\"open\r\n"
                            "Empty=\r\n"
                            "; a comment=not a key\r\n"
                            "broken line\r\n"
                            "\r\n"
                            "[general]\r\n"
                            "Late=read too\r\n"
                            "NAME=shadowed\r\n"
                            "[Other]\r\n"
                            "Port=21000\r\n"
                            "Hex=$10\r\n";

TEST(IniFile, ReadsWithWindowsProfileRules) {
    test::TempDir dir;
    TIniFile ini(dir.Write("a.ini", kSample));
    struct Case {
        const char* Section;
        const char* Key;
        const char* Expected;
    };
    const Case cases[] = {
        {"General", "Name", "first"},        // first occurrence wins, blanks trimmed
        {"GENERAL", "NAME", "first"},        // names ignore case
        {"General", "Quoted", "  spaced  "}, // one pair of quotes removed
        {"General", "Single", "x"},
        {"General", "Half", "\"open"},
        {"General", "Empty", ""},
        {"General", "; a comment", "default"}, // comment lines are no keys
        {"General", "broken line", "default"},
        {"General", "Late", "read too"}, // a section written again goes on with the first
        {"general", "Name", "first"},    // ... whose keys still come first
        {"Other", "Port", "21000"},
        {"Missing", "Port", "default"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, "default"), c.Expected)
            << c.Section << "/" << c.Key;
    EXPECT_EQ(ini.ReadInteger("Other", "Port", 0), 21000);
    EXPECT_EQ(ini.ReadInteger("Other", "Hex", 0), 16);
    EXPECT_EQ(ini.ReadInteger("General", "Name", -1), -1);
    EXPECT_TRUE(ini.SectionExists("other"));
    EXPECT_FALSE(ini.ValueExists("General", "nope"));
    TStringList values;
    ini.ReadSectionValues("Other", values);
    EXPECT_EQ(values.Text(), "Port=21000\r\nHex=$10\r\n");
    TIniFile missing(dir.File("none.ini"));
    EXPECT_EQ(missing.ReadString("General", "Name", "d"), "d");
}

TEST(IniFile, WritesKeepOtherLinesAndComments) {
    test::TempDir dir;
    TIniFile ini(dir.Write("a.ini", "; keep me\n[A]\nx=1\n\n[B]\ny=2\n"));
    ini.WriteString("a", "X", "10"); // existing key: replaced in place, stored spelling kept
    ini.WriteString("A", "z", "3");  // new key: after the section's last entry
    ini.WriteString("C", "w", "4");  // new section at the end
    EXPECT_EQ(dir.Read("a.ini"), "; keep me\n[A]\nx=10\nz=3\n\n[B]\ny=2\n\n[C]\nw=4\n");
    ini.DeleteKey("B", "y");
    ini.EraseSection("C");
    EXPECT_EQ(dir.Read("a.ini"), "; keep me\n[A]\nx=10\nz=3\n\n[B]\n\n");
}

TEST(IniFile, UpdateWritesAllEditsOnceOrNothing) {
    test::TempDir dir;
    const std::string file = dir.Write("u.ini", "; keep me\r\n[A]\r\nx=1\r\n[B]\r\ny=2\r\n");
    TIniFile ini(file);
    ini.Update([](TCustomIniFile& edits) {
        edits.WriteString("A", "x", "10");
        edits.EraseSection("B"); // a section written anew comes after a blank line
        edits.WriteString("B", "z", "3");
        EXPECT_EQ(edits.ReadString("A", "x", ""), "10") << "edits read their own writes";
    });
    EXPECT_EQ(dir.Read("u.ini"), "; keep me\r\n[A]\r\nx=10\r\n\r\n[B]\r\nz=3\r\n");
    // An edit that fails leaves the file as it was.
    EXPECT_THROW(ini.Update([](TCustomIniFile& edits) {
        edits.WriteString("A", "x", "20");
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    EXPECT_EQ(dir.Read("u.ini"), "; keep me\r\n[A]\r\nx=10\r\n\r\n[B]\r\nz=3\r\n");
    TIniFile fresh(dir.File("none.ini"));
    fresh.Update([](TCustomIniFile& edits) { edits.WriteString("S", "k", "v"); });
    EXPECT_EQ(dir.Read("none.ini"), "[S]\nk=v\n");
}

// A rewrite replaces the file (temp, sync, rename), so a new inode shows one; a save that
// changes nothing leaves the file, its inode and its time alone.
TEST(IniFile, OnlyAChangedFileIsRewritten) {
    test::TempDir dir;
    const std::string original = "; c\r\n[A]\r\nx=1\r\ny = 2\r\n";
    auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(dir.File("f.ini").c_str(), &st), 0);
        return st.st_ino;
    };
    struct TCase {
        const char* Name;
        std::function<void(TIniFile&)> Save;
        bool Rewritten;
        std::string After;
    };
    const std::vector<TCase> cases{
        {"same values", [](TIniFile& f) { f.Update([](TCustomIniFile& e) {
             e.WriteString("A", "x", "1");
         }); }, false, original},
        {"no edit", [](TIniFile& f) { f.Update([](TCustomIniFile&) {}); }, false, original},
        {"single same value", [](TIniFile& f) { f.WriteString("A", "x", "1"); }, false, original},
        {"value changed", [](TIniFile& f) { f.Update([](TCustomIniFile& e) {
             e.WriteString("A", "x", "3");
         }); }, true, "; c\r\n[A]\r\nx=3\r\ny = 2\r\n"},
        {"spelling changed", [](TIniFile& f) { f.WriteString("A", "y", "2"); }, true,
         "; c\r\n[A]\r\nx=1\r\ny=2\r\n"},
        {"key added", [](TIniFile& f) { f.WriteString("A", "z", "1"); }, true,
         "; c\r\n[A]\r\nx=1\r\ny = 2\r\nz=1\r\n"},
        {"value appended to", [](TIniFile& f) { f.WriteString("A", "x", "10"); }, true,
         "; c\r\n[A]\r\nx=10\r\ny = 2\r\n"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TIniFile ini(dir.Write("f.ini", original));
        const ino_t before = inode();
        c.Save(ini);
        EXPECT_EQ(dir.Read("f.ini"), c.After);
        EXPECT_EQ(inode() != before, c.Rewritten);
    }
    // A file with the same text but a byte-order mark is written without it.
    TIniFile marked(dir.Write("f.ini", "\xEF\xBB\xBF[A]\nx=1\n"));
    marked.WriteString("A", "x", "1");
    EXPECT_EQ(dir.Read("f.ini"), "[A]\nx=1\n");
}

TEST(IniFile, WriteCreatesAPrivateFileAndKeepsCrLf) {
    test::TempDir dir;
    TIniFile fresh(dir.File("new.ini"));
    fresh.WriteString("S", "k", "v");
    EXPECT_EQ(dir.Read("new.ini"), "[S]\nk=v\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("new.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    TIniFile dos(dir.Write("dos.ini", "[S]\r\nk=v\r\n"));
    dos.WriteString("S", "n", "w");
    EXPECT_EQ(dir.Read("dos.ini"), "[S]\r\nk=v\r\nn=w\r\n");
}

TEST(IniFile, WriteReplacesTheOccurrenceThatReadReturns) {
    test::TempDir dir;
    TIniFile ini(dir.Write("a.ini", "[A]\nk=1\nK=2\n[a]\nk=3\n"));
    ini.WriteString("a", "K", "new");
    EXPECT_EQ(ini.ReadString("A", "k"), "new");
    EXPECT_EQ(dir.Read("a.ini"), "[A]\nk=new\nK=2\n[a]\nk=3\n");
    ini.DeleteKey("A", "k"); // the second occurrence comes forward, as a read now shows
    EXPECT_EQ(ini.ReadString("A", "k"), "2");
}

// A snippet appended to a file that has its section already: both read as one, the first
// entry of a key winning as within one occurrence; a write lands where a read looks.
TEST(IniFile, ASectionWrittenTwiceIsReadAsOne) {
    const std::string text = "[Location]\n"
                             "APPL_HOME=/srv/first\n"
                             "\n"
                             "[General]\n"
                             "SOAPPort=21000\n"
                             "\n"
                             "[location]\n"
                             "DataBaseProduction=dbhost:/srv/db/eqir.fdb\n"
                             "APPL_HOME=/srv/second\n";
    test::TempDir dir;
    TIniFile file(dir.Write("a.ini", text));
    TMemIniFile memory;
    memory.SetText(text);
    for (TCustomIniFile* ini :
         {static_cast<TCustomIniFile*>(&file), static_cast<TCustomIniFile*>(&memory)}) {
        EXPECT_EQ(ini->ReadString("Location", "DataBaseProduction", "none"),
                  "dbhost:/srv/db/eqir.fdb");
        EXPECT_EQ(ini->ReadString("LOCATION", "APPL_HOME", "none"), "/srv/first");
        EXPECT_TRUE(ini->ValueExists("Location", "DataBaseProduction"));
        TStringList keys, values, sections;
        ini->ReadSection("Location", keys);
        EXPECT_EQ(keys.CommaText(), "APPL_HOME,DataBaseProduction,APPL_HOME");
        ini->ReadSectionValues("Location", values);
        EXPECT_EQ(values.Values("APPL_HOME"), "/srv/first");
        ini->ReadSections(sections);
        EXPECT_EQ(sections.CommaText(), "Location,General");

        ini->WriteString("Location", "DataBaseProduction", "dbhost:/srv/db/new.fdb");
        ini->WriteString("Location", "DataBaseDemo", "demo.fdb");
        ini->DeleteKey("Location", "APPL_HOME"); // the later entry comes forward, as a read shows
        EXPECT_EQ(ini->ReadString("Location", "APPL_HOME"), "/srv/second");
        EXPECT_EQ(ini->ReadString("Location", "DataBaseDemo"), "demo.fdb");
    }
    const std::string edited = "[Location]\n"
                               "DataBaseDemo=demo.fdb\n"
                               "\n"
                               "[General]\n"
                               "SOAPPort=21000\n"
                               "\n"
                               "[location]\n"
                               "DataBaseProduction=dbhost:/srv/db/new.fdb\n"
                               "APPL_HOME=/srv/second\n";
    EXPECT_EQ(dir.Read("a.ini"), edited);
    EXPECT_EQ(memory.Text(), edited);
    // Erased, the section is gone whole: no later occurrence comes forward.
    file.EraseSection("location");
    EXPECT_FALSE(file.SectionExists("Location"));
    EXPECT_EQ(file.ReadString("Location", "APPL_HOME", "none"), "none");
    EXPECT_EQ(dir.Read("a.ini"), "[General]\nSOAPPort=21000\n\n");
}

TEST(IniFile, ValuesReadBackAsWritten) {
    test::TempDir dir;
    TIniFile ini(dir.File("a.ini"));
    struct Case {
        const char* Value;
        const char* Stored; // the line in the file
    };
    const Case cases[] = {
        {"x", "k=x"},         {"\"x'", "k=\"x'"},     // quotes that do not match stay as they are
        {"'x\"", "k='x\""},   {"\"x\"", "k='\"x\"'"}, // a matching pair would be dropped on reading
        {"'x'", "k=\"'x'\""}, {"\"", "k=\""},         // one quote is no pair
        {"\"\"", "k='\"\"'"}, {" x", "k=\" x\""},     // blanks at an edge would be trimmed
        {"x\t", "k=\"x\t\""}, {"a b", "k=a b"},       {"", "k="},
    };
    for (const Case& c : cases) {
        ini.WriteString("S", "k", c.Value);
        EXPECT_EQ(ini.ReadString("S", "k", "default"), c.Value) << c.Value;
        EXPECT_EQ(dir.Read("a.ini"), std::string("[S]\n") + c.Stored + "\n") << c.Value;
    }
}

TEST(IniFile, LegacyBytesAreReadAsTheLegacyCodePage) {
    test::TempDir dir;
    TIniFile ini(dir.Write("a.ini", "[S]\nk=Gr\xFC\xDF\n"));
    EXPECT_EQ(ini.ReadString("S", "k"), "Grüß");
}

// The modification time of the file as `touch -d` takes it.
std::string IniTouchTime(const std::string& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    char text[40];
    std::snprintf(text, sizeof text, "@%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    return text;
}

// Reads may be served from the lines kept of an earlier read, but never once another process
// changed the file: in place with its size and modification time as before, by a new file moved
// over it, by a longer text, by removing it.
TEST(IniFile, ReadsSeeEveryChangeAnotherProcessMakes) {
    test::TempDir dir;
    struct TCase {
        const char* Name;
        std::string Change; // shell command; "$f" is the file, "$t" its modification time
        const char* After;
    };
    const std::vector<TCase> cases{
        {"rewritten in place, same size and time", "printf '[A]\\nx=2\\n' > \"$f\"; touch -m -d \"$t\" \"$f\"", "2"},
        {"replaced by another file", "printf '[A]\\nx=3\\n' > \"$f.new\"; touch -m -d \"$t\" \"$f.new\"; mv \"$f.new\" \"$f\"", "3"},
        {"grown", "printf 'y=5\\n' >> \"$f\"; sed -i 's/x=1/x=4/' \"$f\"", "4"},
        {"removed", "rm \"$f\"", "none"},
    };
    std::vector<std::string> files;
    for (std::size_t i = 0; i < cases.size(); ++i)
        files.push_back(dir.Write("f" + std::to_string(i) + ".ini", "[A]\nx=1\n"));
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0)
        GTEST_SKIP() << "file times in whole seconds: files are kept only seconds after a change";

    // Just written: a further change could keep the file's times, so every read reads it.
    TIniFile fresh(files[0]);
    EXPECT_EQ(fresh.ReadString("A", "x"), "1");
    EXPECT_GT(test::ReadCallsOf([&] { EXPECT_EQ(fresh.ReadString("A", "x"), "1"); }), 0);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].Name);
        TIniFile ini(files[i]);
        EXPECT_EQ(ini.ReadString("A", "x", "none"), "1");
        EXPECT_EQ(test::ReadCallsOf([&] { EXPECT_EQ(ini.ReadString("A", "x", "none"), "1"); }), 0)
            << "a settled, unchanged file is read once";
        ASSERT_EQ(test::RunProgram({"sh", "-c", "f=\"$1\"; t=\"$2\"; " + cases[i].Change, "sh", files[i],
                                    IniTouchTime(files[i])}),
                  0);
        EXPECT_EQ(ini.ReadString("A", "x", "none"), cases[i].After);
    }
}

// Every way of changing a file, each of which reads it first.
struct IniChange {
    const char* Name;
    std::function<void(TIniFile&)> Run;
};
const IniChange kIniChanges[] = {
    {"WriteString", [](TIniFile& ini) { ini.WriteString("Live Update", "Last Update", "1"); }},
    {"WriteInteger", [](TIniFile& ini) { ini.WriteInteger("Maintenance", "M1", 1); }},
    {"DeleteKey", [](TIniFile& ini) { ini.DeleteKey("General", "SOAPPort"); }},
    {"EraseSection", [](TIniFile& ini) { ini.EraseSection("General"); }},
    {"Update", [](TIniFile& ini) { ini.Update([](TCustomIniFile& e) { e.WriteString("PMS", "PmsMode", "1"); }); }},
};

// A file that is there but cannot be read is not taken as empty: a write after such a read
// would replace every key the reader did not see.
TEST(IniFile, AFileThatIsThereButCannotBeReadIsNeverWritten) {
    namespace fs = std::filesystem;
    struct Case {
        const char* Name;
        std::function<void(const test::TempDir&, const std::string&)> Make;
        const char* Reason;
        /// Whether the entry is still the one Make made.
        std::function<bool(const test::TempDir&, const std::string&)> Intact;
    };
    const Case cases[] = {
        {"a link that leads nowhere",
         [](const test::TempDir& dir, const std::string& f) { fs::create_symlink(dir.File("gone.conf"), f); },
         "a link that leads to nothing",
         [](const test::TempDir& dir, const std::string& f) {
             return fs::is_symlink(f) && !fs::exists(dir.File("gone.conf"));
         }},
        {"a folder", [](const test::TempDir&, const std::string& f) { fs::create_directory(f); },
         "a folder, not a file",
         [](const test::TempDir&, const std::string& f) { return fs::is_directory(f) && fs::is_empty(f); }},
        // Both read as empty, without an error, when only the read's result is looked at.
        {"a FIFO", [](const test::TempDir&, const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "not a regular file",
         [](const test::TempDir&, const std::string& f) { return fs::is_fifo(fs::symlink_status(f)); }},
        // A device node of its own where this user may make one, else a link to one.
        {"a device",
         [](const test::TempDir&, const std::string& f) {
             if (::mknod(f.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
                 fs::create_symlink("/dev/null", f);
         },
         "not a regular file",
         [](const test::TempDir&, const std::string& f) {
             return fs::is_character_file(f) &&
                    (!fs::is_symlink(f) || fs::read_symlink(f) == "/dev/null");
         }},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        const std::string file = dir.File("eqir3-server.conf");
        c.Make(dir, file);
        ASSERT_EQ(IniFileReadError(file), std::optional<std::string>(c.Reason)) << c.Name;
        TIniFile ini(file);
        EXPECT_EQ(ini.ReadString("General", "SOAPPort", "21000"), "21000") << c.Name;
        for (const IniChange& change : kIniChanges) {
            try {
                change.Run(ini);
                ADD_FAILURE() << c.Name << ": " << change.Name << " wrote";
            } catch (const EInOutError& e) {
                EXPECT_EQ(std::string(e.what()), "Cannot read file \"" + file + "\": " + c.Reason)
                    << c.Name << ": " << change.Name;
            }
        }
        EXPECT_TRUE(c.Intact(dir, file)) << c.Name;
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1)
            << c.Name << ": nothing made beside it";
    }
    // Missing is no error: the first write makes the file.
    test::TempDir dir;
    EXPECT_EQ(IniFileReadError(dir.File("new.conf")), std::nullopt);
    TIniFile fresh(dir.File("new.conf"));
    fresh.WriteString("A", "k", "v");
    EXPECT_EQ(dir.Read("new.conf"), "[A]\nk=v\n");
    EXPECT_EQ(IniFileReadError(dir.File("new.conf")), std::nullopt);
}

// Root's configuration of mode 0600, as an administrator installs an edited one, read by the
// service's user: every change refuses, and the file stays as root wrote it.
TEST(IniFile, AFileItsReaderMayNotReadIsLeftAsItIs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give a file that another user may not read";
    test::TempDir dir;
    std::filesystem::permissions(dir.Path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The folder is the reader's, as config/ is the service's: a write could replace the file.
    const std::string text = "[General]\nSOAPPort=21500\nDebugMode=3\n[Live Update]\nLast Update=1\n";
    const std::string file = dir.Write("config/eqir3-server.conf", text);
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(::chown(dir.File("config").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only exit codes leave the child: 1 the reason, 2 + i the change that wrote.
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(9);
        if (IniFileReadError(file) != std::optional<std::string>("Permission denied"))
            ::_exit(1);
        TIniFile ini(file);
        for (std::size_t i = 0; i < std::size(kIniChanges); ++i) {
            try {
                kIniChanges[i].Run(ini);
                ::_exit(static_cast<int>(2 + i));
            } catch (const EInOutError&) {
            }
        }
        ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    EXPECT_EQ(code, 0) << (code >= 2 && code < 2 + static_cast<int>(std::size(kIniChanges))
                               ? std::string(kIniChanges[code - 2].Name) + " wrote"
                               : "exit " + std::to_string(code));
    EXPECT_EQ(dir.Read("config/eqir3-server.conf"), text);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
}

/// The names in `folder`, sorted.
std::vector<std::string> NamesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const char* const kLinkedText = "[General]\nSOAPPort=21500\n[Live Update]\nLast Update=0\n"
                                "[Maintenance]\nM0=1\n[PMS]\nPmsMode=0\n";

/// A configuration kept in etc/ and linked into config/ in each way an administrator links it.
struct LinkedConf {
    const char* Name;
    /// Makes config/eqir3-server.conf lead to etc/eqir.conf; answers the link's own text.
    std::function<std::string(const test::TempDir&)> Link;
};
const LinkedConf kLinkedConfs[] = {
    {"an absolute link",
     [](const test::TempDir& dir) {
         std::filesystem::create_symlink(dir.File("etc/eqir.conf"), dir.File("config/eqir3-server.conf"));
         return dir.File("etc/eqir.conf");
     }},
    {"a relative link",
     [](const test::TempDir& dir) {
         std::filesystem::create_symlink("../etc/eqir.conf", dir.File("config/eqir3-server.conf"));
         return std::string("../etc/eqir.conf");
     }},
    {"a link to a link",
     [](const test::TempDir& dir) {
         std::filesystem::create_symlink("eqir.conf", dir.File("etc/current.conf"));
         std::filesystem::create_symlink(dir.File("etc/current.conf"), dir.File("config/eqir3-server.conf"));
         return dir.File("etc/current.conf");
     }},
};

// The administrator's file stays the one read: each change written through the link lands in
// the link's target, whole and in its own folder, and the link stays as it was.
TEST(IniFile, AWriteThroughALinkChangesItsTargetAndTheLinkStays) {
    namespace fs = std::filesystem;
    for (const LinkedConf& linked : kLinkedConfs) {
        for (const IniChange& change : kIniChanges) {
            SCOPED_TRACE(std::string(linked.Name) + ": " + change.Name);
            test::TempDir dir;
            // The same change of a plain file gives the text the target must hold.
            TIniFile plain(dir.Write("plain/eqir3-server.conf", kLinkedText));
            change.Run(plain);
            const std::string target = dir.Write("etc/eqir.conf", kLinkedText);
            ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
            fs::create_directories(dir.File("config"));
            const std::string linkText = linked.Link(dir);
            const std::vector<std::string> etcBefore = NamesIn(dir.File("etc"));
            TIniFile ini(dir.File("config/eqir3-server.conf"));
            change.Run(ini);
            ASSERT_TRUE(fs::is_symlink(dir.File("config/eqir3-server.conf")));
            EXPECT_EQ(fs::read_symlink(dir.File("config/eqir3-server.conf")).string(), linkText);
            EXPECT_EQ(dir.Read("etc/eqir.conf"), dir.Read("plain/eqir3-server.conf"));
            EXPECT_NE(dir.Read("etc/eqir.conf"), kLinkedText);
            EXPECT_EQ(NamesIn(dir.File("config")), std::vector<std::string>{"eqir3-server.conf"});
            EXPECT_EQ(NamesIn(dir.File("etc")), etcBefore);
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            // Read back through the link as the next reader reads it.
            EXPECT_EQ(TIniFile(dir.File("config/eqir3-server.conf")).ReadString("PMS", "PmsMode", "-"),
                      plain.ReadString("PMS", "PmsMode", "-"));
        }
    }
}

// Where no file can be made beside the target, the write is refused and said, with the link
// and its target; neither changes, and no copy takes the link's place.
TEST(IniFile, AWriteThroughALinkWhoseTargetsFolderCannotBeWrittenIsRefused) {
    namespace fs = std::filesystem;
    for (const LinkedConf& linked : kLinkedConfs) {
        SCOPED_TRACE(linked.Name);
        test::TempDir dir;
        const std::string target = dir.Write("etc/eqir.conf", kLinkedText);
        fs::create_directories(dir.File("config"));
        const std::string linkText = linked.Link(dir);
        const std::string conf = dir.File("config/eqir3-server.conf");
        ASSERT_EQ(::chmod(dir.File("etc").c_str(), 0555), 0);
        {
            test::FileModesHeld modes;
            TIniFile ini(conf);
            for (const IniChange& change : kIniChanges) {
                try {
                    change.Run(ini);
                    ADD_FAILURE() << change.Name << " wrote";
                } catch (const EInOutError& e) {
                    EXPECT_EQ(std::string(e.what()),
                              "Cannot write file \"" + conf + "\": it is a link to " +
                                  fs::canonical(target).string() +
                                  ", and a new file cannot be made in " +
                                  fs::canonical(dir.File("etc")).string() +
                                  ": Permission denied; the file is left as it is")
                        << change.Name;
                }
            }
        }
        ASSERT_EQ(::chmod(dir.File("etc").c_str(), 0755), 0);
        EXPECT_TRUE(fs::is_symlink(conf));
        EXPECT_EQ(fs::read_symlink(conf).string(), linkText);
        EXPECT_EQ(dir.Read("etc/eqir.conf"), kLinkedText);
        EXPECT_EQ(NamesIn(dir.File("config")), std::vector<std::string>{"eqir3-server.conf"});
    }
}

} // namespace
} // namespace eqir
