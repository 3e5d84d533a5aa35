/*
 * Serves the personal preferences screen. OnShow marks the screen open and names Reset as the
 * client callback. Reset fills every control from "DBUser.ini" and the session's settings. The
 * change events of the controls set the Modified mark. On close, CloseQuery asks whether to save,
 * and its answer may click Save. Save writes the flags and folders first, and only after that
 * write succeeded does it take proxy, start mode, sign type and language into the session. It then
 * asks whether to restart. PrefState's Open, Closing and FolderEdit are the per-session state
 * shared by these steps.
 */
#include "admin/settings/user_pref.h"

#include "admin/settings/screen_state.h"
#include "app/session/user.h"
#include "data/profile_files.h"
#include "multilang/language_table.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace eqir {

namespace {

constexpr const char* PrefFormName = "FMFrmUserPref";
constexpr const char* Section = "Common";
constexpr const char* PrefSource = "FM3UserPref.";

/// A behaviour flag of "DBUser.ini" with its check box and default.
struct TFlag {
    const char* Key;
    bool Default;
};
// Both Reset and SaveChanges walk this table, so a flag added here gets both its read and its
// write. The flag's check box must be named "chk" followed by the key.
constexpr TFlag Flags[] = {
    {"DockFormsAtStartup", false}, {"ShowDeleteMessage", true}, {"ShowRenameMessage", true},
    {"RememberLastUsed", true},    {"WarnUserRefExist", true},  {"SignImmediately", false},
    {"OpenLanguageFM", false},
};
/// The work folders: edit suffix and key.
struct TFolder {
    const char* Edit;
    const char* Key;
};
// The folder button is "spb" plus the edit name without its first three letters; BrowseFolder
// finds the row that way, e.g. "edtCDR" pairs with "spbCDR".
constexpr TFolder Folders[] = {
    {"edtImport", "WorkDirImport"},
    {"edtExport", "WorkDirExport"},
    {"edtAttach", "WorkDirAttach"},
    {"edtCDR", "WorkDirCDR"},
};
// The index is the stored SmartAlphaFax value: 0 smart, 1 alpha, 2 fax, 3 soft.
constexpr const char* SignButtons[] = {"rbnSmart", "rbnAlpha", "rbnFax", "rbnSoft"};

TSettingsScreenState& PrefState(TUser& session) {
    return session.Options->PreferencesScreen;
}

void PrefOut(TUser& session, const std::string& name, Variant value) {
    session.AddOutput(name, std::move(value));
}

std::string Checked(const std::string& control) {
    return control + ".Checked";
}

bool PrefIsOpen(TUser& session) {
    return PrefState(session).Open;
}

void PrefMarkModified(TUser& session) {
    session.Options->SetModified(true);
}

void Question(TUser& session, const char* item, const char* text, const char* callback) {
    // With the buttons "Yes,No,Cancel", BoxAnswer later returns 0 for Yes, 1 for No and 2 for
    // Cancel.
    session.ShowMessage(std::string(PrefSource) + item, "Warning", 3, callback, "Yes,No,Cancel",
                        "0", text);
}

/// The text of an edit as it may be stored, or the stored value when it may not.
std::string SafeOr(TUser& session, const std::string& control, const std::string& stored) {
    const std::string value = session.GetInputStr(control + ".Text");
    if (IniSafeValue(value))
        return value;
    // A refused edit keeps the stored value instead of blanking it, so one bad field does not lose
    // the others.
    session.Log(2, "FMFrmUserPref : " + control + " refused (line break or NUL)", {});
    return stored;
}

std::vector<std::string> LanguageCodes(const TUserOptions& options) {
    std::vector<std::string> codes;
    if (options.Languages.empty())
        return codes;
    std::size_t start = 0;
    // The loop runs while start is at most the size, so the last item after the final comma is
    // also taken. For "en,fr" it yields "en" (end 2, start 3), then "fr" (find gives npos, so end
    // is clamped to 5). A trailing comma gives one empty code.
    while (start <= options.Languages.size()) {
        const std::size_t end =
            std::min(options.Languages.find(',', start), options.Languages.size());
        codes.push_back(Trim(options.Languages.substr(start, end - start)));
        start = end + 1;
    }
    return codes;
}

void ShowLanguages(TUser& session) {
    const std::vector<std::string> codes = LanguageCodes(*session.Options);
    // The index stays -1 when the current language is not in the list, which leaves the combo box
    // with no selection. Only the first match counts.
    int selected = -1;
    std::string lines;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (selected < 0 && codes[i] == session.Options->Language)
            selected = static_cast<int>(i);
        const std::string name = LanguageNameByCode(codes[i]);
        if (i > 0)
            lines += "\r\n";
        // A code with no known name is shown as the code itself, which keeps the rows aligned with
        // the codes so SaveStartLanguage can map an index back.
        lines += name.empty() ? codes[i] : session.TranslateUnitext(name);
    }
    PrefOut(session, "cmbStartupLang.ItemsString", Variant(lines));
    PrefOut(session, "cmbStartupLang.ItemIndex", Variant(selected));
}

void SaveStartLanguage(TUser& session) {
    // The index is mapped back through a fresh parse of the same list. An index outside it, or a
    // non-number, leaves the stored language unchanged.
    const std::optional<std::int32_t> index =
        TryStrToInt(session.GetInputStr("cmbStartupLang.ItemIndex"));
    const std::vector<std::string> codes = LanguageCodes(*session.Options);
    if (!index || *index < 0 || *index >= static_cast<std::int32_t>(codes.size()))
        return;
    const std::string& code = codes[static_cast<std::size_t>(*index)];
    // Only a code with a known name is stored. A code shown raw because it had no name cannot be
    // saved this way.
    if (!LanguageNameByCode(code).empty() && IniSafeValue(code))
        session.Options->SetClientValue("Default Language", code);
}

/// The user's proxy and TLS method from INPUT, each value only when it may be stored; the
/// password placeholder keeps the stored password.
void TakeProxy(TUser& session) {
    TUserOptions& options = *session.Options;
    // The default-proxy switch is taken even when some proxy edits below are refused.
    options.DefaultProxy = session.GetInputBool(Checked("chkUseDefaultProxy"));
    TProxySettings& proxy = options.UserProxy;
    proxy.Server = SafeOr(session, "edtProxyServer", proxy.Server);
    proxy.Port = SafeOr(session, "edtProxyPort", proxy.Port);
    proxy.User = SafeOr(session, "edtProxyUser", proxy.User);
    // The placeholder coming back means the user did not touch the password. Storing it would
    // replace the real password with the asterisks.
    if (session.GetInputStr("edtProxyPassword.Text") != SecretPlaceholder)
        proxy.Password = SafeOr(session, "edtProxyPassword", proxy.Password);
    const std::string ssl = session.GetInputStr("cmbSSLVersion.Text");
    // The combo's text is free input, so it is checked against the offered words. A refused value
    // is logged cut to 32 characters and the stored method is kept.
    if (std::find(SSLVersionWords.begin(), SSLVersionWords.end(), ssl) != SSLVersionWords.end())
        options.UserSSLVersion = ssl;
    else
        session.Log(2, "FMFrmUserPref : SSL version refused: " + ssl.substr(0, 32), {});
}

} // namespace

bool IniSafeValue(std::string_view value) {
    // The explicit length 3 is needed: a plain "\r\n\0" literal would end at the NUL and never
    // search for it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

TFormUserPref::TFormUserPref() {
    // The lambdas hold `events` by reference and are only called inside this constructor. Each
    // registration copies what it needs, so the local object may end with the constructor.
    const TSettingsEvents events(*this, RightUserPreferences, PrefIsOpen);
    const auto open = [&events](const char* event, TSettingsEvents::THandler code) {
        events.Open(event, code);
    };
    const auto step = [&events](const char* event, TSettingsEvents::THandler code) {
        events.Step(event, code);
    };
    // These events get empty handlers without any check, so that they are known and do nothing.
    for (const char* event : {"FMFrmUserPref_OnCreate", "FMFrmUserPref_OnDestroy"})
        RegisterHandler(event, [](TServerUser&) {});
    // Closing clears the open mark without the right check. A session that lost the right can
    // still mark its screen closed.
    RegisterHandler("FMFrmUserPref_OnClose", [](TServerUser& session) {
        if (auto* user = dynamic_cast<TUser*>(&session); user && user->Options)
            PrefState(*user).Open = false;
    });
    // OnShow needs only the right, because it is what sets the open mark that the other events
    // require.
    events.WithRight("FMFrmUserPref_OnShow", OnShow);
    open("FMFrmUserPref_spbReset_OnClick", Reset);
    open("FMFrmUserPref_spbSave_OnClick", Save);
    step("FMFrmUserPref_spbSave2_OnClick", RestartAnswer);
    open("FMFrmUserPref_spbCancel_OnClick", [](TUser& session) {
        // Cancel copies the form types from the session's settings back into the edit copy and
        // drops the modified mark, without writing anything.
        if (session.EditOptions)
            session.EditOptions->AssignFormItems(*session.Options);
        session.Options->SetModified(false);
    });
    open("FMFrmUserPref_OnCloseQuery", CloseQuery);
    step("FMFrmUserPref_OnCloseQuery1", CloseQueryAnswer);
    for (const char* event : {"FMFrmUserPref_spbExport_OnClick", "FMFrmUserPref_spbImport_OnClick",
                              "FMFrmUserPref_spbAttach_OnClick", "FMFrmUserPref_spbCDR_OnClick"})
        open(event, BrowseFolder);
    step("FMFrmUserPref_spbWorkDir2_OnClick", FolderChosen);
    open("FMFrmUserPref_chkUseDefaultProxy_OnChange", [](TUser& session) {
        PrefOut(session, "pnlProxy.Enabled",
                Variant(!session.GetInputBool(Checked("chkUseDefaultProxy"))));
        PrefMarkModified(session);
    });
    open("FMFrmUserPref_cmbStartupLang_OnChange", PrefMarkModified);
    open("FMFrmUserPref_Edited_False", [](TUser& session) { session.Options->SetModified(false); });
    // Every editable control only marks the settings modified. Values are read from INPUT at Save
    // time, not when they change.
    for (const char* event : {"FMFrmUserPref_rbnDemo_OnClick",
                              "FMFrmUserPref_rbnProd_OnClick",
                              "FMFrmUserPref_rbnSmart_OnClick",
                              "FMFrmUserPref_rbnAlpha_OnClick",
                              "FMFrmUserPref_rbnFax_OnClick",
                              "FMFrmUserPref_rbnSoft_OnClick",
                              "FMFrmUserPref_edtImport_OnChange",
                              "FMFrmUserPref_edtExport_OnChange",
                              "FMFrmUserPref_edtAttach_OnChange",
                              "FMFrmUserPref_edtCDR_OnChange",
                              "FMFrmUserPref_edtProxyServer_OnChange",
                              "FMFrmUserPref_edtProxyPort_OnChange",
                              "FMFrmUserPref_edtProxyUser_OnChange",
                              "FMFrmUserPref_edtProxyPassword_OnChange",
                              "FMFrmUserPref_cmbSSLVersion_OnChange",
                              "FMFrmUserPref_chkDockFormsAtStartup_OnClick",
                              "FMFrmUserPref_chkShowDeleteMessage_OnClick",
                              "FMFrmUserPref_chkShowRenameMessage_OnClick",
                              "FMFrmUserPref_chkSignImmediately_OnClick",
                              "FMFrmUserPref_chkOpenLanguageFM_OnClick",
                              "FMFrmUserPref_chkRememberLastUsed_OnClick",
                              "FMFrmUserPref_chkWarnUserRefExist_OnClick"})
        open(event, PrefMarkModified);
}

void TFormUserPref::OnShow(TUser& session) {
    TUserOptions& options = *session.Options;
    // Closing is reset so that a screen closed earlier through a box does not skip the close
    // question this time.
    PrefState(session).Open = true;
    PrefState(session).Closing = false;
    // The controls are filled by Reset, reached through this callback, and not here.
    PrefOut(session, "Client._Callback", Variant("FMFrmUserPref_spbReset_OnClick"));
    const bool smart = options.SmartCardAllowed();
    const bool soft = options.SoftCertificateAllowed();
    // Fax and alpha are always hidden and disabled; smart and soft follow what the settings allow.
    for (const char* property : {".Enabled", ".Visible"}) {
        PrefOut(session, std::string("rbnSmart") + property, Variant(smart));
        PrefOut(session, std::string("rbnFax") + property, Variant(false));
        PrefOut(session, std::string("rbnAlpha") + property, Variant(false));
        PrefOut(session, std::string("rbnSoft") + property, Variant(soft));
    }
    PrefOut(session, "pnlProxy.Enabled", Variant(!options.DefaultProxy));
    PrefOut(session, "chkUseDefaultProxy.Checked", Variant(options.DefaultProxy));
    for (const char* control : {"lblCDR", "edtCDR", "spbCDR"})
        PrefOut(session, std::string(control) + ".Visible", Variant(false));
}

void TFormUserPref::Reset(TUser& session) {
    TUserOptions& options = *session.Options;
    TDBUserIni ini(session.Database.get(), session.TVROUser::UserID);
    for (const TFlag& flag : Flags)
        PrefOut(session, Checked(std::string("chk") + flag.Key),
                Variant(ini.ReadBool(Section, flag.Key, flag.Default)));
    for (const TFolder& folder : Folders)
        PrefOut(session, std::string(folder.Edit) + ".Text",
                Variant(ini.ReadString(Section, folder.Key, options.ApplHome)));
    PrefOut(session, "rbnProd.Checked", Variant(options.StartupMode == 0));
    PrefOut(session, "rbnDemo.Checked", Variant(options.StartupMode == 1));
    for (int type = 0; type < 4; ++type)
        PrefOut(session, Checked(SignButtons[type]), Variant(options.SmartAlphaFax == type));
    PrefOut(session, "chkUseDefaultProxy.Checked", Variant(options.DefaultProxy));
    PrefOut(session, "edtProxyServer.Text", Variant(options.UserProxy.Server));
    PrefOut(session, "edtProxyPort.Text", Variant(options.UserProxy.Port));
    PrefOut(session, "edtProxyUser.Text", Variant(options.UserProxy.User));
    // A stored password is never sent to the client, only the placeholder. An empty password shows
    // an empty edit.
    PrefOut(session, "edtProxyPassword.Text",
            Variant(options.UserProxy.Password.empty() ? std::string()
                                                       : std::string(SecretPlaceholder)));
    if (options.UserSSLVersion.empty())
        options.UserSSLVersion = "SSLv3";
    PrefOut(session, "cmbSSLVersion.ItemsString", Variant("SSLv2||SSLv3||SSLv23||TLSv1"));
    PrefOut(session, "cmbSSLVersion._Text", Variant(options.UserSSLVersion));
    ShowLanguages(session);
    // This callback clears the modified mark that filling the controls may have set through their
    // change events.
    PrefOut(session, "Client._Callback", Variant("FMFrmUserPref_Edited_False"));
}

void TFormUserPref::Save(TUser& session) {
    // A save that failed has shown its error; restarting would only drop the changes.
    if (!SaveChanges(session))
        return;
    // When the save was reached from the close question, Closing is still false, so the restart
    // question is asked there too.
    if (!PrefState(session).Closing)
        Question(session, "ShowMessage.2", RestartQuestion, "FMFrmUserPref_spbSave2_OnClick");
}

bool TFormUserPref::SaveChanges(TUser& session) {
    TUserOptions& options = *session.Options;
    TDBUserIni ini(session.Database.get(), session.TVROUser::UserID);
    // Flags are written from the check boxes as they are. No check is needed, since the values are
    // only booleans.
    for (const TFlag& flag : Flags)
        ini.WriteBool(Section, flag.Key,
                      session.GetInputBool(Checked(std::string("chk") + flag.Key)));
    for (const TFolder& folder : Folders) {
        const std::string value = session.GetInputStr(std::string(folder.Edit) + ".Text");
        if (IniSafeValue(value))
            ini.WriteString(Section, folder.Key, value);
        else
            session.Log(
                2, std::string("FMFrmUserPref : ") + folder.Edit + " refused (line break or NUL)",
                {});
    }
    // If the ini store fails, nothing below runs, so the proxy, mode, sign type and language stay
    // as they were in the session.
    if (!ini.Save()) {
        session.Log(1,
                    "FMFrmUserPref_SaveChanges : DBUser.ini of user " +
                        std::to_string(session.TVROUser::UserID) + " was not stored",
                    {});
        session.ShowMessage(std::string(PrefSource) + "ShowMessage.3", "Error", 3, "", "&OK", "0",
                            "The settings were not saved.");
        return false;
    }
    // Taken only with the stored part: the session writes them at its end.
    TakeProxy(session);
    // rbnDemo checked gives mode 1, anything else 0. The value goes both into the session and into
    // the client's ini.
    options.StartupMode = session.GetInputBool(Checked("rbnDemo")) ? 1 : 0;
    options.SetClientValue("StartupMode", std::to_string(options.StartupMode));
    // When several buttons report checked, the highest index wins. When none does, the stored sign
    // type is kept.
    for (int type = 0; type < 4; ++type)
        if (session.GetInputBool(Checked(SignButtons[type])))
            options.SmartAlphaFax = type;
    SaveStartLanguage(session);
    PrefOut(session, "Client._Callback", Variant("FMFrmUserPref_Edited_False"));
    return true;
}

void TFormUserPref::RestartAnswer(TUser& session) {
    const std::optional<std::int32_t> answer = BoxAnswer(session);
    // Comparing an optional with 0 or 1 is false for nullopt, so a non-number or Cancel (2) leaves
    // the screen open and unchanged.
    if (answer == 0) {
        RestartFileManager(session, PrefState(session), PrefFormName);
    } else if (answer == 1) {
        // Closing makes the close query that follows let the screen go without asking again.
        PrefState(session).Closing = true;
        PrefOut(session, std::string(PrefFormName) + "._Close", Variant(std::string()));
    }
}

void TFormUserPref::CloseQuery(TUser& session) {
    // Nothing is asked for an unmodified screen, or when the screen itself requested the close. In
    // that case CanClose is not touched and the client closes.
    if (!session.Options->Modified || PrefState(session).Closing)
        return;
    PrefOut(session, "CanClose", Variant(false));
    Question(session, "ShowMessage.1", SaveQuestion, "FMFrmUserPref_OnCloseQuery1");
}

void TFormUserPref::CloseQueryAnswer(TUser& session) {
    const std::optional<std::int32_t> answer = BoxAnswer(session);
    if (answer == 0) {
        // Yes clicks Save on the client, so the save runs through its own event and its checks.
        PrefOut(session, "spbSave._Click", Variant(std::string()));
    } else if (answer == 1) {
        PrefState(session).Closing = true;
        PrefOut(session, std::string(PrefFormName) + "._Close", Variant(std::string()));
    }
}

void TFormUserPref::BrowseFolder(TUser& session) {
    const std::string sender = session.GetInputStr("Sender");
    const TFolder* target = nullptr;
    for (const TFolder& folder : Folders)
        if ("spb" + std::string(folder.Edit).substr(3) == sender)
            target = &folder;
    if (!target) {
        session.Log(2, "FMFrmUserPref : no folder button sent the folder dialog", {});
        return;
    }
    // The edit is remembered in the session, because the dialog's answer arrives in a later event
    // that does not name the button.
    PrefState(session).FolderEdit = target->Edit;
    session.AddOutput("Client._Create",
                      Variant::Array({Variant("Te3_BrowseDirectory"), Variant("nil"),
                                      Variant("BrowseDirectory")}));
    PrefOut(session, "BrowseDirectory.Title",
            Variant(session.DictionaryWord(std::string(PrefSource) + "BrowseDirectory.Title",
                                           "Select Directory")));
    PrefOut(session, "BrowseDirectory.Directory",
            Variant(session.GetInputStr(std::string(target->Edit) + ".Text")));
    PrefOut(session, "BrowseDirectory._Execute", Variant("FMFrmUserPref_spbWorkDir2_OnClick"));
}

void TFormUserPref::FolderChosen(TUser& session) {
    // An empty FolderEdit means no browse was started, so a stray answer is ignored.
    const std::string edit = PrefState(session).FolderEdit;
    if (edit.empty() || !session.GetInputBool("ModalResult"))
        return;
    const std::string folder = session.GetInputStr("Directory");
    // An unsafe folder is dropped silently: the edit keeps its text and the screen stays
    // unmodified.
    if (!IniSafeValue(folder))
        return;
    PrefOut(session, edit + ".Text", Variant(folder));
    PrefMarkModified(session);
}

} // namespace eqir
