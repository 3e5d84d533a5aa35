#include "data/database_setup.h"

#include "data/schema_update.h"
#include "data/sql_text.h"
#include "data/statement_check.h"
#include "data/update_guard_login.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eqir {

namespace {

constexpr const char* SectionDatabase = "Database";

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// "host:path" and "host/port:path" name a server; a plain path has no ":" before which there
// is only a host, or a host, "/" and a port.
bool IsServerName(const std::string& path) {
    const std::size_t colon = path.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    const std::string prefix = path.substr(0, colon);
    const std::size_t slash = prefix.find('/');
    if (slash == std::string::npos)
        return true;
    if (slash == 0 || slash + 1 == prefix.size() ||
        prefix.find('/', slash + 1) != std::string::npos)
        return false;
    for (std::size_t i = slash + 1; i < prefix.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(prefix[i])) && prefix[i] != '-' &&
            prefix[i] != '_')
            return false;
    return true;
}

// A database under construction is "<name>.creating-<pid>"; one left by a process that is gone
// (killed or crashed mid-way) is removed, one of a running process is left to it.
void RemoveAbandonedBuilds(const std::string& path) {
    const std::string folder = ExtractFileDir(path);
    const std::string prefix = ExtractFileName(path) + ".creating-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!StartsStr(prefix, name))
            continue;
        const std::string digits = name.substr(prefix.size());
        const int pid = StrToIntDef(digits, 0);
        if (pid <= 0 || IntToStr(pid) != digits)
            continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        if (::unlink(it->path().c_str()) == 0)
            DefaultLogger().Log(0, "Removed an unfinished database: " + it->path().string());
    }
}

// isc_io_error: the server could not open the file; on attach that is a database not made yet.
constexpr std::int64_t FbIoError = 335544344;

void LogCreateError(const std::string& path, const std::string& message) {
    DefaultLogger().Log(1, "An error occured in CreateDatabaseIfMissing(" + path +
                               "). Message: " + message);
}

// A database made through a server is marked "creating" right after it is made and "complete"
// after its schema, seed rows and forced-writes setting: another server process that finds it
// in between waits instead of opening a half-made database.
constexpr const char* CreatingMark = "eqir3-server: creating";
constexpr const char* CompleteMark = "eqir3-server: complete";
constexpr auto ServerDatabasePoll = std::chrono::milliseconds(250);

std::mutex creationStepMutex;
std::function<void(std::size_t)> creationStep;

void CreationStep(std::size_t done) {
    std::function<void(std::size_t)> step;
    {
        std::lock_guard<std::mutex> lock(creationStepMutex);
        step = creationStep;
    }
    if (step)
        step(done);
}

enum class TServerDatabaseState { Missing, Unfinished, Complete };

// What attaching finds. A database without a mark is complete when it has the schema's tables
// (made before databases were marked); without them it is in the moment between its creation
// and its mark. Errors other than a missing file (server down, wrong login) pass on.
TServerDatabaseState ProbeServerDatabase(TFbConnectParams params) {
    params.ForcedWrites = -1;
    std::unique_ptr<TFbAttachment> attachment;
    try {
        attachment = TFbAttachment::Attach(params);
    } catch (const EDatabaseError& e) {
        if (e.Code == FbIoError)
            return TServerDatabaseState::Missing;
        throw;
    }
    TFbTransaction transaction(attachment.get(), TFbTransactionKind::ReadOnly);
    transaction.Start();
    std::vector<Variant> row;
    {
        TFbStatement statement(
            transaction, "SELECT CAST(RDB$DESCRIPTION AS VARCHAR(64)), (SELECT COUNT(*) FROM "
                         "RDB$RELATIONS WHERE RDB$RELATION_NAME = 'EUSERS') FROM RDB$DATABASE");
        statement.Execute(transaction, {}, &row);
    }
    transaction.Commit();
    attachment->Detach();
    if (row.size() < 2)
        throw EDatabaseError("RDB$DATABASE has no row");
    const std::string mark = row[0].IsNull() ? "" : TrimRight(row[0].AsString());
    if (mark == CreatingMark || (mark.empty() && row[1].AsInteger() == 0))
        return TServerDatabaseState::Unfinished;
    return TServerDatabaseState::Complete;
}

enum class TCreation { Made, Refused, Failed };

// Creates the database through the server, marks it, runs the schema and completes the mark.
// One that fails half-way is dropped through the server, so the next start-up tries afresh.
// Refused: the server made no database (another process made it meanwhile, or it cannot be
// made at all; the caller tells these apart).
TCreation MakeServerDatabase(TFbConnectParams params, bool forcedWrites, std::string& error) {
    std::unique_ptr<TFbAttachment> attachment;
    try {
        params.ForcedWrites = 0;
        attachment = TFbAttachment::Create(params);
    } catch (const EDatabaseError& e) {
        error = e.Message();
        return TCreation::Refused;
    }
    try {
        const auto statements = SplitSQLScript(SchemaScript());
        CreationStep(0);
        attachment->ExecuteImmediate(std::string("COMMENT ON DATABASE IS '") + CreatingMark + "'");
        for (std::size_t i = 0; i < statements.size(); ++i) {
            CreationStep(i + 1);
            attachment->ExecuteImmediate(statements[i]);
        }
        if (forcedWrites) {
            attachment->Detach();
            params.ForcedWrites = 1;
            attachment = TFbAttachment::Attach(params);
        }
        CreationStep(statements.size() + 1);
        attachment->ExecuteImmediate(std::string("COMMENT ON DATABASE IS '") + CompleteMark + "'");
        attachment->Detach();
    } catch (const Exception& e) {
        error = e.Message();
        try {
            if (!attachment->Handle()) {
                params.ForcedWrites = -1;
                attachment = TFbAttachment::Attach(params);
            }
            attachment->Drop();
        } catch (const EDatabaseError& dropError) {
            DefaultLogger().Log(1, "Cannot remove the unfinished database " + params.DatabaseName +
                                       ": " + dropError.Message());
        }
        return TCreation::Failed;
    }
    return TCreation::Made;
}

// A server name is made through that server when attaching finds no file there. A database
// another process is still making is waited for on `clock`, at most ServerDatabaseWait.
bool CreateServerDatabaseIfMissing(const std::string& path, const TDatabaseLogin& login,
                                   bool forcedWrites, IClock& clock) {
    TFbConnectParams params;
    params.DatabaseName = path;
    params.UserName = login.UserName;
    params.Password = login.Password;
    // A holder of the security database's administrator role creates databases through it.
    params.Role = AttachRoleFor(path, login.UserName);
    const auto deadline = clock.MonotonicNow() + ServerDatabaseWait;
    try {
        for (;;) {
            switch (ProbeServerDatabase(params)) {
            case TServerDatabaseState::Complete:
                return true;
            case TServerDatabaseState::Unfinished:
                if (clock.MonotonicNow() >= deadline) {
                    LogCreateError(path, "another process has not finished creating it");
                    return false;
                }
                clock.SleepFor(ServerDatabasePoll);
                break;
            case TServerDatabaseState::Missing: {
                std::string error;
                switch (MakeServerDatabase(params, forcedWrites, error)) {
                case TCreation::Made:
                    DefaultLogger().Log(0, "Database created: " + path);
                    return true;
                case TCreation::Failed:
                    LogCreateError(path, error);
                    return false;
                case TCreation::Refused:
                    // Made by another process meanwhile, else creating is not possible.
                    if (ProbeServerDatabase(params) == TServerDatabaseState::Missing) {
                        LogCreateError(path, error);
                        return false;
                    }
                    break;
                }
                break;
            }
            }
        }
    } catch (const Exception& e) {
        // Server down, wrong host, port or password: no creation would work either.
        LogCreateError(path, e.Message());
        return false;
    }
}

// Through a Firebird server the configured login manages this server's guard login (made
// inactive here, should a kill have left it active) and the mappings in each database. A
// login other than SYSDBA does so with the role RDB$ADMIN, which the owner of a database
// grants itself; it holds every right there already.
void SettleGuardLoginThrough(const std::string& path, const TDatabaseLogin& login) {
    TFbConnectParams params;
    params.DatabaseName = path;
    params.UserName = login.UserName;
    params.Password = login.Password;
    params.Role = AttachRoleFor(path, login.UserName);
    try {
        auto attachment = TFbAttachment::Attach(params);
        if (!params.Role.empty()) {
            const auto who = SelectTexts(
                *attachment, "SELECT CURRENT_USER, CURRENT_ROLE, (SELECT RDB$OWNER_NAME FROM "
                             "RDB$RELATIONS WHERE RDB$RELATION_NAME = 'RDB$DATABASE') FROM "
                             "RDB$DATABASE");
            const bool owner = who.size() == 1 && who[0].at(0) == who[0].at(2);
            // The name is pasted into the statement: only a plain name.
            if (owner && who[0].at(1) != params.Role && IsSQLIdentifier(who[0].at(0))) {
                attachment->ExecuteImmediate("GRANT " + params.Role + " TO USER " + who[0].at(0));
                attachment->Detach();
                attachment = TFbAttachment::Attach(params);
                DefaultLogger().Log(0, "The role " + params.Role + " granted to " + who[0].at(0) +
                                           ", the owner of " + path);
            }
        }
        SettleGuardLogin(*attachment, GuardLoginOfThisServer());
        attachment->Detach();
    } catch (const EDatabaseError& e) {
        DefaultLogger().Log(1, "The update user's checks through " + path +
                                   " could not be prepared: " + e.Message());
    }
}

} // namespace

std::string ResolveDataPath(const std::string& value, const std::string& fallback) {
    const std::string v = value.empty() ? fallback : value;
    if (IsServerName(v) || StartsStr("/", v))
        return v;
    return GetDataDir() + v;
}

TDatabaseSettings ReadDatabaseSettings() {
    const std::string conf = GetConfFileName();
    TDatabaseSettings s;
    s.ProductionPath =
        ResolveDataPath(IniReadString(conf, SectionLocation, KeyDataBaseProduction), "eVAM.fdb");
    s.DemoPath =
        ResolveDataPath(IniReadString(conf, SectionLocation, KeyDataBaseDemo), "eVAM_d.fdb");
    s.Login.UserName = IniReadString(conf, SectionDatabase, "UserName", "SYSDBA");
    s.Login.Password = IniReadString(conf, SectionDatabase, "Password", "quilbrand");
    return s;
}

void RunSchemaScript(TFbAttachment& attachment, const std::string& script) {
    for (const std::string& statement : SplitSQLScript(script))
        attachment.ExecuteImmediate(statement);
}

void SetCreationStepHook(std::function<void(std::size_t)> hook) {
    std::lock_guard<std::mutex> lock(creationStepMutex);
    creationStep = std::move(hook);
}

bool CreateDatabaseIfMissing(const std::string& path, const TDatabaseLogin& login,
                             bool forcedWrites, IClock& clock) {
    if (path.empty())
        return true;
    if (IsServerName(path))
        return CreateServerDatabaseIfMissing(path, login, forcedWrites, clock);
    if (PathExists(path))
        return true;
    RemoveAbandonedBuilds(path);
    const std::string building = path + ".creating-" + std::to_string(::getpid());
    ::unlink(building.c_str());
    try {
        TFbConnectParams params;
        params.DatabaseName = building;
        params.UserName = login.UserName;
        params.Password = login.Password;
        // Each schema statement commits on its own; waiting for the disk on every one of
        // them would take seconds. The finished file gets the wanted setting.
        params.ForcedWrites = 0;
        auto attachment = TFbAttachment::Create(params);
        try {
            RunSchemaScript(*attachment, SchemaScript());
            attachment->Detach();
            if (forcedWrites) {
                params.ForcedWrites = 1;
                TFbAttachment::Attach(params)->Detach();
            }
        } catch (...) {
            attachment.reset();
            ::unlink(building.c_str());
            throw;
        }
        // The embedded engine opens the file in this process only: nobody else needs it.
        if (::chmod(building.c_str(), EmbeddedDatabaseMode) != 0)
            throw EDatabaseError("Cannot protect " + building + ": " + std::strerror(errno));
        // link() fails when another process made the file meanwhile: theirs stays.
        if (::link(building.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            const std::string err = std::strerror(errno);
            ::unlink(building.c_str());
            throw EDatabaseError("Cannot create " + path + ": " + err);
        }
        ::unlink(building.c_str());
        DefaultLogger().Log(0, "Database created: " + path);
        return true;
    } catch (const Exception& e) {
        LogCreateError(path, e.Message());
        return false;
    }
}

bool CreateMissingDatabases(const TDatabaseSettings& settings) {
    ForcePrivateDirectories(GetDataDir());
    // Package checks of a server killed earlier left their databases in the work folder.
    RemoveAbandonedStatementCheckFiles(GetWorkTempDir());
    // A database an earlier program made gets what the schema has gained since.
    auto ready = [&settings](const std::string& path) {
        const bool made = CreateDatabaseIfMissing(path, settings.Login) &&
                          (path.empty() || UpdateDatabaseSchema(path, settings.Login));
        if (made && IsServerName(path))
            SettleGuardLoginThrough(path, settings.Login);
        return made;
    };
    const bool production = ready(settings.ProductionPath);
    const bool demo = ready(settings.DemoPath);
    return production && demo;
}

} // namespace eqir
