#pragma once
/// The settings of the database connections and the creation of a database from the
/// program's schema script when its file does not exist yet.

#include "data/local_data_set.h"
#include "platform/clock.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace eqir {

/// Where the production and demonstration databases are and how to log in.
struct TDatabaseSettings {
    std::string ProductionPath;
    std::string DemoPath;
    TDatabaseLogin Login;
};

/// A configured database name as the connection uses it: `fallback` when it is empty; a
/// server name ("host:path") or an absolute path as it is; anything else inside the data folder.
std::string ResolveDataPath(const std::string& value, const std::string& fallback);

/// [Location] DataBaseProduction and DataBaseDemo (defaults: eVAM.fdb and eVAM_d.fdb in the
/// data folder) and [Database] UserName and Password (defaults "SYSDBA" and "quilbrand") of
/// the main configuration file.
TDatabaseSettings ReadDatabaseSettings();

/// The schema script built into the program.
const std::string& SchemaScript();

/// Mode of a database file made here: read and written by the program's own user only.
constexpr unsigned EmbeddedDatabaseMode = 0600;

/// Creates the database file `path` from the schema script when no file of that name exists.
/// The file appears only complete: it is built under "<name>.creating-<pid>" and renamed; such
/// files of processes that are gone are removed first. The file gets EmbeddedDatabaseMode. Returns
/// false (and logs why) when creation fails; true when the file exists or was made. A path
/// naming a server ("host:path", "host/port:path") is made through that server and marked
/// complete last; one that fails half-way is dropped there again. One that another process is
/// still making is waited for on `clock`, at most ServerDatabaseWait, and never used half-made
/// (false after the wait). Without `forcedWrites` the engine does not wait for the disk on each
/// commit (scratch databases of tests and benchmarks).
bool CreateDatabaseIfMissing(const std::string& path, const TDatabaseLogin& login,
                             bool forcedWrites = true, IClock& clock = SystemClock());

/// How long a server process waits for another one to finish making a server database.
inline constexpr std::chrono::seconds ServerDatabaseWait{120};

/// Test seam: called before each statement that makes a database through a server, with the
/// number of statements done (0 before the "creating" mark, the schema's statements from 1,
/// the last before the "complete" mark). What it throws fails the creation there.
void SetCreationStepHook(std::function<void(std::size_t done)> hook);

/// Runs the schema script on an open attachment, one statement per transaction.
void RunSchemaScript(TFbAttachment& attachment, const std::string& script);

/// CreateDatabaseIfMissing for the production and the demonstration database; one that
/// already exists gets the schema steps it lacks (UpdateDatabaseSchema).
bool CreateMissingDatabases(const TDatabaseSettings& settings);

} // namespace eqir
