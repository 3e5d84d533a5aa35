/*
 * Tests how a session's TServerUser serves files through IGetFile and stores uploads through
 * ISetFile, on an ApplicationFixture whose root folder holds the config and bin files the tests
 * write. Answers are checked as sent: base64 content, or words such as snil, sizezero, Ok and
 * Cancel, along with the log lines refusals leave in DefaultLog, ServerLog or the session's own
 * log. Downloads are confined to the session folder or the image folder, large ones come in parts
 * sized by DownloadPartSize, and XML documents get their DTD pointed at the web server. Uploads
 * land only inside the session folder of a logged-in session and only once whole. A receipt the
 * session awaits can still be taken while durable writes are refused.
 */
#include "application_fixture.h"
#include "output_item_print.h"

#include "foundation/base64.h"
#include "foundation/durable_step.h"
#include "foundation/sha1.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "server/session/file_transfer.h"

#include <filesystem>
#include <fstream>
#include <random>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

// Sizes of files and parts below are given in this unit.
constexpr std::int64_t MiB = 1024 * 1024;

// Fills n bytes from the low 8 bits of an mt19937 seeded with seed, so each run gets the same
// content and hash comparisons are repeatable.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

// Each test gets one user of the fixture's application, logged in, with dir set to its session
// folder.
class FileTransferTest : public ApplicationFixture {
protected:
    FileTransferTest() {
        user = App().AddUser();
        // Uploads are a logged-in session's.
        user->IsLoggedIn = true;
        // The trailing delimiter is dropped so that dir + "/sub/a.txt" and JoinPath(dir, ...)
        // build paths with a single separator.
        dir = ExcludeTrailingPathDelimiter(user->TempDir);
    }
    // Releases the user in the derived destructor body, which runs before the ApplicationFixture
    // base is torn down.
    ~FileTransferTest() override { user.reset(); }

    // Writes bytes to name under the session folder, creating any subfolders in name, and returns
    // the full path for use in IGetFile or ISetFile.
    std::string Put(const std::string& name, const std::string& bytes) {
        const std::string path = JoinPath(dir, name);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Names are sorted so they can be compared with a literal vector, whatever order the directory
    // listing gives.
    std::vector<std::string> Folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads the session's own log file through the fixture root, as a path relative to it, and
    // splits it into entries.
    std::vector<std::string> SessionLog() const {
        return Entries(root.Read(fs::relative(user->GetLogFileName(), root.Path()).string()));
    }

    std::shared_ptr<TServerUser> user;
    std::string dir;
};

// ---------------------------------------------------------------- downloads

TEST_F(FileTransferTest, FilesAreServedOnlyFromInsideTheSessionFolder) {
    const std::string inside = Put("sub/a.txt", "inside");
    root.Write("outside/secret.txt", "secret");
    root.Write("Update/secret.txt", "secret");
    fs::create_symlink(root.File("outside/secret.txt"), JoinPath(dir, "link.txt"));
    fs::create_directory_symlink(root.File("outside"), JoinPath(dir, "linkdir"));
    const struct {
        const char* name;
        std::string type;
        std::string path;
        bool served;
    } cases[] = {
        {"inside", "FILE", inside, true},
        {"type in lower case", "file", inside, true},
        {"backslashes", "FILE", dir + "\\sub\\a.txt", true},
        {"dot-dot inside", "FILE", dir + "/sub/../sub/a.txt", true},
        {"dot-dot out", "FILE", dir + "/../../outside/secret.txt", false},
        {"absolute elsewhere", "FILE", root.File("outside/secret.txt"), false},
        {"system file", "XML", "/etc/passwd", false},
        {"link to a file outside", "FILE", dir + "/link.txt", false},
        {"through a linked folder", "BPART", dir + "/linkdir/secret.txt", false},
        {"the word Update", "FILE", root.File("Update/secret.txt"), false},
        {"empty path", "FILE", "", false},
    };
    for (const auto& c : cases) {
        // The log size before the call shows whether this call alone added a line.
        const std::size_t before = DefaultLog().size();
        const std::string answer = user->IGetFile("a.txt", c.type, c.path);
        const auto log = DefaultLog();
        if (c.served) {
            EXPECT_EQ(DecodeStringBase64(answer), "inside") << c.name;
            EXPECT_EQ(log.size(), before) << c.name;
        } else {
            EXPECT_EQ(answer, "snil") << c.name;
            ASSERT_EQ(log.size(), before + 1) << c.name;
            EXPECT_EQ(log.back(),
                      "L1 An attempt to get file a.txt of type " + c.type + ". Path: " + c.path)
                << c.name;
        }
    }
    // A refused path must not also be reported as a missing file in the session log.
    for (const auto& entry : SessionLog())
        EXPECT_EQ(entry.find("Can not found"), std::string::npos) << entry;
}

// A missing file and an unknown type ("DOC") both answer snil and write the same "Can not found"
// line to the session log.
TEST_F(FileTransferTest, MissingFilesAndUnknownTypesAnswerSnilAndAreLogged) {
    const struct {
        const char* type;
        std::string path;
    } cases[] = {{"FILE", JoinPath(dir, "missing.txt")}, {"DOC", JoinPath(dir, "a.txt")}};
    for (const auto& c : cases) {
        EXPECT_EQ(user->IGetFile("x.txt", c.type, c.path), "snil") << c.type;
        EXPECT_EQ(SessionLog().back(),
                  "L1 UID: " + user->UserID + " Can not found file - x.txt , type - " + c.type)
            << c.type;
    }
}

TEST_F(FileTransferTest, LargeFilesGoInPartsSizedByFreeMemory) {
    const std::string bytes = RandomBytes(20 * MiB, 7);
    const std::string path = Put("big.bin", bytes);
    // 64 MiB / 640 * 64 is 104857 * 64 = 6710848 bytes, a tenth rounded down to a multiple of 64.
    // Three such parts take 20132544 bytes of the 20971520, leaving a last part of 838976.
    const std::int64_t tenth = 64 * MiB / 640 * 64; // a tenth of 64 MiB, as the rule rounds
    const struct {
        const char* name;
        std::int64_t memory;
        std::vector<std::int64_t> parts;
    } cases[] = {
        {"ample memory", 4096 * MiB, {8 * MiB, 8 * MiB, 4 * MiB}},
        {"no figure", 0, {8 * MiB, 8 * MiB, 4 * MiB}},
        {"64 MiB free", 64 * MiB, {tenth, tenth, tenth, 20 * MiB - 3 * tenth}},
    };
    for (const auto& c : cases) {
        // The lambda reads c by reference, which is valid because each case's parts are fetched
        // within the same loop pass.
        user->AvailableMemory = [&] { return c.memory; };
        std::string joined;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            // The first request is BPART, which starts the download; each PART continues from
            // where the previous part ended.
            const std::string part =
                DecodeStringBase64(user->IGetFile("big.bin", i == 0 ? "BPART" : "PART", path));
            EXPECT_EQ(static_cast<std::int64_t>(part.size()), c.parts[i]) << c.name << " " << i;
            joined += part;
        }
        // The file is done: a further part is refused without a missing-file line.
        const std::size_t logged = SessionLog().size();
        EXPECT_EQ(user->IGetFile("big.bin", "PART", path), "snil") << c.name;
        EXPECT_EQ(SessionLog().size(), logged) << c.name;
        // Joining the parts and comparing hashes shows that the parts are in order, with no gap or
        // overlap.
        const std::string copy = root.Write("copy.bin", joined);
        EXPECT_EQ(SHA256FileHex(copy), SHA256FileHex(path)) << c.name;
    }
}

// The size is the smallest of the bytes left, 8 MiB and memory / 640 * 64. A memory figure of zero
// or less, or one whose tenth rounds to zero (639 gives 0), leaves only the first two bounds: 1000
// bytes left with 639 gives 1000.
TEST(DownloadPartSizeTest, SmallestOfBytesLeftEightMiBAndATenthOfFreeMemory) {
    const struct {
        std::int64_t left, memory, size;
    } cases[] = {{10, 6400, 10},
                 {1000, 6400, 640},
                 {1000, 639, 1000},
                 {20 * MiB, 0, 8 * MiB},
                 {20 * MiB, -5, 8 * MiB},
                 {20 * MiB, 1000 * MiB, 8 * MiB},
                 {0, 6400, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(DownloadPartSize(c.left, c.memory), c.size) << c.left << " " << c.memory;
}

TEST_F(FileTransferTest, BPartStartsAgainAndEmptyFilesAnswerSizezero) {
    const std::string bytes = RandomBytes(100, 3);
    const std::string path = Put("small.bin", bytes);
    // 640 / 640 * 64 makes 64-byte parts, so the 100 bytes go as 64 and 36.
    user->AvailableMemory = [] { return std::int64_t{640}; }; // 64-byte parts
    EXPECT_EQ(DecodeStringBase64(user->IGetFile("s", "BPART", path)), bytes.substr(0, 64));
    // A second BPART restarts at the first byte instead of continuing.
    EXPECT_EQ(DecodeStringBase64(user->IGetFile("s", "BPART", path)), bytes.substr(0, 64));
    EXPECT_EQ(DecodeStringBase64(user->IGetFile("s", "PART", path)), bytes.substr(64));
    EXPECT_EQ(user->IGetFile("s", "PART", path), "snil");
    // PART on a file never started with BPART is refused.
    EXPECT_EQ(user->IGetFile("n", "PART", Put("never.txt", "x")), "snil");
    const std::string empty = Put("empty.txt", "");
    // An empty file answers sizezero to BPART and has no part to follow.
    EXPECT_EQ(user->IGetFile("e", "BPART", empty), "sizezero");
    EXPECT_EQ(user->IGetFile("e", "PART", empty), "snil");
}

// A DOCTYPE's SYSTEM name is rewritten to the web server's address and port under /dtd/, and the
// declaration gains encoding="UTF-8". A document without a DOCTYPE, or content that is not XML,
// comes back unchanged. Malformed XML answers snil.
TEST_F(FileTransferTest, XmlFilesPointTheirDocumentTypeAtTheWebServer) {
    App().SetAddress("10.0.0.5", "8080");
    const std::string withType =
        Put("form.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE form SYSTEM \"form.dtd\">\n"
                        "<form a=\"1\">x &amp; y</form>\n");
    EXPECT_EQ(DecodeStringBase64(user->IGetFile("form.xml", "XML", withType)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE form SYSTEM \"http://10.0.0.5:8080/dtd/form.dtd\">\n"
              "<form a=\"1\">x &amp; y</form>\n");
    const std::string plain = "<?xml version=\"1.0\"?><r>unchanged</r>";
    // The type is matched in any case and the file's extension plays no part.
    EXPECT_EQ(DecodeStringBase64(user->IGetFile("p.xml", "xml", Put("p.XML", plain))), plain);
    EXPECT_EQ(DecodeStringBase64(user->IGetFile("p.txt", "XML", Put("p.txt", "not xml"))),
              "not xml");
    // Outside entities are never read into the answer.
    root.Write("outside/secret.txt", "TOP SECRET");
    // The entity names a local file by file URL. The answer must not carry that file's text, yet
    // must still carry the web server's dtd address.
    const std::string entity =
        Put("e.xml", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + root.File("outside/secret.txt") +
                         "\">]><r>&x;</r>");
    const std::string answer = DecodeStringBase64(user->IGetFile("e.xml", "XML", entity));
    EXPECT_EQ(answer.find("TOP SECRET"), std::string::npos);
    EXPECT_NE(answer.find("http://10.0.0.5:8080/dtd/"), std::string::npos);
    EXPECT_EQ(user->IGetFile("bad.xml", "XML", Put("bad.xml", "<r><unclosed></r>")), "snil");
}

TEST_F(FileTransferTest, XmlWithoutAnApplicationPointsAtLocalhost) {
    TScriptedHost host;
    TServerUser alone(&host);
    const std::string path = JoinPath(ExcludeTrailingPathDelimiter(alone.TempDir), "d.xml");
    std::ofstream(path) << "<!DOCTYPE d SYSTEM \"d.dtd\"><d/>";
    EXPECT_EQ(DecodeStringBase64(alone.GetXMLFile(path)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE d SYSTEM \"http://localhost/dtd/d.dtd\">\n<d/>\n");
}

// IMAGE takes name.png and JIMAGE name.gif from config/img, matching the name in any case. TREE
// answers bin/tree.dat whatever the name. A name with a dot-dot or a separator of either kind, or
// one with no file, answers snil.
TEST_F(FileTransferTest, ImagesAreSingleNamesInTheImageFolder) {
    root.Write("bin/tree.dat", "tree bytes");
    root.Write("config/img/Logo.png", "png bytes");
    root.Write("config/img/anim.gif", "gif bytes");
    root.Write("config/secret.png", "secret");
    const struct {
        const char* type;
        const char* name;
        const char* content; // nullptr: "snil"
    } cases[] = {{"IMAGE", "logo", "png bytes"},   {"JIMAGE", "anim", "gif bytes"},
                 {"TREE", "any", "tree bytes"},    {"IMAGE", "../secret", nullptr},
                 {"IMAGE", "..\\secret", nullptr}, {"JIMAGE", "../img/anim", nullptr},
                 {"IMAGE", "none", nullptr}};
    for (const auto& c : cases) {
        const std::string answer = user->IGetFile(c.name, c.type, "");
        if (c.content)
            EXPECT_EQ(DecodeStringBase64(answer), c.content) << c.name;
        else
            EXPECT_EQ(answer, "snil") << c.name;
    }
}

// Links in config/img that lead to the config file, by absolute or relative target, are refused; a
// link to Logo.png within the folder is served. The secret must be absent from both the raw and
// the decoded answer.
TEST_F(FileTransferTest, LinksInServedFoldersNeverLeadOutOfThem) {
    root.Write("config/img/Logo.png", "png bytes");
    const std::string conf = root.File("config/eqir3-server.conf");
    fs::create_symlink(conf, root.File("config/img/conf.png"));
    fs::create_symlink("../eqir3-server.conf", root.File("config/img/relconf.png"));
    fs::create_symlink(conf, root.File("config/img/conf.gif"));
    fs::create_symlink("Logo.png", root.File("config/img/alias.png"));
    const struct {
        const char* type;
        const char* name;
        bool served;
    } cases[] = {
        {"IMAGE", "conf", false}, {"IMAGE", "relconf", false}, {"JIMAGE", "conf", false},
        {"IMAGE", "alias", true}, {"IMAGE", "Logo", true},
    };
    const std::string secret = root.Read("config/eqir3-server.conf");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name);
        const std::string answer = user->IGetFile(c.name, c.type, "");
        EXPECT_EQ(answer != "snil" && !answer.empty(), c.served) << answer;
        EXPECT_EQ(DecodeStringBase64(answer).find(secret), std::string::npos);
        EXPECT_EQ(answer.find(secret), std::string::npos);
    }
}

// ---------------------------------------------------------------- uploads

TEST_F(FileTransferTest, UploadInPartsArrivesWholeOnlyAtTheEnd) {
    const std::string bytes = RandomBytes(3 * MiB + 17, 11);
    const std::string target = JoinPath(dir, "upload.bin");
    const std::size_t cut1 = MiB, cut2 = 2 * MiB + 5;
    EXPECT_EQ(user->ISetFile(EncodeStringBase64(bytes.substr(0, cut1)), "PARTSTART", target), "Ok");
    EXPECT_EQ(user->ISetFile(EncodeStringBase64(bytes.substr(cut1, cut2 - cut1)), "part", target),
              "Ok");
    // Until PARTEND the target does not exist, and afterwards the folder holds only the target,
    // with no temporary file beside it.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(user->ISetFile(EncodeStringBase64(bytes.substr(cut2)), "PARTEND", target), "Ok");
    EXPECT_TRUE(Read(target) == bytes);
    EXPECT_EQ(Folder(), std::vector<std::string>{"upload.bin"});
    // A new PARTSTART on an unfinished upload starts it again from nothing.
    EXPECT_EQ(user->ISetFile(EncodeStringBase64("abc"), "PARTSTART", target), "Ok");
    EXPECT_EQ(user->ISetFile(EncodeStringBase64("xyz"), "PARTSTART", target), "Ok");
    EXPECT_EQ(user->ISetFile(EncodeStringBase64("1"), "PARTEND", target), "Ok");
    EXPECT_EQ(Read(target), "xyz1");
}

// snil in any case, with blanks, line breaks or control bytes around it, cancels. Data that is not
// base64 also cancels. PART and PARTEND without a PARTSTART name the missing beginning. A type not
// matched in full, such as ART, which appears inside PART, answers empty.
TEST_F(FileTransferTest, UploadAnswers) {
    const std::string target = JoinPath(dir, "f.txt");
    const struct {
        const char* name;
        std::string data;
        std::string type;
        std::string answer;
    } cases[] = {
        {"whole file", EncodeStringBase64("hello"), "FILE", "Ok"},
        {"cancelled file", "snil", "FILE", "Cancel"},
        {"cancelled part", "SNIL", "PARTSTART", "Cancel"},
        {"cancelled in mixed case between line breaks", "\r\nsNiL\t", "FILE", "Cancel"},
        {"cancelled part between blanks", " \x01Snil \r\n", "PART", "Cancel"},
        {"bad data", "@@not base64@@", "FILE", "Cancel"},
        {"part without a start", EncodeStringBase64("x"), "PART", "Can't find file beginning"},
        {"end without a start", EncodeStringBase64("x"), "PARTEND", "Can't find file beginning"},
        {"unknown type", EncodeStringBase64("x"), "BLOB", ""},
        {"type inside a word", EncodeStringBase64("x"), "ART", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user->ISetFile(c.data, c.type, target), c.answer) << c.name;
    ASSERT_FALSE(DefaultLog().empty());
    // File contents never reach the log, only their size.
    const auto log = ServerLog();
    for (const auto& line : log)
        EXPECT_EQ(line.find(EncodeStringBase64("hello")), std::string::npos) << line;
    // The logged size is that of the data as sent: "hello" encodes to the 8 characters aGVsbG8=,
    // so the line says <8 bytes>, not 5.
    EXPECT_NE(
        std::find(log.begin(), log.end(),
                  "L4 UID: " + user->UserID + " ISetFile <8 bytes>, type: FILE, path: " + target),
        log.end());
    // Only the whole file changed anything; nothing half-written is left beside it.
    EXPECT_EQ(Read(target), "hello");
    EXPECT_EQ(Folder(), std::vector<std::string>{"f.txt"});
}

// A part that fails to decode answers a message that is logged as an L1 error. The pending upload
// stays as it was, so PARTEND completes it as "abcdef" without the bad part.
TEST_F(FileTransferTest, BadPartDataChangesNothing) {
    const std::string target = JoinPath(dir, "p.txt");
    EXPECT_EQ(user->ISetFile(EncodeStringBase64("abc"), "PARTSTART", target), "Ok");
    const std::string answer = user->ISetFile("%%%%", "PART", target);
    EXPECT_NE(answer, "Ok");
    ASSERT_FALSE(answer.empty());
    ASSERT_FALSE(DefaultLog().empty());
    EXPECT_EQ(DefaultLog().back(), "L1 Error in TServerUser.ISetFile : " + answer);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(user->ISetFile(EncodeStringBase64("def"), "PARTEND", target), "Ok");
    EXPECT_EQ(Read(target), "abcdef");
}

// Each refusal answers snil and logs <12 bytes>, the length of "payload" in base64. The folder
// itself and a relative path count as outside, and the link's target keeps its text.
TEST_F(FileTransferTest, UploadsLandOnlyInsideTheSessionFolder) {
    root.Write("outside/victim.txt", "original");
    fs::create_symlink(root.File("outside/victim.txt"), JoinPath(dir, "link.txt"));
    const std::string data = EncodeStringBase64("payload");
    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"outside", root.File("outside/victim.txt")},
        {"dot-dot", dir + "/../../outside/victim.txt"},
        {"link to outside", dir + "/link.txt"},
        {"the folder itself", dir},
        {"relative", "victim.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(user->ISetFile(data, "FILE", c.path), "snil") << c.name;
        EXPECT_EQ(DefaultLog().back(),
                  "L1 An attempt to set file <12 bytes> of type FILE. Path: " + c.path)
            << c.name;
    }
    EXPECT_EQ(root.Read("outside/victim.txt"), "original");
}

// Every upload type is refused and logged "without a login" while the session is not logged in.
// The same call succeeds once IsLoggedIn is set.
TEST_F(FileTransferTest, ASessionNobodyLoggedInStoresNothing) {
    user->IsLoggedIn = false;
    const std::string target = JoinPath(dir, "f.txt");
    const std::string data = EncodeStringBase64("payload");
    for (const char* type : {"FILE", "PARTSTART", "PART", "PARTEND"}) {
        EXPECT_EQ(user->ISetFile(data, type, target), "snil") << type;
        EXPECT_EQ(DefaultLog().back(), "L1 An attempt to set file <12 bytes> of type " +
                                           std::string(type) + " without a login. Path: " + target)
            << type;
    }
    EXPECT_EQ(Folder(), std::vector<std::string>{});
    // The same upload once the session is logged in.
    user->IsLoggedIn = true;
    EXPECT_EQ(user->ISetFile(data, "FILE", target), "Ok");
    EXPECT_EQ(Read(target), "payload");
}

// A user built on a null host answers empty and writes nothing.
TEST_F(FileTransferTest, WithoutAnApplicationNothingIsStored) {
    TServerUser alone(nullptr);
    const std::string target = JoinPath(ExcludeTrailingPathDelimiter(alone.TempDir), "f.txt");
    EXPECT_EQ(alone.ISetFile(EncodeStringBase64("x"), "FILE", target), "");
    EXPECT_FALSE(fs::exists(target));
}

// ---------------------------------------------------------------- the office's receipt

/// Where the program's writer for refused receipts stands in: the file it was given.
std::string receiptRoomGivenFile;

// Records the file it was given so the test can check that the receipt room received the target
// path, then writes the bytes there and reports success.
bool WriteIntoReceiptRoomForTest(const std::string& file, const std::string& bytes, std::string&) {
    receiptRoomGivenFile = file;
    std::ofstream(file, std::ios::binary) << bytes;
    return true;
}

/// The data folder refusing writes, and the writer for refused receipts, while it lives.
struct TFullDataFolderForTest {
    // Clears the record of the last call, installs writer (nullptr for no room), then refuses
    // durable writes. The destructor undoes both in reverse order, so each case starts with writes
    // allowed again.
    explicit TFullDataFolderForTest(TRefusedReceiptWriter writer) {
        receiptRoomGivenFile.clear();
        SetRefusedReceiptWriter(writer);
        SetDurableWritesRefused(true);
    }
    ~TFullDataFolderForTest() {
        SetDurableWritesRefused(false);
        SetRefusedReceiptWriter(nullptr);
    }
};

// The office's receipt uploaded to where the session awaits it while the data folder is full,
// whole or in parts: the room held for receipts takes it there, whole, where its check reads it.
// Without that room the session holds it in memory for its check and the upload is accepted;
// nothing of it is left on the disk. Any other upload to the full folder still fails.
TEST_F(FileTransferTest, AReceiptTheDataFolderRefusesTakesTheRoomHeldForReceipts) {
    // Uploads to the awaited receipt's path succeed whole or in parts: through the room when a
    // writer is installed, or into HeldReceipt when none is. Other files fail. The folder ends
    // with only the two files the room wrote.
    const std::string bytes = RandomBytes(300000, 5);
    const struct {
        const char* name;
        bool parts;
        bool room;
        bool awaited; ///< the file is the receipt the session awaits
        bool lands;
        bool held;
    } cases[] = {
        {"whole, room held", false, true, true, true, false},
        {"in parts, room held", true, true, true, true, false},
        {"whole, no room", false, false, true, false, true},
        {"in parts, no room", true, false, true, false, true},
        {"another file whole, no room", false, false, false, false, false},
        {"another file in parts, no room", true, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Another file fails as a full disk fails it: no folder takes it.
        const std::string target =
            JoinPath(dir, std::string(c.awaited ? "" : "gone/") + (c.parts ? "p" : "w") +
                              (c.room ? "-room" : "") + ".rpt");
        // ReceiptUpload and HeldReceipt are set afresh in each case, because the same user carries
        // over from one case to the next.
        user->ReceiptUpload = c.awaited ? target : JoinPath(dir, "awaited.rpt");
        user->HeldReceipt.clear();
        const TFullDataFolderForTest full(c.room ? &WriteIntoReceiptRoomForTest : nullptr);
        std::string answer;
        if (c.parts) {
            const std::string started =
                user->ISetFile(EncodeStringBase64(bytes.substr(0, 100000)), "PARTSTART", target);
            const std::string part =
                user->ISetFile(EncodeStringBase64(bytes.substr(100000, 100000)), "PART", target);
            // The first parts are accepted only for the awaited receipt, and nothing is written
            // before PARTEND.
            EXPECT_EQ(started == "Ok" && part == "Ok", c.awaited) << started << " / " << part;
            EXPECT_FALSE(fs::exists(target)) << "before the last part";
            answer = user->ISetFile(EncodeStringBase64(bytes.substr(200000)), "PARTEND", target);
        } else {
            answer = user->ISetFile(EncodeStringBase64(bytes), "FILE", target);
        }
        // Ok means the receipt either landed through the room or is held in memory. A whole file
        // that did neither answers Cancel.
        EXPECT_EQ(answer == "Ok", c.lands || c.held) << answer;
        if (!c.parts && !c.lands && !c.held) {
            EXPECT_EQ(answer, "Cancel");
        }
        // The room writer is called only in cases that install it, and then with the target path.
        EXPECT_EQ(receiptRoomGivenFile, c.room ? target : std::string());
        EXPECT_EQ(fs::exists(target), c.lands);
        if (c.lands) {
            EXPECT_TRUE(Read(target) == bytes);
        }
        EXPECT_TRUE(user->HeldReceipt == (c.held ? bytes : std::string()))
            << user->HeldReceipt.size() << " bytes held";
        if (c.held) {
            // A held receipt is announced by the last default log line.
            EXPECT_TRUE(DefaultLog().back().ends_with(
                "; the office's receipt is held in memory for its check"))
                << DefaultLog().back();
        }
    }
    // Nothing half-written is left beside them.
    EXPECT_EQ(Folder(), (std::vector<std::string>{"p-room.rpt", "w-room.rpt"}));
}

} // namespace
} // namespace eqir::test
