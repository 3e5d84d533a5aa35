#pragma once
/// Preparing the statements of update packages in a short-lived child process, so that a
/// crash or a runaway of the embedded database engine over a hostile text ends that child and
/// not the server. The child (the program eqir3-statement-check, beside eqir3-server) attaches
/// the embedded engine as the update user to a private copy of a database made from the
/// program's schema, prepares each statement it is sent and answers what the engine made of
/// it. It runs under limits of memory and processor time; an answer that does not come in
/// time gets it killed. It ends with the server: by the parent-death signal while it prepares,
/// at the end of its input while it waits.
///
/// The engine's start in a child costs a second or more (its search for the ICU libraries
/// among hundreds of names), a statement milliseconds: a child that a guard is done with is
/// kept for the next guard (TakeStatementCheckChild, KeepStatementCheckChild), so that a
/// server pays the start about once in its life. Preparing changes nothing in the copy, so
/// a kept child judges every statement as a new one would.
///
/// Protocol on the child's standard input and output, one socket: the parent sends
/// "<length>\n<text>"; the child answers "<kind> <length>\n<text>", the kind "R" once when it
/// is ready (or "E" with the reason it cannot attach), then per statement "S", "I", "U", "D" or
/// "O" (what the engine read it as) with an empty text, or "E" with the engine's refusal.

#include "data/fb_database.h"
#include "data/local_data_set.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace eqir {

/// The child's address space: the embedded engine needs some tens of megabytes; a text that
/// made it grow to gigabytes ends the child instead of filling the machine.
inline constexpr std::size_t StatementCheckMemoryBytes = std::size_t{1} << 30;
/// The child's processor time for one statement (a kept child lives as long as the server).
inline constexpr int StatementCheckCpuSeconds = 60;
/// The child has this long to attach after its start (the first start of the engine included).
inline constexpr std::chrono::seconds StatementCheckStartTime{30};
/// One statement's answer must come within this: code tables' statements take milliseconds.
inline constexpr std::chrono::seconds StatementCheckAnswerTime{10};
/// The longest statement the child reads; the parent sends only bounded texts.
inline constexpr std::size_t StatementCheckMaxText = std::size_t{1} << 20;
/// Children kept unused between guards: one per guard that may run at once (the sessions of
/// one update run, seldom more than two), each a process of some tens of megabytes.
inline constexpr std::size_t StatementCheckKeptChildren = 2;

/// What the engine made of one statement in the child.
struct TCheckedStatement {
    /// The engine's refusal, or why the child gave no answer; none when it prepared it.
    std::optional<std::string> Refusal;
    TFbStatementKind Kind = TFbStatementKind::Other;
};

/// One child, started for a guard and then kept for the next ones or killed.
class TStatementCheckChild {
public:
    /// Starts the child on a copy of the schema database made for `login` (the session's login,
    /// which the embedded engine does not check) in the dialect; raises EDatabaseError with the
    /// reason when it cannot start or attach.
    static std::unique_ptr<TStatementCheckChild> Start(const TDatabaseLogin& login, int dialect);
    TStatementCheckChild(const TStatementCheckChild&) = delete;
    TStatementCheckChild& operator=(const TStatementCheckChild&) = delete;
    /// Kills and reaps the child and removes its copy of the database.
    ~TStatementCheckChild();

    /// The engine's answer for `statement`. A child that dies or overruns its time is killed:
    /// the answer refuses the statement with what happened, and the child is then gone.
    TCheckedStatement Check(const std::string& statement);
    /// False once the child has died or been killed.
    bool Alive() const { return socket_ >= 0; }
    /// Alive and waiting for a statement: a child that ended by itself (or sent what nobody
    /// asked for) is stopped, and the answer is false. Does not block.
    bool Idle();
    int Dialect() const { return dialect_; }
    /// The program it runs.
    const std::string& Program() const { return program_; }
    /// Whether it has answered a statement before.
    bool Served() const { return served_; }
    /// Whether it was killed for not answering in time.
    bool Overran() const { return overran_; }

private:
    TStatementCheckChild(pid_t pid, int socket, std::string copy, int dialect, std::string program);
    /// One answer frame within `limit`; none when the child ended, broke the protocol or ran
    /// out of time (it is then killed, and `failure` says how).
    std::optional<std::pair<char, std::string>> Answer(std::chrono::milliseconds limit,
                                                       std::string& failure);
    /// Kills the child (when still running), reaps it and tells how it ended.
    std::string Stop();

    pid_t pid_;
    int socket_;
    std::string copy_;
    int dialect_;
    std::string program_;
    bool served_ = false;
    bool overran_ = false;
};

/// A child for a guard in `dialect`: an idle one of StatementCheckProgram() kept from an earlier
/// guard, else a new one (TStatementCheckChild::Start, which may raise).
std::unique_ptr<TStatementCheckChild> TakeStatementCheckChild(const TDatabaseLogin& login,
                                                              int dialect);
/// Gives back the child a guard is done with: kept for the next guard while it is idle and
/// fewer than StatementCheckKeptChildren wait, else killed.
void KeepStatementCheckChild(std::unique_ptr<TStatementCheckChild> child);

/// Removes from `folder` (the work folder) what a process now gone left there: its children's
/// copies ("statement-check-<pid>-<n>.fdb") and a schema database it was making
/// ("statement-check-<digits>.fdb.creating-<pid>"). The server calls it at its start.
void RemoveAbandonedStatementCheckFiles(const std::string& folder);

/// The program run as the child: beside this process's executable, else where the build put it.
std::string StatementCheckProgram();

/// Test seam: the program run as the child instead of StatementCheckProgram() (empty: no seam).
void SetStatementCheckProgramForTests(std::string program);

/// The child's main: `args` are the database copy, the dialect and the pid of the server that
/// started it (the child ends at once when that is no longer its parent); its standard input
/// and output are its socket.
int RunStatementCheckChild(int argc, char** argv);

} // namespace eqir
