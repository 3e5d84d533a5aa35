// The durable send queue on its own: records on disk, one transmitter, order, hand-over,
// failures counted and records found at start, with transmissions recorded by the test.

#include "gateway/sending/pms_send_queue.h"

#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace eqir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// What the transmitter did, in order.
struct TLog {
    // Guards Events, since the queue's transmitter thread adds entries while the test thread reads
    // them.
    std::mutex Mutex;
    std::vector<std::string> Events;
    void Add(const std::string& event) {
        std::lock_guard lock(Mutex);
        Events.push_back(event);
    }
    // Returns a copy taken under the lock, so callers can compare it while the transmitter may
    // still be appending.
    std::vector<std::string> Get() {
        std::lock_guard lock(Mutex);
        return Events;
    }
};

// Each test gets a fresh temporary folder, so the queue and work folders start empty. log collects
// what the three callbacks given to Start report, and onDisk collects the record file as read
// during each transmission.
class SendQueueTest : public ::testing::Test {
protected:
    // One file per record, named by its id plus ".rec", is kept here. FilesIn and ReadRecordFile
    // look at this folder directly.
    std::string QueueDir() const { return dir.File("data/gateway/sendqueue"); }
    // The work folders handed to the transmitter lie below this one, one per record id. The tests
    // expect it to be empty once the queue has finished with them.
    std::string SendDir() const { return dir.File("data/gateway/send"); }

    std::unique_ptr<TPMSSendQueue> MakeQueue() {
        return std::make_unique<TPMSSendQueue>(QueueDir(), SendDir(), nullptr);
    }

    /// Starts with a transmitter that logs "send <form>" (after marking the record), fails for
    /// the forms in `failing` and waits while `hold` is set.
    void Start(TPMSSendQueue& queue) {
        // The callbacks are, in order: the transmitter, the one called for a record found
        // interrupted at start, and the one called when a record fails.
        queue.Start(
            [this](const TPMSSendRecord& record, const std::string& folder, const TPMSSendQueue::TMark& mark) {
                // Every transmission must be handed a work folder that exists and is empty.
                EXPECT_TRUE(fs::is_directory(folder));
                EXPECT_TRUE(fs::is_empty(folder)) << folder;
                // Marks the record transmitting with a count 100 above its retry, so the mark can
                // be told apart from the retry line. A record added with retry 1 shows
                // "0000000101" in its slot.
                mark(record.Retry + 100);
                // The record on disk says "transmitting" while the transmission runs.
                onDisk.Add(ReadRecordFile(record.Id));
                // A test sets hold to keep a transmission running, for example to stop the queue
                // in the middle of one.
                while (hold.load())
                    std::this_thread::sleep_for(1ms);
                // The exception's text becomes the reason given to the failed callback, as in
                // "failed 21: no stored package".
                if (failing.count(record.FormId))
                    throw std::runtime_error("no stored package");
                log.Add("send " + std::to_string(record.FormId));
            },
            [this](const TPMSSendRecord& record, const std::string& folder) {
                // The folder string ends in a separator, since the receipt name is appended to it
                // directly. " with receipt" is added when a package.rpt was left in the work
                // folder.
                log.Add("recover " + std::to_string(record.FormId) + " " + record.State + " " +
                        std::to_string(record.Retry) + (fs::exists(folder + "package.rpt") ? " with receipt" : ""));
            },
            [this](const TPMSSendRecord& record, const std::string&, const std::string& reason) {
                log.Add("failed " + std::to_string(record.FormId) + ": " + reason);
            });
    }

    // Reads the whole file in binary; a missing file gives an empty string.
    std::string ReadRecordFile(const std::string& id) {
        std::ifstream in(QueueDir() + "/" + id + ".rec", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The error_code overload lists a missing folder as empty instead of throwing. Sorting keeps
    // comparisons independent of directory order.
    std::vector<std::string> FilesIn(const std::string& folder) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Waits for both an empty queue and at least `events` callback entries, so later checks of log
    // see every expected line.
    bool Drained(TPMSSendQueue& queue, std::size_t events) {
        return test::WaitUntil([&] { return queue.Count() == 0 && log.Get().size() >= events; });
    }

    // Declared before database, whose initializer writes through it; member order makes sure it
    // exists first.
    test::TempDir dir;
    /// A database file the records name (a plain path that is gone refuses a record).
    const std::string database = dir.Write("db/demo.fdb", "");
    TLog log, onDisk;
    std::set<int> failing;
    // Atomic because the test thread sets it while the transmitter thread polls it.
    std::atomic<bool> hold{false};
};

/// A queued record of the demo database.
TPMSSendRecord DemoRecord(const std::string& id, int formId, const std::string& language, int retry) {
    // State is left at its default, which the first round trip reads back as queued.
    TPMSSendRecord record;
    record.Id = id;
    record.FormId = formId;
    record.DatabasePath = "/srv/eqir/demo.fdb";
    record.Language = language;
    record.Retry = retry;
    return record;
}

// Text and Parse must round-trip, records without a slot must still read, and each single kind of
// damage must be refused with its exact reason.
TEST(SendRecordTest, RecordsReadBackAndDamagedOnesAreRefused) {
    TPMSSendRecord record = DemoRecord("0000000000000042", 301, "de", 2);
    TPMSSendRecord back;
    std::string reason;
    ASSERT_TRUE(TPMSSendRecord::Parse(record.Text(), back, reason)) << reason;
    EXPECT_EQ(back.Text(), record.Text());
    EXPECT_EQ(back.State, SendRecordQueued);
    // Text writes the fixed-width mark slot as the first line, so a record built in memory reads
    // back with HasMarkSlot set.
    EXPECT_TRUE(back.HasMarkSlot);
    record.State = SendRecordTransmitting;
    record.Retry = 12;
    ASSERT_TRUE(TPMSSendRecord::Parse(record.Text(), back, reason)) << reason;
    EXPECT_EQ(back.Text(), record.Text());
    EXPECT_EQ(back.State, SendRecordTransmitting);
    EXPECT_EQ(back.Retry, 12);

    // A record as an older server wrote it: a state line, no slot.
    const std::string good = "id=0000000000000042\nformid=301\ndatabase=/srv/eqir/demo.fdb\nlanguage=de\n"
                             "state=queued\nretry=2\n";
    // good has a state line and no slot; it parses with HasMarkSlot false.
    ASSERT_TRUE(TPMSSendRecord::Parse(good, back, reason)) << reason;
    EXPECT_EQ(back.State, SendRecordQueued);
    EXPECT_EQ(back.Retry, 2);
    EXPECT_FALSE(back.HasMarkSlot);
    record.State = SendRecordQueued;
    record.Retry = 2;
    // slotted is the same record written with a slot, used by the cases that need one.
    const std::string slotted = record.Text();
    struct Case {
        const char* Name;
        std::string Text;
        std::string Reason;
    };
    // Replaces only the first occurrence, which is enough because each target string appears once.
    auto replacedIn = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    auto replaced = [&](const std::string& from, const std::string& to) { return replacedIn(good, from, to); };
    // A text whose last line lacks its newline counts as truncated. Moving the slot line to the
    // end gives "mark not first".
    const Case cases[] = {
        {"empty", "", "truncated"},
        {"truncated in the last line", good.substr(0, good.size() - 3), "truncated"},
        {"garbage", std::string("\x01\x02garbage\n", 10), "line without \"=\": \x01\x02garbage"},
        {"no retry", good.substr(0, good.find("retry=")), "no field retry"},
        {"id of letters", replaced("0000000000000042", "00000000000000ab"), "bad id"},
        {"short id", replaced("0000000000000042", "42"), "bad id"},
        {"form id of letters", replaced("formid=301", "formid=x1"), "bad form id"},
        {"negative form id", replaced("formid=301", "formid=-1"), "bad form id"},
        {"huge form id", replaced("formid=301", "formid=99999999999"), "bad form id"},
        {"no database", replaced("database=/srv/eqir/demo.fdb", "database="), "bad database"},
        {"control character in the database", replaced("demo.fdb", std::string("de\rmo.fdb")), "bad database"},
        {"unknown state", replaced("state=queued", "state=sent"), "bad state"},
        {"negative retry", replaced("retry=2", "retry=-2"), "bad retry count"},
        {"repeated field", good + "formid=302\n", "repeated field formid"},
        {"slot and state line", slotted + "state=queued\n", "both mark and state"},
        {"slot without retry", slotted.substr(0, slotted.find("retry=")), "no field retry"},
        {"slot not first", slotted.substr(slotted.find('\n') + 1) + slotted.substr(0, slotted.find('\n') + 1),
         "mark not first"},
        {"slotted id of letters", replacedIn(slotted, "0000000000000042", "00000000000000ab"), "bad id"},
        {"slotted negative retry", replacedIn(slotted, "retry=2", "retry=-2"), "bad retry count"},
    };
    for (const Case& c : cases) {
        TPMSSendRecord out;
        std::string why;
        EXPECT_FALSE(TPMSSendRecord::Parse(c.Text, out, why)) << c.Name;
        EXPECT_EQ(why, c.Reason) << c.Name;
    }
}

// The mark slot is overwritten in place. Whatever subset of its bytes a crash leaves, the record
// must parse, and it must read as transmitting unless the slot is still byte for byte the queued
// one.
TEST(SendRecordTest, AMarkTornByACrashReadsAsTransmittingNeverAsQueued) {
    const TPMSSendRecord record = DemoRecord("0000000000000043", 302, "en", 3);
    const std::string queued = record.Text();
    TPMSSendRecord marked = record;
    marked.State = SendRecordTransmitting;
    marked.Retry = 7;
    const std::string whole = marked.Text();
    // Equal length is what lets the mark be written over the old slot without moving the fields
    // after it.
    ASSERT_EQ(queued.size(), whole.size());
    // The slot is 28 bytes: "mark=" at 0–4, the state word at 5–16, a space at 17 and the
    // ten-digit count at 18–27.
    const std::size_t slotEnd = queued.find('\n');
    // Which bytes of the slot reached the disk: the new one's where `fromNew` says so.
    const auto torn = [&](const std::function<bool(std::size_t)>& fromNew) {
        std::string text = queued;
        for (std::size_t i = 0; i < slotEnd; ++i)
            if (fromNew(i))
                text[i] = whole[i];
        return text;
    };
    struct Case {
        const char* Name;
        std::string Text;
        const char* State;
        int Retry;
    };
    std::vector<Case> cases = {
        {"nothing written", torn([](std::size_t) { return false; }), SendRecordQueued, 3},
        {"all written", torn([](std::size_t) { return true; }), SendRecordTransmitting, 7},
        {"every other byte", torn([](std::size_t i) { return i % 2 == 0; }), SendRecordTransmitting, 3},
        {"the state word only", torn([](std::size_t i) { return i < 17; }), SendRecordTransmitting, 3},
        {"the count only", torn([](std::size_t i) { return i > 17; }), SendRecordTransmitting, 3},
    };
    // Every cut of the slot, its head written and its tail not, and the other way round.
    for (std::size_t cut = 1; cut < slotEnd; ++cut) {
        // With cut 3, the head case copies only bytes of "mark=", which are equal in both texts,
        // so the text stays queued. The tail case copies everything from byte 3 on and so matches
        // the whole mark.
        cases.push_back({"head", torn([cut](std::size_t i) { return i < cut; }), SendRecordTransmitting, 3});
        cases.push_back({"tail", torn([cut](std::size_t i) { return i >= cut; }), SendRecordTransmitting, 3});
    }
    for (const Case& c : cases) {
        TPMSSendRecord back;
        std::string reason;
        ASSERT_TRUE(TPMSSendRecord::Parse(c.Text, back, reason)) << c.Name << ": " << reason;
        // A cut inside the equal "mark=" prefix or the separating space leaves the slot as it was.
        const bool unchanged = c.Text == queued, complete = c.Text.compare(0, slotEnd, whole, 0, slotEnd) == 0;
        EXPECT_EQ(back.State, unchanged ? SendRecordQueued : std::string(c.State)) << c.Name << ": " << c.Text;
        // The count 7 is used only when the whole new slot is present; otherwise the retry line's
        // 3 is. In "the count only", the state word is still the queued one, yet the record reads
        // as transmitting.
        EXPECT_EQ(back.Retry, complete ? 7 : unchanged ? 3 : c.Retry) << c.Name << ": " << c.Text;
    }
}

TEST_F(SendQueueTest, ARecordIsWholeOnDiskWhenAddReturnsAndADuplicateAddsNone) {
    auto queue = MakeQueue();
    bool added = false;
    ASSERT_TRUE(queue->Add(301, database, "en", 3, &added));
    EXPECT_TRUE(added);
    const auto records = queue->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(FilesIn(QueueDir()), (std::vector<std::string>{records[0].Id + ".rec"}));
    // A queued record already carries the slot, with placeholders where a mark's count will go, so
    // a later mark can overwrite it in place.
    EXPECT_EQ(ReadRecordFile(records[0].Id), "mark=queued       ----------\nid=" + records[0].Id +
                                                 "\nformid=301\ndatabase=" + database + "\nlanguage=en\nretry=3\n");
    // The queue folder may be accessed only by its owner: owner_all, with no group or other bits.
    EXPECT_EQ(fs::status(QueueDir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The same application of the same database once; another database's is its own.
    ASSERT_TRUE(queue->Add(301, database, "de", 3, &added));
    EXPECT_FALSE(added);
    // A different database path makes another record, even if it does not exist. Paths are refused
    // only when records are read at start.
    ASSERT_TRUE(queue->Add(301, "/db/production.fdb", "en", 0, &added));
    EXPECT_TRUE(added);
    EXPECT_EQ(FilesIn(QueueDir()).size(), 2u);
    // A record that would not read back is not written.
    EXPECT_FALSE(queue->Add(302, "/db/x\ny.fdb", "en", 0, &added));
    EXPECT_FALSE(added);
    EXPECT_EQ(queue->Count(), 2u);
}

// A file standing where the queue folder should be makes the record write fail.
TEST_F(SendQueueTest, AFailedWriteAddsNothing) {
    auto queue = MakeQueue();
    fs::remove_all(QueueDir());
    dir.Write("data/gateway/sendqueue", "a file where the folder was");
    bool added = true;
    EXPECT_FALSE(queue->Add(301, database, "en", 0, &added));
    EXPECT_FALSE(added);
    EXPECT_EQ(queue->Count(), 0u);
}

// Three records added before Start go out in the order they were added, each once. Their work
// folders and record files are removed afterwards.
TEST_F(SendQueueTest, RecordsAreSentOnceEachInOrderAndTheFolderIsEmptiedAfterwards) {
    auto queue = MakeQueue();
    for (int form : {11, 12, 13})
        ASSERT_TRUE(queue->Add(form, database, "en", 1));
    Start(*queue);
    queue->Wake();
    ASSERT_TRUE(Drained(*queue, 3));
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"send 11", "send 12", "send 13"}));
    // Each was "transmitting" with the retry count of its start while it was sent.
    for (const std::string& text : onDisk.Get()) {
        // The first 29 bytes are the slot and its newline; 1 + 100 from the fixture's mark call
        // gives 0000000101.
        EXPECT_EQ(text.substr(0, 29), "mark=transmitting 0000000101\n") << text;
        // Marking rewrites only the slot, so the retry line keeps the count the record was added
        // with.
        EXPECT_NE(text.find("\nretry=1\n"), std::string::npos) << text;
    }
    queue->Stop(1s);
    EXPECT_TRUE(FilesIn(QueueDir()).empty());
    EXPECT_TRUE(FilesIn(SendDir()).empty());
}

// Each transmission fills its work folder with 300 files of 4096 bytes. The folders are checked as
// soon as Count reaches zero, in three rounds, so their removal must already be finished by then.
TEST_F(SendQueueTest, AnEmptyQueueHasNoWorkFolderLeftWithoutAStop) {
    auto queue = MakeQueue();
    // Folders worth some time to remove, so a removal still running would be seen.
    queue->Start(
        [&](const TPMSSendRecord& record, const std::string& folder, const TPMSSendQueue::TMark& mark) {
            mark(record.Retry);
            for (int i = 0; i < 300; ++i)
                std::ofstream(folder + "part" + std::to_string(i) + ".bin") << std::string(4096, 'p');
            log.Add("send " + std::to_string(record.FormId));
        },
        [](const TPMSSendRecord&, const std::string&) {},
        [&](const TPMSSendRecord& record, const std::string&, const std::string& reason) {
            log.Add("failed " + std::to_string(record.FormId) + ": " + reason);
        });
    for (int round = 0; round < 3; ++round) {
        for (int form : {61, 62, 63, 64})
            ASSERT_TRUE(queue->Add(form + 10 * round, database, "en", 0));
        queue->Wake();
        ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
        EXPECT_TRUE(FilesIn(SendDir()).empty()) << "round " << round;
        EXPECT_TRUE(FilesIn(QueueDir()).empty()) << "round " << round;
    }
    EXPECT_EQ(log.Get().size(), 12u);
    queue->Stop(1s);
}

// The failure is reported for its record, that record is removed, and the queue goes on to the
// next one.
TEST_F(SendQueueTest, AFailingRecordIsCountedAndTheNextOneSent) {
    auto queue = MakeQueue();
    failing = {21};
    for (int form : {21, 22})
        ASSERT_TRUE(queue->Add(form, database, "en", 0));
    Start(*queue);
    queue->Wake();
    ASSERT_TRUE(Drained(*queue, 2));
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"failed 21: no stored package", "send 22"}));
    queue->Stop(1s);
    EXPECT_TRUE(FilesIn(QueueDir()).empty());
}

TEST_F(SendQueueTest, EightThreadsAppendingWhileItDrainsHaveEachRecordSentOnce) {
    auto queue = MakeQueue();
    Start(*queue);
    // 200 records in all. Form ids of 1000 × (t + 1) + i keep each thread's ids in its own
    // thousand, so form / 1000 names the thread.
    constexpr int Threads = 8, PerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                EXPECT_TRUE(queue->Add(1000 * (t + 1) + i, database, "en", 0));
                queue->Wake();
            }
        });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(Drained(*queue, Threads * PerThread));
    const auto events = log.Get();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(Threads * PerThread));
    std::set<std::string> distinct(events.begin(), events.end());
    EXPECT_EQ(distinct.size(), events.size());
    // Each thread's records went out in the order it added them.
    std::map<int, int> last;
    for (const std::string& event : events) {
        // substr(5) drops the "send " prefix before the form id is read.
        const int form = std::stoi(event.substr(5));
        const int thread = form / 1000;
        EXPECT_TRUE(!last.count(thread) || last[thread] < form) << event;
        last[thread] = form;
    }
    queue->Stop(1s);
    EXPECT_TRUE(FilesIn(QueueDir()).empty());
}

// Records without a slot are planted before the queue exists. At start each one is recovered, sent
// or set aside, and stray files and folders are removed.
TEST_F(SendQueueTest, AStartDecidesInterruptedRecordsAndSendsTheQueuedOnes) {
    auto writeRecord = [&](const std::string& id, int form, const std::string& state, int retry,
                           const std::string& path) {
        dir.Write("data/gateway/sendqueue/" + id + ".rec",
                  "id=" + id + "\nformid=" + std::to_string(form) + "\ndatabase=" + path +
                      "\nlanguage=en\nstate=" + state + "\nretry=" + std::to_string(retry) + "\n");
    };
    const std::string existingDb = database;
    // Found transmitting with a receipt in its work folder, so it is recovered, not sent.
    writeRecord("0000000000000001", 31, "transmitting", 4, existingDb);
    dir.Write("data/gateway/send/0000000000000001/package.rpt", "receipt bytes");
    writeRecord("0000000000000002", 32, "queued", 0, existingDb);
    // Not a plain path, so it is not refused as missing; the record is sent.
    writeRecord("0000000000000003", 33, "queued", 0, "server:/db/demo.fdb");
    // A plain path that no longer exists, so the record is set aside as bad.
    writeRecord("0000000000000004", 34, "queued", 0, dir.File("db/vanished.fdb"));
    dir.Write("data/gateway/sendqueue/0000000000000005.rec", "id=0000000000000005\nformid=35\ndatab");
    dir.Write("data/gateway/sendqueue/0000000000000006.rec", std::string(20000, 'x'));
    // The file name says 9 but the id inside says 8, so the record is refused.
    dir.Write("data/gateway/sendqueue/0000000000000009.rec",
              "id=0000000000000008\nformid=39\ndatabase=" + existingDb + "\nlanguage=en\nstate=queued\nretry=0\n");
    // A temporary file from an unfinished write; it is gone after the start.
    dir.Write("data/gateway/sendqueue/0000000000000007.rec.tmp", "id=0000000000000007\n");
    // A work folder whose record is gone; it is removed as well.
    dir.Write("data/gateway/send/0000000000000099/left.zip", "from a record long gone");

    auto queue = MakeQueue();
    Start(*queue);
    queue->Wake();
    ASSERT_TRUE(Drained(*queue, 3));
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"recover 31 transmitting 4 with receipt", "send 32", "send 33"}));
    // An older record is marked by writing it anew, with the slot.
    ASSERT_EQ(onDisk.Get().size(), 2u);
    // Record 32 had no slot and retry 0. Its mark reads 0 + 100 = 0000000100, written by rewriting
    // the file with a slot.
    EXPECT_EQ(onDisk.Get()[0].substr(0, 29), "mark=transmitting 0000000100\n") << onDisk.Get()[0];
    queue->Stop(1s);
    // Refused records are kept, renamed with .bad, and they are all that remain.
    EXPECT_EQ(FilesIn(QueueDir()),
              (std::vector<std::string>{"0000000000000004.rec.bad", "0000000000000005.rec.bad",
                                        "0000000000000006.rec.bad", "0000000000000009.rec.bad"}));
    EXPECT_TRUE(FilesIn(SendDir()).empty());
    // New records come after those found.
    auto again = MakeQueue();
    ASSERT_TRUE(again->Add(40, existingDb, "en", 0));
    Start(*again);
    ASSERT_TRUE(Drained(*again, 4));
    again->Stop(1s);
}

TEST_F(SendQueueTest, ARecordWhoseMarkACrashToreIsDecidedAtTheNextStartNeverSent) {
    // The queue is destroyed without ever starting, which leaves all four records on disk with
    // retry 2.
    auto queue = MakeQueue();
    for (int form : {71, 72, 73, 74})
        ASSERT_TRUE(queue->Add(form, database, "en", 2));
    const auto records = queue->Records();
    ASSERT_EQ(records.size(), 4u);
    queue.reset();
    // The process ended while writing marks: what reached the disk of each slot.
    const auto plant = [&](const TPMSSendRecord& record, std::size_t at, const std::string& bytes) {
        // Opening for both input and output does not truncate the file, so the write overwrites
        // bytes in place, like a partial mark.
        std::fstream file(QueueDir() + "/" + record.Id + ".rec", std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(at));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(file.good());
    };
    // Byte 5 starts the state word and byte 18 the count. The third record is left untouched.
    plant(records[0], 5, "transmi");              // the head of the new slot
    plant(records[1], 18, "0000000009");          // its count only
    plant(records[3], 5, "transmitting 0000000009"); // a whole mark
    auto again = MakeQueue();
    Start(*again);
    again->Wake();
    ASSERT_TRUE(Drained(*again, 4));
    // Each changed slot is recovered, with retry 2 from the retry line unless the mark is whole
    // (9). The untouched record is sent.
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"recover 71 transmitting 2", "recover 72 transmitting 2",
                                                   "send 73", "recover 74 transmitting 9"}));
    again->Stop(1s);
    EXPECT_TRUE(FilesIn(QueueDir()).empty());
}

// When the record file has been removed or replaced before marking, the mark fails, the record is
// failed without being transmitted, and the next record is still sent.
TEST_F(SendQueueTest, AMarkThatCannotBeWrittenFailsItsRecordBeforeAnythingIsSent) {
    struct Case {
        const char* Name;
        std::function<void(const std::string& file)> Fault;
        std::string Reason;
    };
    const Case cases[] = {
        {"record file gone", [](const std::string& file) { fs::remove(file); }, "No such file or directory"},
        {"record file replaced",
         [&](const std::string& file) {
             // The same fields are written without a slot, in place of the queued file.
             std::ofstream(file) << "id=0000000000000001\nformid=81\ndatabase=" << database
                                 << "\nlanguage=en\nstate=queued\nretry=0\n";
         },
         "the record file <file> is not the one queued"},
    };
    // Every case makes a new queue over the shared folder, and each case ends with that folder
    // empty.
    for (const Case& c : cases) {
        auto queue = MakeQueue();
        TLog seen;
        for (int form : {81, 82})
            ASSERT_TRUE(queue->Add(form, database, "en", 0));
        // The first listed record is form 81's, which is the one the fault targets.
        const std::string file = QueueDir() + "/" + queue->Records()[0].Id + ".rec";
        queue->Start(
            [&](const TPMSSendRecord& record, const std::string&, const TPMSSendQueue::TMark& mark) {
                if (record.FormId == 81)
                    c.Fault(file);
                // For form 81, mark does not return to the callback: no "send 81" is logged.
                mark(record.Retry);
                seen.Add("send " + std::to_string(record.FormId));
            },
            [&](const TPMSSendRecord& record, const std::string&) {
                seen.Add("recover " + std::to_string(record.FormId));
            },
            [&](const TPMSSendRecord& record, const std::string&, const std::string& reason) {
                seen.Add("failed " + std::to_string(record.FormId) + ": " + reason);
            });
        queue->Wake();
        ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0 && seen.Get().size() == 2; })) << c.Name;
        std::string reason = c.Reason;
        // The expected reason names the actual record file path.
        if (const auto at = reason.find("<file>"); at != std::string::npos)
            reason.replace(at, 6, file);
        EXPECT_EQ(seen.Get(), (std::vector<std::string>{"failed 81: the record could not be marked: " + reason,
                                                        "send 82"}))
            << c.Name;
        queue->Stop(1s);
        EXPECT_TRUE(FilesIn(QueueDir()).empty()) << c.Name;
    }
}

// Stop does not wait for a held transmission. The record stays marked on disk for whichever queue
// starts next.
TEST_F(SendQueueTest, AStopLeavesARunningTransmissionToTheNextStart) {
    auto queue = MakeQueue();
    for (int form : {51, 52})
        ASSERT_TRUE(queue->Add(form, database, "en", 7));
    // Set before Start so the first transmission blocks right after its mark.
    hold = true;
    Start(*queue);
    queue->Wake();
    // One onDisk entry means the first mark is on disk and the transmitter is being held.
    ASSERT_TRUE(test::WaitUntil([&] { return onDisk.Get().size() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    queue->Stop(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const auto records = queue->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].State, SendRecordTransmitting);
    // 7 + 100, from the fixture's mark call.
    EXPECT_EQ(records[0].Retry, 107);
    EXPECT_EQ(records[1].State, SendRecordQueued);

    // A process that ends here leaves both records on disk; a new start decides the first and
    // sends the second. (The left transmission is released only afterwards.)
    const std::string first = ReadRecordFile(records[0].Id);
    const std::string second = ReadRecordFile(records[1].Id);
    test::TempDir other;
    other.Write("data/gateway/sendqueue/" + records[0].Id + ".rec", first);
    other.Write("data/gateway/sendqueue/" + records[1].Id + ".rec", second);
    TPMSSendQueue restarted(other.File("data/gateway/sendqueue"), other.File("data/gateway/send"), nullptr);
    TLog seen;
    restarted.Start(
        [&](const TPMSSendRecord& record, const std::string&, const TPMSSendQueue::TMark& mark) {
            mark(record.Retry);
            seen.Add("send " + std::to_string(record.FormId));
        },
        [&](const TPMSSendRecord& record, const std::string&) {
            // Logs the retry that recovery sees: the mark's count, 107, not the retry line's 7.
            seen.Add("recover " + std::to_string(record.FormId) + " " + std::to_string(record.Retry));
        },
        [&](const TPMSSendRecord&, const std::string&, const std::string& reason) { seen.Add("failed " + reason); });
    restarted.Wake();
    ASSERT_TRUE(test::WaitUntil([&] { return restarted.Count() == 0; }));
    EXPECT_EQ(seen.Get(), (std::vector<std::string>{"recover 51 107", "send 52"}));
    restarted.Stop(1s);
    // Releasing hold lets the held transmission finish. Its "send 51" becomes the only entry in
    // log, since the restarted queue logs into seen.
    hold = false;
    ASSERT_TRUE(test::WaitUntil([&] { return log.Get().size() == 1; }));
}

} // namespace
} // namespace eqir
