#include "data/statement_check.h"

#include "data/database_setup.h"
#include "data/update_tables.h"
#include "foundation/config.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <firebird/Interface.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace eqir {

namespace {

constexpr const char* ProgramName = "eqir3-statement-check";
/// Schema databases and their copies in the work folder start with this.
constexpr std::string_view CopyPrefix = "statement-check-";

std::mutex seamMutex;
std::string programSeam;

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
    const std::string path =
        JoinPath(folder, std::string(CopyPrefix) +
                             HexOf(std::hash<std::string>{}(SchemaScript()) ^ version) + ".fdb");
    if (!CreateDatabaseIfMissing(path, login, false))
        throw EDatabaseError("the database the statements are checked in cannot be made");
    return path;
}

/// Copies "statement-check-<pid>-<n>.fdb" that a process now gone left behind are removed.
void RemoveAbandonedCopies(const std::string& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, CopyPrefix.size(), CopyPrefix) != 0)
            continue;
        const std::string rest = name.substr(CopyPrefix.size());
        const std::size_t dash = rest.find('-');
        const int pid = StrToIntDef(rest.substr(0, dash), 0);
        if (dash == std::string::npos || pid <= 0 || IntToStr(pid) != rest.substr(0, dash))
            continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        std::filesystem::remove(it->path(), ec);
    }
}

std::string PrivateCopy(const std::string& schemaDatabase) {
    static std::atomic<unsigned> counter{0};
    const std::string folder = ExtractFileDir(schemaDatabase);
    RemoveAbandonedCopies(folder);
    const std::string copy = JoinPath(folder, std::string(CopyPrefix) + std::to_string(::getpid()) +
                                                  "-" + std::to_string(++counter) + ".fdb");
    std::error_code ec;
    std::filesystem::copy_file(schemaDatabase, copy,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        throw EDatabaseError("the database the statements are checked in cannot be copied: " +
                             ec.message());
    return copy;
}

/// Starts the program with `socket` as its standard input and output, its errors to
/// /dev/null and no other descriptor of ours; its pid, or -1 with errno.
pid_t Spawn(const std::vector<std::string>& args, int socket) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, socket, 0);
    posix_spawn_file_actions_adddup2(&actions, socket, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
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

bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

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
        if (c < '0' || c > '9' || length.size() > 9)
            return std::nullopt;
        length += c;
    }
    if (c != '\n' || length.empty())
        return std::nullopt;
    const std::size_t size = std::stoul(length);
    if (size > StatementCheckMaxText)
        return std::nullopt;
    std::string text(size, '\0');
    if (!ReadExactly(fd, text.data(), size))
        return std::nullopt;
    return text;
}

void LimitResources() {
    const auto limit = [](int resource, rlim_t value) {
        const rlimit r{value, value};
        ::setrlimit(resource, &r);
    };
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_CPU, StatementCheckCpuSeconds);
    // Sanitizers reserve terabytes of address space for their shadow memory: such a build of
    // the child runs without the memory limit.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    limit(RLIMIT_AS, StatementCheckMemoryBytes);
#endif
}

} // namespace

std::string StatementCheckProgram() {
    {
        std::lock_guard<std::mutex> lock(seamMutex);
        if (!programSeam.empty())
            return programSeam;
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path beside = self.parent_path() / ProgramName;
#ifdef EQIR_STATEMENT_CHECK_BUILT
    // Test and benchmark programs of the build run the one the build made; an installed
    // server only the one beside it.
    const std::filesystem::path built = EQIR_STATEMENT_CHECK_BUILT;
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

TStatementCheckChild::TStatementCheckChild(pid_t pid, int socket, std::string copy)
    : pid_(pid), socket_(socket), copy_(std::move(copy)) {}

std::unique_ptr<TStatementCheckChild> TStatementCheckChild::Start(const TDatabaseLogin& login,
                                                                  int dialect) {
    const std::string copy = PrivateCopy(SchemaDatabase(login));
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        std::filesystem::remove(copy);
        throw EDatabaseError(std::string("no socket for the statement check: ") +
                             std::strerror(errno));
    }
    const std::string program = StatementCheckProgram();
    const pid_t pid = Spawn({program, copy, std::to_string(dialect)}, sockets[1]);
    const int spawnError = errno;
    ::close(sockets[1]);
    if (pid < 0) {
        ::close(sockets[0]);
        std::filesystem::remove(copy);
        throw EDatabaseError("the statement check " + program +
                             " cannot be started: " + std::strerror(spawnError));
    }
    std::unique_ptr<TStatementCheckChild> child(new TStatementCheckChild(pid, sockets[0], copy));
    std::string failure;
    const auto ready = child->Answer(StatementCheckStartTime, failure);
    if (!ready)
        throw EDatabaseError("the statement check did not start: " + failure);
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
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
    if (pid_ <= 0)
        return {};
    ::kill(pid_, SIGKILL);
    int status = 0;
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

std::optional<std::pair<char, std::string>>
TStatementCheckChild::Answer(std::chrono::milliseconds limit, std::string& failure) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string buffer;
    std::optional<std::size_t> textStart, textSize;
    char kind = 0;
    for (;;) {
        if (textSize && buffer.size() >= *textStart + *textSize)
            return std::pair{kind, buffer.substr(*textStart, *textSize)};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{socket_, POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            Stop();
            failure = "no answer within " + std::to_string(limit.count() / 1000) + " s";
            return std::nullopt;
        }
        char chunk[4096];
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
    if (answer->first == 'E') {
        checked.Refusal = answer->second;
        return checked;
    }
    const std::optional<TFbStatementKind> kind = KindOfLetter(answer->first);
    if (!kind) {
        Stop();
        checked.Refusal = "the statement check answered nothing it may answer";
        return checked;
    }
    checked.Kind = *kind;
    return checked;
}

int RunStatementCheckChild(int argc, char** argv) {
    LimitResources();
    const auto answer = [](char kind, std::string_view text) {
        const std::string frame = Frame(std::string(1, kind) + " ", text);
        return ::write(1, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    };
    if (argc != 3) {
        answer('E', "usage: eqir3-statement-check <database> <dialect>");
        return 2;
    }
    int rc = 0;
    try {
        TFbConnectParams params;
        params.DatabaseName = argv[1];
        params.UserName = std::string(UpdateUserName);
        params.Dialect = StrToIntDef(argv[2], 1);
        auto attachment = TFbAttachment::Attach(params);
        TFbTransaction transaction(attachment.get(), TFbTransactionKind::ReadOnly);
        transaction.Start();
        if (!answer('R', ""))
            return 1;
        while (const std::optional<std::string> text = ReadRequest(0)) {
            char kind = 'E';
            std::string refusal;
            try {
                const TFbStatement statement(transaction, *text);
                kind = KindLetter(statement.Kind());
            } catch (const EDatabaseError& e) {
                refusal = e.Message();
            } catch (const std::bad_alloc&) {
                refusal = "the engine ran out of memory over it";
            }
            if (!answer(kind, refusal))
                return 1;
        }
    } catch (const EDatabaseError& e) {
        answer('E', e.Message());
        rc = 1;
    }
    ShutdownDatabaseEngine();
    return rc;
}

} // namespace eqir
