/*
 * Checks SQL statements in a separate child program that opens a private copy of a schema
 * database, so that an engine crash, hang or memory blow-up ends only that child and reaches the
 * caller as a refusal. The parent makes the schema database once per schema script and client
 * version, copies it for each child, spawns the child from one lasting thread with a socket pair
 * as its standard input and output, and waits for an "R" answer. Each statement then goes out as
 * "<length>\n<text>" and comes back as "<letter> <length>\n<text>". Idle children wait in a
 * bounded pool keyed by dialect and program, and files left by processes that no longer exist are
 * removed. RunStatementCheckChild is the child's side: it answers each request with a kind letter,
 * or with "E" and the engine's message, under limits on core files, memory and CPU time per
 * statement.
 */
#include "data/statement_check.h"

#include "data/database_setup.h"
#include "data/update_tables.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/boundary.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <firebird/Interface.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so the child gets the server's environment.
extern char** environ;

namespace eqir {

namespace {

constexpr const char* ProgramName = "eqir3-statement-check";
/// Schema databases and their copies in the work folder start with this.
constexpr std::string_view CopyPrefix = "statement-check-";

// Guards programSeam, which tests set through SetStatementCheckProgramForTests; while it is
// non-empty it replaces the looked-up program path.
std::mutex seamMutex;
std::string programSeam;

// Always 16 lowercase hex digits, most significant first (shifts 60 down to 0), e.g. 255 gives
// "00000000000000ff", so schema database names have a fixed length.
std::string HexOf(std::size_t value) {
    static constexpr char Hex[] = "0123456789abcdef";
    std::string text;
    for (int shift = 60; shift >= 0; shift -= 4)
        text += Hex[(value >> shift) & 0xF];
    return text;
}

/// The schema database the children copy: one per schema and engine version, made once in the
/// work folder (a file another process finished first is taken as it is).
std::string SchemaDatabase(const TDatabaseLogin& login) {
    const std::string folder = GetWorkTempDir();
    ForcePrivateDirectories(folder);
    const unsigned version =
        Firebird::fb_get_master_interface()->getUtilInterface()->getClientVersion();
    // A changed schema script or client version gives a new file name, so no database made for
    // another schema or engine is ever reused.
    const std::string path =
        JoinPath(folder, std::string(CopyPrefix) +
                             HexOf(std::hash<std::string>{}(SchemaScript()) ^ version) + ".fdb");
    if (!CreateDatabaseIfMissing(path, login, false))
        throw EDatabaseError("the database the statements are checked in cannot be made");
    return path;
}

/// Whether `digits` is the pid of a process that no longer exists.
bool IsGoneProcess(std::string_view digits) {
    const int pid = StrToIntDef(std::string(digits), 0);
    // Only a plain decimal number counts: "0123" parses to 123, whose text "123" differs, so it is
    // not taken as a pid.
    if (pid <= 0 || IntToStr(pid) != digits)
        return false;
    // Signal 0 only probes. Only ESRCH counts as gone; EPERM means the process exists under
    // another user, and its file stays.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

/// The pid in the name of a copy ("<pid>-<n>.fdb") or of a schema database being made
/// ("<digits>.fdb.creating-<pid>"), after the prefix; empty when the name is neither.
std::string_view PidInName(std::string_view rest) {
    static constexpr std::string_view Creating = ".fdb.creating-";
    // "4711-3.fdb" gives "4711" and "<hex>.fdb.creating-4711" gives "4711". A finished schema
    // database "<hex>.fdb" has no dash, gives empty, and is therefore never removed.
    if (const std::size_t at = rest.find(Creating); at != std::string_view::npos)
        return rest.substr(at + Creating.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !EndsStr(".fdb", rest))
        return {};
    return rest.substr(0, dash);
}

std::string PrivateCopy(const std::string& schemaDatabase) {
    // Shared by all threads, so two copies made at once by this process never get the same name.
    static std::atomic<unsigned> counter{0};
    const std::string folder = ExtractFileDir(schemaDatabase);
    // Cleans the folder before each copy, so files of crashed servers do not pile up.
    RemoveAbandonedStatementCheckFiles(folder);
    const std::string copy = JoinPath(folder, std::string(CopyPrefix) + std::to_string(::getpid()) +
                                                  "-" + std::to_string(++counter) + ".fdb");
    std::error_code ec;
    // A leftover file of an earlier process that had the same pid is overwritten instead of
    // failing the copy.
    std::filesystem::copy_file(schemaDatabase, copy,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        throw EDatabaseError("the database the statements are checked in cannot be copied: " +
                             ec.message());
    return copy;
}

/// Starts the program with `socket` as its standard input and output, its errors to
/// /dev/null and no other descriptor of ours; its pid, or -1 with errno.
pid_t SpawnHere(const std::vector<std::string>& args, int socket) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The dup2 actions clear close-on-exec on descriptors 0 and 1 in the child, so the socket
    // survives the exec even though it was made with SOCK_CLOEXEC.
    posix_spawn_file_actions_adddup2(&actions, socket, 0);
    posix_spawn_file_actions_adddup2(&actions, socket, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Closes every descriptor from 3 up in the child, so it cannot hold the server's files or
    // sockets open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Whatever the server blocks or ignores, the child starts with the defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is used as a path, with no PATH search; posix_spawn reports failure through its
    // return value rather than errno, hence the copy into errno below.
    const int rc =
        ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

/// Starts the children from one thread that lasts as long as the process: a child's
/// parent-death signal comes when the thread that started it ends, and the threads that run
/// guards come and go (a CORBA connection's thread, for one) while a kept child lives on.
class TLastingSpawner {
public:
    ~TLastingSpawner() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    /// SpawnHere on the lasting thread.
    pid_t Spawn(const std::vector<std::string>& args, int socket) {
        // turn_ lets a single request into the shared fields at a time; mutex_ only guards them
        // while the lasting thread works.
        std::lock_guard<std::mutex> turn(turn_);
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopping_) {
            errno = ECANCELED;
            return -1;
        }
        // The thread starts on the first request and lives until the spawner is destroyed at
        // process exit.
        if (!thread_.joinable())
            thread_ = std::thread([this] { Run(); });
        // Points at the caller's vector; this stays valid because the caller blocks below until
        // done_.
        args_ = &args;
        socket_ = socket;
        done_ = false;
        wake_.notify_all();
        wake_.wait(lock, [this] { return done_; });
        errno = error_;
        return pid_;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // Wakes for a new request (args_ set) or for the destructor; stopping_ is checked
            // first so that a pending request is not served during shutdown.
            wake_.wait(lock, [this] { return stopping_ || args_; });
            if (stopping_)
                return;
            // No memory for the arguments fails this start alone.
            pid_ = -1;
            error_ = ENOMEM;
            RunBounded("Starting the statement check", [this] {
                pid_ = SpawnHere(*args_, socket_);
                error_ = errno;
            });
            // Clearing args_ before done_ lets the next request in without the thread serving this
            // one twice.
            args_ = nullptr;
            done_ = true;
            wake_.notify_all();
        }
    }

    std::mutex turn_; ///< one request at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::vector<std::string>* args_ = nullptr;
    int socket_ = -1;
    pid_t pid_ = -1;
    int error_ = 0;
    bool done_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

pid_t Spawn(const std::vector<std::string>& args, int socket) {
    static TLastingSpawner spawner;
    return spawner.Spawn(args, socket);
}

/// The idle children kept for the next guards.
class TKeptChildren {
public:
    // Hands out the first kept child with the same dialect and program path, so a child of another
    // program (a test's) is never reused.
    std::unique_ptr<TStatementCheckChild> Take(int dialect, const std::string& program) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if ((*it)->Dialect() == dialect && (*it)->Program() == program) {
                std::unique_ptr<TStatementCheckChild> child = std::move(*it);
                kept_.erase(it);
                return child;
            }
        return nullptr;
    }
    /// Keeps `child`, or hands it back when there is no room.
    std::unique_ptr<TStatementCheckChild> Keep(std::unique_ptr<TStatementCheckChild> child) {
        std::lock_guard<std::mutex> lock(mutex_);
        // When the pool is full, the child goes back to the caller and is destroyed there, outside
        // this lock, since its destructor kills and waits for the process.
        if (kept_.size() >= StatementCheckKeptChildren)
            return child;
        kept_.push_back(std::move(child));
        return nullptr;
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<TStatementCheckChild>> kept_;
};

TKeptChildren& KeptChildren() {
    static TKeptChildren kept;
    return kept;
}

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns writing to a dead child into an EPIPE failure rather than a SIGPIPE
        // for the whole server; partial sends loop until all bytes are out.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Frame("S ", "abc") gives "S 3\nabc"; requests to the child use an empty head, "3\nabc".
std::string Frame(std::string_view head, std::string_view text) {
    return std::string(head) + std::to_string(text.size()) + "\n" + std::string(text);
}

char KindLetter(TFbStatementKind kind) {
    switch (kind) {
    case TFbStatementKind::Select:
        return 'S';
    case TFbStatementKind::Insert:
        return 'I';
    case TFbStatementKind::Update:
        return 'U';
    case TFbStatementKind::Delete:
        return 'D';
    case TFbStatementKind::Other:
        break;
    }
    return 'O';
}

// The inverse of KindLetter. 'E' is no kind, so Check deals with it before calling this.
std::optional<TFbStatementKind> KindOfLetter(char letter) {
    switch (letter) {
    case 'S':
        return TFbStatementKind::Select;
    case 'I':
        return TFbStatementKind::Insert;
    case 'U':
        return TFbStatementKind::Update;
    case 'D':
        return TFbStatementKind::Delete;
    case 'O':
        return TFbStatementKind::Other;
    default:
        return std::nullopt;
    }
}

// ---- the child's side: blocking reads of its standard input ----

bool ReadExactly(int fd, char* to, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::read(fd, to, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        to += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// The next "<length>\n<text>" of the parent; none at its end or on anything else.
std::optional<std::string> ReadRequest(int fd) {
    std::string length;
    char c = 0;
    while (ReadExactly(fd, &c, 1) && c != '\n') {
        // Refuses any non-digit, and an 11th digit, so stoul never overflows and a stray byte ends
        // the child's loop.
        if (c < '0' || c > '9' || length.size() > 9)
            return std::nullopt;
        length += c;
    }
    // c is not '\n' when input ended during the length (c keeps the last digit) or before it (c
    // stays 0).
    if (c != '\n' || length.empty())
        return std::nullopt;
    const std::size_t size = std::stoul(length);
    if (size > StatementCheckMaxText)
        return std::nullopt;
    // Requests longer than StatementCheckMaxText were refused above, before this allocation.
    std::string text(size, '\0');
    if (!ReadExactly(fd, text.data(), size))
        return std::nullopt;
    return text;
}

void LimitResources() {
    const auto limit = [](int resource, rlim_t value) {
        // Soft and hard limits are equal, so the child cannot raise them again; failures of
        // setrlimit are ignored.
        const rlimit r{value, value};
        ::setrlimit(resource, &r);
    };
    // No core files from a child killed in the engine.
    limit(RLIMIT_CORE, 0);
    // Sanitizers reserve terabytes of address space for their shadow memory: such a build of
    // the child runs without the memory limit.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    limit(RLIMIT_AS, StatementCheckMemoryBytes);
#endif
}

/// The next StatementCheckCpuSeconds of processor time are the next statement's: the soft
/// limit moves on (its signal ends the child), the hard one stays as the server left it.
void LimitNextStatement() {
    rusage used{};
    rlimit cpu{};
    if (::getrusage(RUSAGE_SELF, &used) != 0 || ::getrlimit(RLIMIT_CPU, &cpu) != 0)
        return;
    // Whole seconds of user plus system time, plus one to round up: 4.7 s used gives 5, and the
    // soft limit becomes 5 + StatementCheckCpuSeconds.
    const rlim_t spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
    cpu.rlim_cur = spent + StatementCheckCpuSeconds;
    // A soft limit above the hard one would make setrlimit fail, so it is held to the hard limit.
    if (cpu.rlim_max != RLIM_INFINITY && cpu.rlim_cur > cpu.rlim_max)
        cpu.rlim_cur = cpu.rlim_max;
    ::setrlimit(RLIMIT_CPU, &cpu);
}

} // namespace

std::string StatementCheckProgram() {
    {
        std::lock_guard<std::mutex> lock(seamMutex);
        if (!programSeam.empty())
            return programSeam;
    }
    std::error_code ec;
    // The real path of the running program; the child is looked for in the same folder.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path beside = self.parent_path() / ProgramName;
#ifdef EQIR_STATEMENT_CHECK_BUILT
    // Test and benchmark programs of the build run the one the build made; an installed
    // server only the one beside it.
    const std::filesystem::path built = EQIR_STATEMENT_CHECK_BUILT;
    // Three folders up from the built program; the prefix test below only accepts programs running
    // from inside that tree.
    const std::string buildRoot = built.parent_path().parent_path().parent_path().string() + "/";
    if (!std::filesystem::exists(beside, ec) && self.string().rfind(buildRoot, 0) == 0)
        return built.string();
#endif
    return beside.string();
}

void SetStatementCheckProgramForTests(std::string program) {
    std::lock_guard<std::mutex> lock(seamMutex);
    programSeam = std::move(program);
}

void RemoveAbandonedStatementCheckFiles(const std::string& folder) {
    std::error_code ec;
    // Stops at the first listing error instead of throwing; cleaning is best effort.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, CopyPrefix.size(), CopyPrefix) != 0)
            continue;
        if (!IsGoneProcess(PidInName(std::string_view(name).substr(CopyPrefix.size()))))
            continue;
        std::error_code removed;
        // Removal failures are ignored, and only real removals are logged.
        if (std::filesystem::remove(it->path(), removed))
            DefaultLogger().Log(0, "Removed an abandoned database of the statement check: " +
                                       it->path().string());
    }
}

std::unique_ptr<TStatementCheckChild> TakeStatementCheckChild(const TDatabaseLogin& login,
                                                              int dialect) {
    const std::string program = StatementCheckProgram();
    // Kept children that died or sent unasked bytes are not idle; Idle stops them and each is
    // destroyed at the end of its iteration, which also deletes its copy.
    while (std::unique_ptr<TStatementCheckChild> kept = KeptChildren().Take(dialect, program))
        if (kept->Idle())
            return kept;
    return TStatementCheckChild::Start(login, dialect);
}

void KeepStatementCheckChild(std::unique_ptr<TStatementCheckChild> child) {
    // A busy or dead child is never pooled; whatever Keep hands back is destroyed when this
    // function returns.
    if (child && child->Idle())
        child = KeptChildren().Keep(std::move(child));
    // What finds no room is killed here, outside the lock.
}

TStatementCheckChild::TStatementCheckChild(pid_t pid, int socket, std::string copy, int dialect,
                                           std::string program)
    : pid_(pid), socket_(socket), copy_(std::move(copy)), dialect_(dialect),
      program_(std::move(program)) {}

std::unique_ptr<TStatementCheckChild> TStatementCheckChild::Start(const TDatabaseLogin& login,
                                                                  int dialect) {
    const std::string copy = PrivateCopy(SchemaDatabase(login));
    int sockets[2];
    // SOCK_CLOEXEC keeps both ends out of other programs the server starts; SpawnHere dup2s the
    // child's end explicitly.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        std::filesystem::remove(copy);
        throw EDatabaseError(std::string("no socket for the statement check: ") +
                             std::strerror(errno));
    }
    const std::string program = StatementCheckProgram();
    const pid_t pid =
        Spawn({program, copy, std::to_string(dialect), std::to_string(::getpid())}, sockets[1]);
    // Saved at once, because close below may change errno.
    const int spawnError = errno;
    ::close(sockets[1]);
    if (pid < 0) {
        ::close(sockets[0]);
        std::filesystem::remove(copy);
        throw EDatabaseError("the statement check " + program +
                             " cannot be started: " + std::strerror(spawnError));
    }
    // From here on an exception destroys `child`, which kills the process and deletes the copy.
    std::unique_ptr<TStatementCheckChild> child(
        new TStatementCheckChild(pid, sockets[0], copy, dialect, program));
    std::string failure;
    const auto ready = child->Answer(StatementCheckStartTime, failure);
    if (!ready)
        throw EDatabaseError("the statement check did not start: " + failure);
    // Anything other than "R" is the child's "E" with the engine's message about attaching.
    if (ready->first != 'R')
        throw EDatabaseError("the statement check cannot open its database: " + ready->second);
    return child;
}

TStatementCheckChild::~TStatementCheckChild() {
    Stop();
    std::error_code ec;
    std::filesystem::remove(copy_, ec);
}

std::string TStatementCheckChild::Stop() {
    // The socket is closed first, so a child blocked writing to it stops at once.
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
    if (pid_ <= 0)
        return {};
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Reaping after SIGKILL leaves no zombie; EINTR retries.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Killed by us when it had not ended before; a signal of its own shows a crash.
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
        return "ended by signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status))
        return "ended with exit code " + std::to_string(WEXITSTATUS(status));
    return "ended";
}

bool TStatementCheckChild::Idle() {
    if (!Alive())
        return false;
    // A zero timeout only checks: any pending data, end or hang-up means the child is not waiting
    // for a statement.
    pollfd p{socket_, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready == 0)
        return true;
    // Its end, or words nobody asked for.
    Stop();
    return false;
}

std::optional<std::pair<char, std::string>>
TStatementCheckChild::Answer(std::chrono::milliseconds limit, std::string& failure) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string buffer;
    std::optional<std::size_t> textStart, textSize;
    char kind = 0;
    for (;;) {
        // Checked before each poll, so the answer returns as soon as its last byte has come, even
        // when it came in the same chunk as the header.
        if (textSize && buffer.size() >= *textStart + *textSize)
            return std::pair{kind, buffer.substr(*textStart, *textSize)};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{socket_, POLLIN, 0};
        // With no time left poll is skipped and the deadline path below is taken.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            Stop();
            // Marks that this child ran out of time, which the timeout refusal reports.
            overran_ = true;
            // Whole seconds, truncated: a limit of 1500 ms reads "1 s".
            failure = "no answer within " + std::to_string(limit.count() / 1000) + " s";
            return std::nullopt;
        }
        char chunk[4096];
        // A poll error other than EINTR falls through as n = -1 and is handled like a dead child.
        const ssize_t n = ready > 0 ? ::recv(socket_, chunk, sizeof chunk, 0) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Closed or reset: the child died before its answer.
            failure = Stop();
            return std::nullopt;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (!textSize) {
            const std::size_t newline = buffer.find('\n');
            if (newline == std::string::npos) {
                // A header "<letter> <digits>\n" fits easily in 32 bytes; more with no newline is
                // taken as garbage.
                if (buffer.size() > 32) {
                    Stop();
                    failure = "an answer that is no answer";
                    return std::nullopt;
                }
                continue;
            }
            kind = buffer[0];
            const std::string length = buffer.size() > 2 ? buffer.substr(2, newline - 2) : "";
            const int size = StrToIntDef(length, -1);
            // "S 0\n" passes with size 0 and returns ("S", ""). "S\n", "S +5" and "S 05" fail: no
            // space, or digits that do not read back the same.
            if (buffer[1] != ' ' || size < 0 || IntToStr(size) != length ||
                static_cast<std::size_t>(size) > StatementCheckMaxText) {
                Stop();
                failure = "an answer that is no answer";
                return std::nullopt;
            }
            textStart = newline + 1;
            textSize = static_cast<std::size_t>(size);
        }
    }
}

TCheckedStatement TStatementCheckChild::Check(const std::string& statement) {
    TCheckedStatement checked;
    std::string failure;
    if (!Alive()) {
        checked.Refusal = "the statement check has ended";
        return checked;
    }
    // Requests carry no head, just "<length>\n<text>", as ReadRequest expects.
    if (!SendAll(socket_, Frame("", statement))) {
        checked.Refusal = "the statement check " + Stop() + " before the statement";
        return checked;
    }
    const auto answer = Answer(StatementCheckAnswerTime, failure);
    if (!answer) {
        checked.Refusal = "the database engine failed over it in the statement check (" + failure +
                          "); it was not run";
        return checked;
    }
    // Only set once a complete answer came back from this child.
    served_ = true;
    if (answer->first == 'E') {
        checked.Refusal = answer->second;
        return checked;
    }
    const std::optional<TFbStatementKind> kind = KindOfLetter(answer->first);
    // An unknown letter means the child no longer follows the protocol, so it is stopped and never
    // reused.
    if (!kind) {
        Stop();
        checked.Refusal = "the statement check answered nothing it may answer";
        return checked;
    }
    checked.Kind = *kind;
    return checked;
}

int RunStatementCheckChild(int argc, char** argv) {
    // The child ends with the server, also in the middle of a statement.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    LimitResources();
    const auto answer = [](char kind, std::string_view text) {
        const std::string frame = Frame(std::string(1, kind) + " ", text);
        return ::write(1, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    };
    if (argc != 4) {
        answer('E', "usage: eqir3-statement-check <database> <dialect> <server pid>");
        return 2;
    }
    // A server that died before the signal was asked for sends none: its child ends here.
    if (StrToIntDef(argv[3], 0) != static_cast<int>(::getppid()))
        return 3;
    int rc = 0;
    try {
        TFbConnectParams params;
        params.DatabaseName = argv[1];
        params.UserName = std::string(UpdateUserName);
        // An unreadable dialect falls back to 1.
        params.Dialect = StrToIntDef(argv[2], 1);
        auto attachment = TFbAttachment::Attach(params);
        // Read only, and statements are only made into TFbStatement objects to learn their kind,
        // so the copy is not changed.
        TFbTransaction transaction(attachment.get(), TFbTransactionKind::ReadOnly);
        transaction.Start();
        // "R" with empty text tells Start that the database opened.
        if (!answer('R', ""))
            return 1;
        bool sound = true;
        while (sound) {
            const std::optional<std::string> text = ReadRequest(0);
            if (!text)
                break;
            // Each statement gets its own slice of CPU time on top of what earlier statements
            // used.
            LimitNextStatement();
            char kind = 'E';
            std::string refusal;
            try {
                const TFbStatement statement(transaction, *text);
                kind = KindLetter(statement.Kind());
            } catch (const EDatabaseError& e) {
                refusal = e.Message();
            } catch (const std::bad_alloc&) {
                refusal = "the engine ran out of memory over it";
                // An engine that ran out of memory is not trusted with the next statement.
                sound = false;
            }
            // A kind letter with empty text on success, or "E" with the engine's message; a failed
            // write means the parent is gone.
            if (!answer(kind, refusal))
                return 1;
        }
    } catch (const EDatabaseError& e) {
        // Errors while attaching or starting the transaction reach Start as an "E" answer instead
        // of "R".
        answer('E', e.Message());
        rc = 1;
    }
    // Reached after the last request, or after an out-of-memory refusal; the parent then sees end
    // of stream and no longer counts this child as idle.
    ShutdownDatabaseEngine();
    return rc;
}

} // namespace eqir
