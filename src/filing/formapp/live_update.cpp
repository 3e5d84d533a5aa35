/*
 * Runs the live-update client for the user. It first installs a downloaded copy of the program
 * when the copy and its folder pass the ownership and permission checks. It then starts the
 * program in a way chosen by where the client is. In every case it records today's date as the
 * last update, both in the options and in the configuration file.
 */
#include "filing/formapp/live_update.h"

#include "app/session/user.h"
#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "filing/executor/exec_main.h"
#include "foundation/local_host.h"
#include "foundation/logger.h"
#include "foundation/processes.h"
#include "platform/datetime.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cctype>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace eqir {

namespace {

// Root or the process's effective user count as acceptable owners.
bool SafeOwner(const struct stat& info) {
    return info.st_uid == 0 || info.st_uid == geteuid();
}

/// Why the downloaded copy may not replace the program; empty when it may.
std::string SwapRefusal(const std::string& copy) {
    // The folder is checked first. lstat does not follow links, so a folder that is a symlink
    // fails S_ISDIR.
    struct stat folder {};
    if (lstat(ExcludeTrailingPathDelimiter(ExtractFilePath(copy)).c_str(), &folder) != 0 ||
        !S_ISDIR(folder.st_mode) || !SafeOwner(folder) || (folder.st_mode & (S_IWGRP | S_IWOTH)))
        return "its folder may be written by others";
    struct stat file {};
    if (lstat(copy.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
        return "it is no regular file";
    if (!SafeOwner(file))
        return "it belongs to another user";
    if (file.st_mode & (S_IWGRP | S_IWOTH))
        return "it may be written by others";
    return {};
}

/// "DefLanguage=" takes a two-letter code only; anything else starts the program in English.
std::string DefLanguage(const std::string& code) {
    // For example, "de" gives "DefLanguage=de", while "deu" or "" gives "DefLanguage=en".
    const bool letters = code.size() == 2 && std::isalpha(static_cast<unsigned char>(code[0])) &&
                         std::isalpha(static_cast<unsigned char>(code[1]));
    return "DefLanguage=" + (letters ? code : std::string("en"));
}

void Start(TUser& user, const std::string& program, const std::vector<std::string>& args) {
    // A StartProcess result above 0 counts as started; otherwise the full command line is shown in
    // the error.
    if (StartProcess(program, args) > 0)
        return;
    std::string line = program;
    for (const std::string& arg : args)
        line += " " + arg;
    user.ShowMessage("", "Error", 1, "", "&OK", "0", "Cannot start application " + line);
}

void StampLastUpdate(TUser& user) {
    // Date() is truncated to a whole day number.
    const int today = static_cast<int>(Date());
    user.Options->LastUpdate = today;
    try {
        // The lock serialises writes to the configuration file. An EInOutError is only logged, and
        // the in-memory LastUpdate is already set.
        std::lock_guard lock(ConfigWriteLock());
        TIniFile(user.Options->ConfFileName).WriteInteger("Live Update", "Last Update", today);
    } catch (const EInOutError& e) {
        user.Log(1, "Last Update not written: " + e.Message(), "");
    }
}

} // namespace

bool SwapDownloadedProgram(const std::string& program) {
    const std::string copy = program + "_";
    if (!FileExists(copy))
        return false;
    const std::string refusal = SwapRefusal(copy);
    if (!refusal.empty()) {
        DefaultLogger().Log(1, "Downloaded " + copy + " not installed: " + refusal);
        return false;
    }
    // One rename: the program's name never stands for nothing.
    if (std::rename(copy.c_str(), program.c_str()) != 0) {
        DefaultLogger().Log(1, "Downloaded " + copy + " not installed: rename failed");
        return false;
    }
    return true;
}

void TExecMain::RunLiveUpdate(TServerUser& session) {
    TUser& user = AsUser(session);
    // Without the right nothing is started, but the date is still stamped below.
    if (user.CheckRight(LiveUpdateRight, true)) {
        const std::string folder = user.Options->MainDir;
        const std::string program = JoinPath(folder, LiveUpdateProgram);
        SwapDownloadedProgram(program);
        const std::string address = user.ClientAddress;
        const std::string ownAddress = GetLocalHostAddress();
        const std::string language = DefLanguage(user.Options->Language);
        // When the client is this host, it is told to open the quoted program itself. A
        // "localhost" client gets the program started with the language only. Any other client
        // gets it started with "check quiet", plus an administrator notice when server.xml exists.
        if (!ownAddress.empty() && address == ownAddress) {
            user.AddOutput("Client._StartURL", Variant("\"" + program + "\""));
        } else if (SameText(address, "localhost")) {
            Start(user, program, {language});
        } else {
            Start(user, program, {"check", "quiet", language});
            if (FileExists(JoinPath(folder, "server.xml")))
                user.ShowMessage("LibExec.ShowMessage.18", "Warning", 3, "", "&OK", "0",
                                 "Please inform the system administrator that an update is "
                                 "avaliable for download and installation");
        }
    }
    // Runs whether or not the user holds the live-update right.
    StampLastUpdate(user);
}

} // namespace eqir
