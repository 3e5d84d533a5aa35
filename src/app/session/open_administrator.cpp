/*
 * Builds the start's warning about Administrator logins without a password from other machines. It
 * reads the configured IP address and returns nothing for a local installation. Otherwise it
 * probes the production and then the demonstration database, and names those that opened and
 * reported user management off.
 */
#include "app/session/open_administrator.h"

#include "foundation/config.h"
#include "server/session/server_application.h"

#include <exception>
#include <vector>

namespace eqir {

namespace {

/// False only when the database opens and reads user management off; never raises.
bool UserManagementOnOrUnknown(const std::string& path, const TDatabaseLogin& login) {
    try {
        TLocalDataSet db(login);
        db.DatabasePath = path;
        return !db.Connect() || db.IsUserManagerEnabled();
    } catch (const std::exception&) {
        return true; // a database that cannot be read lets no login in either
    }
}

} // namespace

std::string OpenAdministratorWarning(const std::string& confFile,
                                     const TDatabaseSettings& settings) {
    // Read with an empty default: if that empty address is not local, the text below says the
    // address "is not set".
    const std::string address = IniReadString(confFile, SectionGeneral, KeyIPAddress, "");
    if (IsLocalInstallation(address))
        return {};
    std::vector<std::string> open;
    if (!UserManagementOnOrUnknown(settings.ProductionPath, settings.Login))
        open.push_back("production");
    if (!UserManagementOnOrUnknown(settings.DemoPath, settings.Login))
        open.push_back("demonstration");
    if (open.empty())
        return {};
    // Example: only the demonstration database open gives "the demonstration database"; both open
    // give the combined phrase.
    const std::string databases = open.size() == 2 ? "the production and demonstration databases"
                                                   : "the " + open.front() + " database";
    return "this server serves other machines ([General] IPAddress " +
           (address.empty() ? std::string("is not set") : "is " + address) +
           ") with user management off in " + databases +
           ": every GUI engine that reaches its ports logs in as Administrator without a "
           "password; give the Administrator a password and switch user management on in the "
           "server options, or set [General] IPAddress=127.0.0.1 to serve this machine alone";
}

} // namespace eqir
