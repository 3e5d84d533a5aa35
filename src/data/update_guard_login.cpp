#include "data/update_guard_login.h"

#include "data/update_tables.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/sha1.h"
#include "platform/sysutils.h"

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

namespace eqir {

namespace {

/// Hex digits of a guard login's name after the prefix; the logins of earlier versions, one
/// per guard, had 16.
constexpr std::size_t GuardLoginDigits = 20;
constexpr std::size_t EarlierGuardLoginDigits = 16;

/// Digits from the system's random source: the passwords of the guard's login.
std::string RandomHex(int digits) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::random_device random;
    std::string text;
    for (int i = 0; i < digits; ++i)
        text += Hex[random() % 16];
    return text;
}

/// 128 random bits: a password that is never written anywhere.
std::string NewPassword() {
    return RandomHex(32);
}

std::mutex stepMutex;
std::function<void(TGuardStep)> stepHook;

void Step(TGuardStep step) {
    std::function<void(TGuardStep)> hook;
    {
        std::lock_guard<std::mutex> lock(stepMutex);
        hook = stepHook;
    }
    if (hook)
        hook(step);
}

/// One lock per login: the guards of this process take turns on it.
std::mutex& LoginLock(const std::string& login) {
    static std::mutex mapMutex;
    static std::map<std::string, std::mutex> locks;
    std::lock_guard<std::mutex> lock(mapMutex);
    return locks[login];
}

bool IsGuardLoginOf(std::string_view name, std::size_t digits) {
    if (name.size() != GuardLoginPrefix.size() + digits ||
        name.compare(0, GuardLoginPrefix.size(), GuardLoginPrefix) != 0)
        return false;
    for (char c : name.substr(GuardLoginPrefix.size()))
        if (!std::isxdigit(static_cast<unsigned char>(c)) ||
            std::islower(static_cast<unsigned char>(c)))
            return false;
    return true;
}

/// Names are checked to be a prefix and hex digits: they are pasted into the statements.
void Deactivate(TFbAttachment& owner, const std::string& login) {
    owner.ExecuteImmediate("ALTER USER " + login + " PASSWORD '" + NewPassword() + "' INACTIVE");
}

/// Makes or rewrites the mapping of `login` to the update user in `owner`'s database; the
/// engine's message when it cannot. Rewritten, not only made: the engine keeps the mappings of
/// a database in a cache that a change of any mapping renews, and a change committed while
/// another one was under way can be missing from it, the row there or not. Made while nothing
/// else changes them, the next attachment finds it.
std::optional<std::string> WriteMapping(TFbAttachment& owner, const std::string& login) {
    try {
        owner.ExecuteImmediate("CREATE OR ALTER MAPPING " + login + " USING ANY PLUGIN FROM USER " +
                               login + " TO USER " + std::string(UpdateUserName));
        Step(TGuardStep::Mapped);
        return std::nullopt;
    } catch (const EDatabaseError& e) {
        return e.Message();
    }
}

} // namespace

std::string GuardLoginOfThisServer() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string digest = SHA1OfString(std::string(host) + "\n" + GetApplHome());
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string name(GuardLoginPrefix);
    for (std::size_t i = 0; name.size() < GuardLoginPrefix.size() + GuardLoginDigits; ++i) {
        const auto byte = static_cast<unsigned char>(digest[i / 2]);
        name += Hex[i % 2 ? byte & 0xF : byte >> 4];
    }
    return name;
}

std::unique_ptr<TFbAttachment> AttachAsUpdateUser(TFbAttachment& owner, TFbConnectParams params,
                                                  const std::string& login) {
    if (!IsGuardLoginOf(login, GuardLoginDigits))
        throw EDatabaseError("the update user could not be set up: no guard login " + login);
    std::lock_guard<std::mutex> turn(LoginLock(login));
    params.UserName = login;
    std::unique_ptr<TFbAttachment> attached;
    std::string failure;
    for (int attempt = 0; attempt < GuardAttachAttempts && !attached; ++attempt) {
        // Another server's change of the database's mappings is what a retry waits out.
        if (attempt > 0)
            std::this_thread::sleep_for(GuardAttachPause * attempt);
        params.Password = NewPassword();
        try {
            owner.ExecuteImmediate("CREATE OR ALTER USER " + login + " PASSWORD '" +
                                   params.Password + "' ACTIVE");
        } catch (const EDatabaseError& e) {
            // The message of the engine holds no password; the statement is not told.
            failure = "the update user could not be set up: " + e.Message();
            break;
        }
        Step(TGuardStep::Activated);
        try {
            auto attachment = TFbAttachment::Attach(params);
            Step(TGuardStep::Attached);
            const auto user = SelectTexts(*attachment, "SELECT CURRENT_USER FROM RDB$DATABASE");
            if (user.size() == 1 && user[0].at(0) == UpdateUserName) {
                attached = std::move(attachment);
                break;
            }
            attachment->Detach();
            failure = "the update user could not connect: the connection of " + login +
                      " was not mapped to " + std::string(UpdateUserName);
            if (std::optional<std::string> refused = WriteMapping(owner, login)) {
                failure += " (" + *refused + ")";
                DefaultLogger().Log(1, "The mapping of the login " + login + " to " +
                                           std::string(UpdateUserName) +
                                           " could not be made, tried again: " + *refused);
            }
        } catch (const EDatabaseError& e) {
            failure = "the update user could not connect: " + e.Message();
        }
    }
    try {
        Deactivate(owner, login);
    } catch (const EDatabaseError& e) {
        DefaultLogger().Log(1, "The login " + login +
                                   " of the update user's checks could not be "
                                   "made inactive: " +
                                   e.Message());
    }
    Step(TGuardStep::Deactivated);
    if (!attached)
        throw EDatabaseError(failure);
    return attached;
}

void SettleGuardLogin(TFbAttachment& owner, const std::string& login) {
    try {
        std::lock_guard<std::mutex> turn(LoginLock(login));
        const std::string prefix(GuardLoginPrefix);
        for (const auto& row :
             SelectTexts(owner, "SELECT SEC$USER_NAME, IIF(SEC$ACTIVE, 1, 0) FROM "
                                "SEC$USERS WHERE SEC$USER_NAME STARTING WITH '" +
                                    prefix + "'")) {
            if (row.at(0) == login && row.at(1) == "1")
                Deactivate(owner, login);
            else if (IsGuardLoginOf(row.at(0), EarlierGuardLoginDigits))
                owner.ExecuteImmediate("DROP USER " + row.at(0));
        }
        for (const auto& row : SelectTexts(owner, "SELECT RDB$MAP_NAME FROM RDB$AUTH_MAPPING WHERE "
                                                  "RDB$MAP_NAME STARTING WITH '" +
                                                      prefix + "'"))
            if (IsGuardLoginOf(row.at(0), EarlierGuardLoginDigits))
                owner.ExecuteImmediate("DROP MAPPING " + row.at(0));
    } catch (const EDatabaseError& e) {
        DefaultLogger().Log(1, "The logins of the update user's checks could not be settled: " +
                                   e.Message());
    }
}

void SetGuardStepHook(std::function<void(TGuardStep)> hook) {
    std::lock_guard<std::mutex> lock(stepMutex);
    stepHook = std::move(hook);
}

} // namespace eqir
