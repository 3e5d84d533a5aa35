#pragma once
/// The personal preferences screen ("FMFrmUserPref"): the user's behaviour flags and work
/// folders in "DBUser.ini", the user's proxy, TLS method and default sign type in the session's
/// settings, and the client's start mode and language in the client's ini file.

#include "server/session/server_form.h"

#include <array>
#include <string>
#include <string_view>

namespace eqir {

class TUser;

/// The right that opens the screen.
inline constexpr std::int32_t RightUserPreferences = 20117;
/// What a password edit shows while a value is stored; coming back unchanged it keeps it.
inline constexpr std::string_view SecretPlaceholder = "*******";
/// The TLS method words the screen offers; nothing else is stored.
inline constexpr std::array<std::string_view, 4> SSLVersionWords = {"SSLv2", "SSLv3", "SSLv23",
                                                                    "TLSv1"};

/// True when the value may be written into an ini file as it is: no line break and no NUL,
/// which would end the value early or start another key.
bool IniSafeValue(std::string_view value);

class TFormUserPref : public TServerForm {
public:
    TFormUserPref();

    static void OnShow(TUser& session);
    static void Reset(TUser& session);
    /// Save, then the restart question unless the screen is closing.
    static void Save(TUser& session);
    /// The writing part of Save; false, with the error shown and nothing taken into the
    /// session's settings, when the user's settings could not be stored.
    static bool SaveChanges(TUser& session);
    static void RestartAnswer(TUser& session);
    static void CloseQuery(TUser& session);
    static void CloseQueryAnswer(TUser& session);
    static void BrowseFolder(TUser& session);
    static void FolderChosen(TUser& session);
};

} // namespace eqir
