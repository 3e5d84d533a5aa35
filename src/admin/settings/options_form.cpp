/*
 * Runs the server side of the options screen. The constructor binds client event names to handlers
 * through TSettingsEvents, which is given RightServerOptions and OptionsIsOpen. Create stores a
 * per-session TOptionsLists in the session's OptionsScreen state. Show builds the preference tree
 * and sets up the controls, and its Reset click loads the stored options into them. Edits mark the
 * options modified. Save runs as a chain of client callbacks: port check, SaveChanges, restart
 * question. SaveChanges commits the database switches only after the configuration file is
 * written, and puts the session's earlier values back when the file write fails.
 */
#include "admin/settings/options_form.h"

#include "admin/settings/options_lists.h"
#include "admin/settings/screen_state.h"
#include "admin/settings/user_pref.h"
#include "app/services/exec_main.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/shared_settings.h"
#include "data/fb_database.h"
#include "data/fq_database.h"
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "platform/datetime.h"
#include "platform/ini_file.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "server/session/server_application.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace eqir {

namespace {

// Used for the form's "._Close", ".Modalresult" and the restart call; OptionsSource prefixes
// message ids and dictionary keys.
constexpr const char* OptionsFormName = "FMFrmOptions";
constexpr const char* OptionsSource = "FM3Options.";
// Its keys are state codes: MarkStates reads them to tick the list, and SaveChanges erases and
// rewrites the section.
constexpr const char* SectionCountries = "Countries";
/// The state that the section "Countries" always names first.
constexpr const char* FirstCountry = "BR";
/// The colour of button faces: system colour index 15 as signed decimal text.
constexpr const char* ButtonFaceColor = "-16777201";

/// The screen's per-session lists: made at create, registered with the session until destroy;
/// the tree lives from show to close.
class TOptionsLists : public ISettingsScreenLists {
public:
    // Members are built before the body runs, so both lists exist when their names are registered.
    explicit TOptionsLists(TUser& session) : session_(session), Sign(session), Runtime(session) {
        session.AddDGDataListServer(SignDataListName, Sign);
        session.AddDGDataListServer(RuntimeDataListName, Runtime);
    }
    // The tree goes before the names are unregistered; Sign and Runtime themselves are destroyed
    // only after this body.
    ~TOptionsLists() override {
        Tree.reset();
        session_.RemoveDGDataListServer(SignDataListName);
        session_.RemoveDGDataListServer(RuntimeDataListName);
    }

private:
    TUser& session_;

public:
    TSignDataList Sign;
    TRuntimeDataList Runtime;
    // Null outside the span from OnShow to OnClose.
    std::unique_ptr<TPrefTree> Tree;
    /// The last save did not go through whole.
    bool SaveFailed = false;
};

// Requires session.Options; every caller reaches it through a handler that needs a TUser with
// options.
TSettingsScreenState& OptionsState(TUser& session) {
    return session.Options->OptionsScreen;
}

// Null before create, after destroy, or when the stored lists are of another type.
TOptionsLists* Lists(TUser& session) {
    return dynamic_cast<TOptionsLists*>(OptionsState(session).Lists.get());
}

TOptionsItem* CurrentItem(TUser& session) {
    TOptionsLists* lists = Lists(session);
    return lists && lists->Tree ? lists->Tree->CurrentItem : nullptr;
}

// Either flag counts: the state's flag still answers after OnClose has dropped the tree.
bool Closing(TUser& session) {
    TOptionsLists* lists = Lists(session);
    return OptionsState(session).Closing || (lists && lists->Tree && lists->Tree->Closing);
}

// With both set, CloseQuery no longer asks, so the close or restart that follows goes through.
void SetClosing(TUser& session) {
    OptionsState(session).Closing = true;
    if (TOptionsLists* lists = Lists(session); lists && lists->Tree)
        lists->Tree->Closing = true;
}

/// Copies the session's form types onto the edit copy. The copy may rebuild its list, so the
/// tree's current entry is looked up again by its key.
void ResetEditCopy(TUser& session) {
    TOptionsLists* lists = Lists(session);
    TPrefTree* tree = lists ? lists->Tree.get() : nullptr;
    // The key is split into two parts on lookup: key 305 finds FindFormItem(3, 5); -1 (no tree or
    // no current entry) leaves the tree with no current item.
    const int key = tree && tree->CurrentItem ? tree->CurrentItem->Key() : -1;
    session.EditOptions->AssignFormItems(*session.Options);
    if (tree)
        tree->CurrentItem =
            key < 0 ? nullptr : session.EditOptions->FindFormItem(key / 100, key % 100);
}

// Every control change leaves through AddOutput under the control's property name.
void OptionsOut(TUser& session, const std::string& name, Variant value) {
    session.AddOutput(name, std::move(value));
}

// Marks the session's options, not the edit copy; CloseQuery reads this flag.
void OptionsMarkModified(TUser& session) {
    session.Options->SetModified(true);
}

/// The screen is open for this session: shown and not closed, its lists made.
bool OptionsIsOpen(TUser& session) {
    // Open is set on show and cleared on close and destroy; the lists exist from create to
    // destroy.
    return OptionsState(session).Open && Lists(session);
}

// Buttons are a comma list; the callback event gets the pressed button through BoxAnswer.
void Box(TUser& session, const char* item, const char* title, const char* text, const char* buttons,
         const char* callback) {
    session.ShowMessage(std::string(OptionsSource) + item, title, 3, callback, buttons, "0", text);
}

// A path that cannot be read counts as not production, so the gateway panel stays disabled.
bool Production(TUser& session) {
    try {
        return IsProductionDatabasePath(session.DatabasePath());
    } catch (const std::exception&) {
        return false;
    }
}

bool Demo(TUser& session) {
    try {
        return IsDemoDatabasePath(session.DatabasePath());
    } catch (const std::exception&) {
        return false;
    }
}

// A stored secret is never sent: a non-empty one shows as SecretPlaceholder, an empty one as an
// empty edit.
std::string Placeholder(const std::string& stored) {
    return stored.empty() ? std::string() : std::string(SecretPlaceholder);
}

/// An INPUT text that may go into the configuration file; nullopt (and a log line) when it
/// holds a line break or NUL.
std::optional<std::string> IniText(TUser& session, const std::string& control) {
    std::string value = session.GetInputStr(control + ".Text");
    if (IniSafeValue(value))
        return value;
    session.Log(2, "FMFrmOptions : " + control + " refused (line break or NUL)", {});
    return std::nullopt;
}

// A refused text leaves the target unchanged.
void TakeText(TUser& session, const std::string& control, std::string& target) {
    if (std::optional<std::string> value = IniText(session, control))
        target = *value;
}

/// A secret edit: its placeholder keeps the stored value.
void TakeSecret(TUser& session, const std::string& control, std::string& target) {
    // Any text other than the placeholder, an emptied edit included, goes through TakeText.
    if (session.GetInputStr(control + ".Text") != SecretPlaceholder)
        TakeText(session, control, target);
}

// Empty text gives no lines; "1\r\n0" gives {"1","0"} and "a\n" gives {"a",""}.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    if (text.empty())
        return lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        // With end at npos the substring runs to the end of the text.
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// The code is the text before the first space: "AB Name" gives "AB"; a line without a space is the
// code as a whole.
std::string StateCode(const std::string& line) {
    return line.substr(0, line.find(' '));
}

// ---- designated states ----

void LoadStates(TUser& session, TOptionsLists& lists) {
    // Cleared first so that a second show does not list the states twice.
    lists.Sign.States.Clear();
    if (session.Database) {
        try {
            TFQDataBase dictionary(Date(), session.Database.get());
            // Without the table the list stays empty, and an empty ItemsString is still sent.
            if (dictionary.FindTable("vroDesStates")) {
                if (TFullQuery* rows = dictionary.OpenTableDataSet("vroDesStates")) {
                    for (rows->First(); !rows->Eof(); rows->Next())
                        lists.Sign.States.Add(
                            rows->FieldByName("code").AsString() + " " +
                            session.TranslateUnitext(rows->FieldByName("name").AsString()));
                }
            }
        } catch (const std::exception& e) {
            // Rows added before a failure stay in the list.
            session.Log(1, std::string("FMFrmOptions : designated states not read: ") + e.what(),
                        {});
        }
    }
    std::string text;
    for (int i = 0; i < lists.Sign.States.Count(); ++i)
        text += (i > 0 ? "\r\n" : "") + lists.Sign.States[i];
    OptionsOut(session, "csbStates.ItemsString", Variant(text));
}

void MarkStates(TUser& session, TOptionsLists& lists) {
    TStringList keys;
    // The section's keys alone decide the ticks; their values are not read.
    TIniFile(session.Options->ConfFileName).ReadSection(SectionCountries, keys);
    std::string text;
    for (int i = 0; i < lists.Sign.States.Count(); ++i) {
        const bool checked = keys.IndexOf(StateCode(lists.Sign.States[i])) >= 0;
        text += (i > 0 ? "\r\n" : "") + std::string(checked ? "1" : "0");
    }
    OptionsOut(session, "csbStates.CheckedItems", Variant(text));
}

/// The codes to write: "BR" first, then each checked state; lines past the list are ignored.
std::vector<std::string> CheckedStates(TUser& session, const TOptionsLists& lists) {
    std::vector<std::string> codes = {FirstCountry};
    const std::vector<std::string> lines =
        SplitLines(session.GetInputStr("csbStates.CheckedItems"));
    // Any line other than "0" counts as ticked: with states {"AA x","BB y"} and lines {"0","1"}
    // the result is {"BR","BB"}.
    for (std::size_t i = 0;
         i < lines.size() && i < static_cast<std::size_t>(lists.Sign.States.Count()); ++i)
        if (lines[i] != "0")
            codes.push_back(StateCode(lists.Sign.States[static_cast<int>(i)]));
    return codes;
}

// ---- the gateway panel ----

void ShowGatewayMode(TUser& session, int mode) {
    // Mode 0 disables certificate and PIN, mode 1 enables only the PIN (showing the Pin
    // placeholder), and mode 2 enables both (showing the PmsSoftPwd placeholder).
    const TUserOptions& options = *session.Options;
    const auto certificate = [&session](bool on) {
        OptionsOut(session, "edtPmsCertLoc.Enabled", Variant(on));
        OptionsOut(session, "edtPmsCertLoc.Text", Variant(std::string()));
        OptionsOut(session, "lblPMSCertLoc.Enabled", Variant(on));
        OptionsOut(session, "sbSoftCertLocBrowse.Enabled", Variant(on));
    };
    switch (mode) {
    case 0:
        certificate(false);
        OptionsOut(session, "lblPmsPin.Enabled", Variant(false));
        OptionsOut(session, "edtPmsPin.Enabled", Variant(false));
        OptionsOut(session, "edtPmsPin.Text", Variant(std::string()));
        break;
    case 1:
        OptionsOut(session, "edtPmsPin.Text", Variant(Placeholder(options.Pin)));
        certificate(false);
        OptionsOut(session, "lblPmsPin.Enabled", Variant(true));
        OptionsOut(session, "edtPmsPin.Enabled", Variant(true));
        break;
    case 2:
        OptionsOut(session, "edtPmsPin.Text", Variant(Placeholder(options.PmsSoftPwd)));
        certificate(true);
        OptionsOut(session, "lblPmsPin.Enabled", Variant(true));
        OptionsOut(session, "edtPmsPin.Enabled", Variant(true));
        break;
    default:
        break;
    }
    // Runs for every mode, so the certificate edit ends with the stored location even after
    // certificate() has emptied it.
    OptionsOut(session, "edtPmsCertLoc.Text", Variant(options.PmsSoftCertLoc));
}

void GatewayModeRule(TUser& session) {
    // The clicked radio decides: rbPMSSoft enables the certificate part; any other sender disables
    // it and enables the PIN unless it is rbPMSNotEnable.
    const std::string sender = session.GetInputStr("Sender");
    if (sender == "rbPMSSoft") {
        OptionsOut(session, "lblPmsPin.Caption",
                   Variant(session.DictionaryWord(std::string(OptionsSource) + "lblPmsPin.Caption1",
                                                  "Soft certificate password:")));
        for (const char* control :
             {"edtPmsCertLoc", "sbSoftCertLocBrowse", "lblPMSCertLoc", "lblPmsPin", "edtPmsPin"})
            OptionsOut(session, std::string(control) + ".Enabled", Variant(true));
        // The PIN edit is emptied on every mode click, so at Save it no longer holds the
        // placeholder, and TakeSecret takes its text instead of keeping the stored secret.
        OptionsOut(session, "edtPmsPin.Text", Variant(std::string()));
    } else {
        OptionsOut(session, "lblPmsPin.Caption",
                   Variant(session.DictionaryWord(std::string(OptionsSource) + "lblPmsPin.Caption2",
                                                  "Smart card pin code:")));
        const bool smart = sender != "rbPMSNotEnable";
        OptionsOut(session, "edtPmsCertLoc.Enabled", Variant(false));
        OptionsOut(session, "edtPmsCertLoc.Text", Variant(std::string()));
        OptionsOut(session, "lblPMSCertLoc.Enabled", Variant(false));
        OptionsOut(session, "sbSoftCertLocBrowse.Enabled", Variant(false));
        OptionsOut(session, "lblPmsPin.Enabled", Variant(smart));
        OptionsOut(session, "edtPmsPin.Enabled", Variant(smart));
        OptionsOut(session, "edtPmsPin.Text", Variant(std::string()));
    }
    OptionsMarkModified(session);
}

void UserManagerRule(TUser& session) {
    // The gateway panel is enabled only with user management on a production database; switching
    // user management off also unticks and disables folder management.
    const bool on = session.GetInputBool("chkUserManager.Checked");
    const bool production = Production(session);
    OptionsOut(session, "pnlPMS.Enabled", Variant(on && production));
    if (!on) {
        if (production)
            OptionsOut(session, "rbPMSNotEnable.Checked", Variant(true));
        OptionsOut(session, "chkFolderManager.Enabled", Variant(false));
        OptionsOut(session, "chkFolderManager.Checked", Variant(false));
    } else {
        OptionsOut(session, "chkFolderManager.Enabled", Variant(true));
    }
    OptionsMarkModified(session);
}

/// The gateway values of Save, limited to what the screen lets this session change: the port,
/// PIN or password and term only for the administrator, the rest of the panel only with user
/// management and the production database.
void TakeGateway(TUser& session, bool userManagement) {
    TUserOptions& options = *session.Options;
    const bool administrator = session.TVROUser::UserID == AdministratorUID;
    const bool production = Production(session);
    if (administrator) {
        const std::string port = session.GetInputStr("edtPmsPort.Text");
        // Checked without messages: an invalid or busy port leaves EditWebPort as stored.
        if (TFormOptions::CheckPmsPort(session, port, false))
            options.EditWebPort = port;
        TakeText(session, "edtPmsTerm", options.ValidTerm);
    }
    // Starts from the stored mode; off production and without user management it is kept as it is.
    int mode = options.PmsMode;
    if (userManagement && production) {
        TakeText(session, "edtPmsCertLoc", options.PmsSoftCertLoc);
        // When several radios come in ticked, the later test wins: soft over smart over none.
        if (session.GetInputBool("rbPMSNotEnable.Checked"))
            mode = 0;
        if (session.GetInputBool("rbPMSSmart.Checked"))
            mode = 1;
        if (session.GetInputBool("rbPMSSoft.Checked"))
            mode = 2;
        options.PMSAgree = session.GetInputBool("chkAgree.Checked");
        options.PMSAllowProd = session.GetInputBool("chkEnableProd.Checked");
        options.PMSSSLOnly = session.GetInputBool("chkSSLEnabled.Checked");
    } else if (production) {
        mode = 0; // user management off on production: the screen's rule checks "none"
    }
    options.PmsMode = mode;
    // The secret of the other mode is cleared; only the administrator replaces the chosen mode's
    // secret, and a mode outside 0 to 2 touches neither.
    if (mode == 0) {
        options.Pin.clear();
        options.PmsSoftPwd.clear();
    } else if (mode == 1) {
        if (administrator)
            TakeSecret(session, "edtPmsPin", options.Pin);
        options.PmsSoftPwd.clear();
    } else if (mode == 2) {
        if (administrator)
            TakeSecret(session, "edtPmsPin", options.PmsSoftPwd);
        options.Pin.clear();
    }
}

/// The user's default sign type may not name a method switched off in the open mode.
void FixSignType(TUser& session) {
    TUserOptions& o = *session.Options;
    int& type = o.SmartAlphaFax;
    // The steps run once in order, each moving off a disabled type: in demo mode with fax and
    // smart off, type 2 becomes 0 and then 1, and stays 1 while alpha is on.
    if (Demo(session)) {
        if (!o.DemoFax && type == 2)
            type = 0;
        if (!o.DemoSmart && type == 0)
            type = 1;
        if (!o.DemoAlpha && type == 1)
            type = 3;
        if (!o.DemoSoft && type == 3)
            type = 2;
    } else {
        // Production has no soft step: alpha off moves type 1 to 2.
        if (!o.ProdFax && type == 2)
            type = 0;
        if (!o.ProdSmart && type == 0)
            type = 1;
        if (!o.ProdAlpha && type == 1)
            type = 2;
    }
}

/// Writes both switches of settings row 0 in `tra`, which the caller commits once the
/// settings file is written too; the database's text when that fails.
std::optional<std::string> WriteManagementSwitches(TFbTransaction& tra, bool userManagement,
                                                   bool folderManager) {
    try {
        // Each UPDATE must hit exactly the one row with UID 0; a switch that is on is written as
        // "0" and one that is off as "1".
        const auto write = [&tra](const char* sql, bool on) {
            TFbStatement stmt(tra, sql);
            stmt.Execute(tra, {Variant(std::string(on ? "0" : "1"))});
            if (stmt.RowsAffected() != 1)
                throw EDatabaseError("The settings row 0 of EUSERS is missing.");
        };
        write("UPDATE EUSERS SET UDISABLED = :V WHERE UID = 0", userManagement);
        write("UPDATE EUSERS SET UADMIN = :V WHERE UID = 0", folderManager);
        return std::nullopt;
    } catch (const std::exception& e) {
        // Returned rather than thrown, so the caller rolls the transaction back before showing it.
        return std::string(e.what());
    }
}

/// The session's values that SaveChanges takes from the screen, as they were before: put back
/// when the file cannot be written, so that the session goes on with what is stored and not
/// with values that are lost at the next start.
class TValuesBeforeSave {
public:
    // The snapshot is taken before any screen value is copied in; forms_ is built with nullptr and
    // carries only the form types' values.
    explicit TValuesBeforeSave(const TUserOptions& options)
        : proxy_(options.LiveUpdateProxy), webPort_(options.EditWebPort), pin_(options.Pin),
          validTerm_(options.ValidTerm), certLoc_(options.PmsSoftCertLoc),
          softPwd_(options.PmsSoftPwd), pmsMode_(options.PmsMode), agree_(options.PMSAgree),
          allowProd_(options.PMSAllowProd), sslOnly_(options.PMSSSLOnly),
          liveUpdate_(options.LiveUpdate), days_(options.LiveUpdateDays),
          signType_(options.SmartAlphaFax), runtime_(options.RuntimeVariables.Text()),
          forms_(nullptr) {
        forms_.AssignFormItems(options);
    }

    void PutBack(TUserOptions& options) const {
        options.LiveUpdateProxy = proxy_;
        options.EditWebPort = webPort_;
        options.Pin = pin_;
        options.ValidTerm = validTerm_;
        options.PmsSoftCertLoc = certLoc_;
        options.PmsSoftPwd = softPwd_;
        options.PmsMode = pmsMode_;
        options.PMSAgree = agree_;
        options.PMSAllowProd = allowProd_;
        options.PMSSSLOnly = sslOnly_;
        options.LiveUpdate = liveUpdate_;
        options.LiveUpdateDays = days_;
        options.SmartAlphaFax = signType_;
        // The runtime variables are restored from their text form.
        options.RuntimeVariables.SetText(runtime_);
        options.AssignFormItems(forms_);
    }

private:
    TProxySettings proxy_;
    std::string webPort_, pin_, validTerm_, certLoc_, softPwd_;
    int pmsMode_;
    bool agree_, allowProd_, sslOnly_, liveUpdate_;
    int days_, signType_;
    std::string runtime_;
    TUserOptions forms_; // holds only the form types' values
};

/// A save that did not go through: logged and shown; the restart question is not asked.
void ShowSaveFailure(TUser& session, const char* item, const char* title, const std::string& text) {
    // Each failure is logged and shown with a single OK; SaveFailed stays set, so SaveStep3 asks
    // nothing.
    session.Log(1, "FMFrmOptions_SaveChanges : " + text, {});
    session.ShowMessage(std::string(OptionsSource) + item, title, 1, "", "&OK", "0", text);
}

// ---- dialogs and editing ----

void BrowseCdrFolder(TUser& session) {
    // Creates a client-side directory dialog named BrowseDirectory; _Execute names the event sent
    // when it closes, handled by CdrFolderChosen.
    session.AddOutput("Client._Create",
                      Variant::Array({Variant("Te3_BrowseDirectory"), Variant("nil"),
                                      Variant("BrowseDirectory")}));
    OptionsOut(session, "BrowseDirectory.Title",
               Variant(session.DictionaryWord(std::string(OptionsSource) + "BrowseDirectory.Title",
                                              "Select Directory")));
    OptionsOut(session, "BrowseDirectory.Directory",
               Variant(session.GetInputStr("edtCDRDir.Text")));
    OptionsOut(session, "BrowseDirectory._Execute", Variant("FMFrmOptions_spbCDR2_OnClick"));
}

void CdrFolderChosen(TUser& session) {
    // A dialog that was cancelled changes nothing.
    if (!session.GetInputBool("ModalResult"))
        return;
    const std::string folder = session.GetInputStr("Directory");
    // A folder holding a line break or NUL is dropped without a message.
    if (!IniSafeValue(folder))
        return;
    OptionsOut(session, "edtCDRDir.Text", Variant(folder));
    OptionsMarkModified(session);
}

/// The folder part of a client path (split on either separator); empty without one.
std::string ClientFolder(const std::string& path) {
    // "C:\a\b.p12" gives "C:\a\"; "b.p12" gives an empty folder.
    const std::size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}

void BrowseCertificate(TUser& session) {
    const std::string current = session.GetInputStr("edtPmsCertLoc.Text");
    session.AddOutput("Client._Create", Variant::Array({Variant("Te3_OpenDialog"), Variant("nil"),
                                                        Variant("OpenDialog")}));
    OptionsOut(session, "OpenDialog.DefaultExt", Variant("p12"));
    OptionsOut(session, "OpenDialog.Filter",
               Variant("Pkcs12 files (*.p12)|*.p12|Pfx files (*.pfx)|*.pfx"));
    OptionsOut(session, "OpenDialog.InitialDir",
               Variant(current.empty() ? session.Options->ReadUserValue("WorkDirAttach")
                                       : ClientFolder(current)));
    OptionsOut(session, "OpenDialog.FileName", Variant(current));
    OptionsOut(session, "OpenDialog._Execute",
               Variant("FMFrmOptions_sbSoftCertLocBrowse_OnClick2"));
}

void CertificateChosen(TUser& session) {
    if (!session.GetInputBool("ModalResult"))
        return;
    const std::string file = session.GetInputStr("Files");
    if (!IniSafeValue(file))
        return;
    OptionsOut(session, "edtPmsCertLoc.Text", Variant(file));
    OptionsMarkModified(session);
}

/// The runtime row of INPUT "Row" when it lies in the list.
std::optional<int> RuntimeRow(TUser& session, const TOptionsLists& lists) {
    // A row that is not numeric, is negative, or is at or past Count gives nullopt.
    const std::optional<std::int32_t> row = TryStrToInt(session.GetInputStr("Row"));
    if (!row || *row < 0 || *row >= lists.Runtime.Variables.Count())
        return std::nullopt;
    return *row;
}

void BeginRuntimeEdit(TUser& session) {
    TOptionsLists& lists = *Lists(session);
    const std::optional<int> row = RuntimeRow(session, lists);
    // Only column 1 gets the two-choice editor; a value of "1" preselects item 1, any other value
    // item 0.
    if (!row || TryStrToInt(session.GetInputStr("Col")) != 1)
        return;
    OptionsOut(session, "sgdRuntime.Columns[1].Editor.ItemsString",
               Variant(lists.Runtime.FalseText + "||" + lists.Runtime.TrueText));
    OptionsOut(session, "sgdRuntime.Columns[1].Editor.ItemIndex",
               Variant(lists.Runtime.Variables.ValueFromIndex(*row) == "1" ? 1 : 0));
}

void EndRuntimeEdit(TUser& session) {
    TOptionsLists& lists = *Lists(session);
    const std::optional<int> row = RuntimeRow(session, lists);
    const std::optional<std::int32_t> column = TryStrToInt(session.GetInputStr("Col"));
    if (!row || !column)
        return;
    // Only column 1 is written: the true text stores "1" and any other text "0". Other columns
    // just refresh the list and mark the options modified.
    if (*column == 1) {
        const std::string name = lists.Runtime.Variables.Names(*row);
        lists.Runtime.Variables.Put(
            *row, name + "=" + (session.GetInputStr("Text") == lists.Runtime.TrueText ? "1" : "0"));
    }
    // The list is sent again so the grid shows the stored text.
    lists.Runtime.RefreshData(0, -1);
    OptionsMarkModified(session);
}

void RouteRule(TUser& session) {
    TOptionsItem* item = CurrentItem(session);
    const std::string sender = session.GetInputStr("Sender");
    if (!item || (sender != "rbnCDR" && sender != "rbnCorvane"))
        return;
    // rbnCDR selects RouteCdr; rbnCorvane selects RouteOnline.
    const int route = sender == "rbnCDR" ? RouteCdr : RouteOnline;
    // Only a button the screen enabled may choose its route.
    const int mask = route == RouteCdr ? MaskCdr : MaskOnline;
    // Refused when the entry's MaskSender lacks the route's bit or CDR is off.
    if ((item->MaskSender & mask) == 0 || !item->CDREnabled)
        return;
    item->DefaultSender = route;
    OptionsMarkModified(session);
}

void CdrRule(TUser& session) {
    TOptionsItem* item = CurrentItem(session);
    if (!item)
        return;
    item->CDREnabled = session.GetInputBool("chkCDR.Checked");
    // Each radio is enabled only with its mask bit set and CDR on; switching CDR off ticks the
    // online radio.
    OptionsOut(session, "rbnCorvane.Enabled",
               Variant((item->MaskSender & MaskOnline) != 0 && item->CDREnabled));
    OptionsOut(session, "rbnCDR.Enabled",
               Variant((item->MaskSender & MaskCdr) != 0 && item->CDREnabled));
    if (!item->CDREnabled)
        OptionsOut(session, "rbnCorvane.Checked", Variant(true));
    OptionsMarkModified(session);
}

void CdrFolderChanged(TUser& session) {
    TOptionsItem* item = CurrentItem(session);
    if (!item)
        return;
    // The tree's current entry belongs to the edit copy (see ResetEditCopy), so the folder reaches
    // the options only when SaveChanges assigns the form items.
    TakeText(session, "edtCDRDir", item->CDRDir);
    OptionsMarkModified(session);
}

// ---- the save sequence and closing ----

void SaveStep1(TUser& session) {
    // With messages on, a bad port stops the chain here; a good one asks the client to call back
    // spbSave0.
    if (TFormOptions::CheckPmsPort(session, session.GetInputStr("edtPmsPort.Text"), true))
        OptionsOut(session, "Client._Callback", Variant("FMFrmOptions_spbSave0_OnClick"));
}

void SaveStep2(TUser& session) {
    // SaveChanges is queued first, so SaveFailed is settled before SaveStep3 reads it; while
    // closing, no restart question is queued.
    OptionsOut(session, "Client._Callback", Variant("FMFrmOptions_SaveChanges"));
    if (!Closing(session))
        OptionsOut(session, "Client._Callback", Variant("FMFrmOptions_spbSave1_OnClick"));
}

void SaveStep3(TUser& session) {
    // A save that failed has shown its error; restarting would only drop the changes.
    if (const TOptionsLists* lists = Lists(session); lists && lists->SaveFailed)
        return;
    // Yes (0) restarts, No (1) closes, and any other answer leaves the screen open.
    Box(session, "ShowMessage.2", "Warning", RestartQuestion, "Yes,No,Cancel",
        "FMFrmOptions_spbSave2_OnClick");
}

void RestartAnswer(TUser& session) {
    const std::optional<std::int32_t> answer = BoxAnswer(session);
    if (answer == 0) {
        SetClosing(session);
        RestartFileManager(session, OptionsState(session), OptionsFormName);
    } else if (answer == 1) {
        SetClosing(session);
        OptionsOut(session, std::string(OptionsFormName) + "._Close", Variant(std::string()));
    }
}

void CloseQuery(TUser& session) {
    // No question when nothing is modified or a close is already under way; otherwise the close is
    // held back and the user is asked.
    if (!session.Options->Modified || Closing(session))
        return;
    OptionsOut(session, "CanClose", Variant(false));
    Box(session, "ShowMessage.1", "Warning", SaveQuestion, "Yes,No,Cancel",
        "FMFrmOptions_OnCloseQuery1");
}

void CloseQueryAnswer(TUser& session) {
    const std::optional<std::int32_t> answer = BoxAnswer(session);
    if (answer == 0) {
        // Yes clicks Save, which runs the full save chain from SaveStep1.
        OptionsOut(session, "spbSave._Click", Variant(std::string()));
    } else if (answer == 1) {
        SetClosing(session);
        OptionsOut(session, std::string(OptionsFormName) + "._Close", Variant(std::string()));
    }
}

void Cancel(TUser& session) {
    // Resets the edit copy and clears Modified; the controls are not reloaded.
    ResetEditCopy(session);
    session.Options->SetModified(false);
}

void CheckNow(TUser& session) {
    // The settings are saved before the live update runs.
    OptionsOut(session, "Client._Callback", Variant("FMFrmOptions_SaveChanges"));
    OptionsOut(session, "Client._Callback", Variant("FMFrmOptions_spbCheck2_OnClick"));
}

void RunLiveUpdate(TUser& session) {
    // Without an internet connection nothing happens.
    if (!session.IsInternetConnected())
        return;
    if (IExecMain* executor =
            ServiceOrNotAvailable(session, session.Executor.get(), "ExecMain", "RunLiveUpdate"))
        executor->RunLiveUpdate(session);
}

} // namespace

// ---- ports ----

bool ParsePort(std::string_view text, std::uint16_t& port) {
    // One to five digits within 1 to 65535: "0", "65536" and "+80" fail, while "08080" gives 8080;
    // five digits stay below int's limit.
    if (text.empty() || text.size() > 5)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

TPortBind TryBindPort(std::uint16_t port) {
    // Binds the IPv4 any-address and closes the socket straight away; the result only says whether
    // a bind would succeed now.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return TPortBind::Failed;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // errno is saved before shutdown and close, which may overwrite it.
    const int error = errno;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (rc == 0)
        return TPortBind::Free;
    // Only EADDRINUSE counts as busy; any other bind error, such as a lack of permission, is a
    // failure.
    return error == EADDRINUSE ? TPortBind::Busy : TPortBind::Failed;
}

bool TFormOptions::CheckPmsPort(TUser& session, const std::string& portText, bool messages) {
    std::uint16_t port = 0;
    // Text that is not a valid port gets the same error box as a failed bind.
    if (!ParsePort(portText, port)) {
        if (messages)
            Box(session, "ShowMessage.4", "Error",
                "An error appeared during the connection to the PMS port.", "OK", "");
        return false;
    }
    const TPortBind bind = TryBindPort(port);
    if (bind == TPortBind::Free)
        return true;
    // The port our own web listener holds passes as it is; one held by another program does
    // not, even when it is the configured web port.
    auto* application = dynamic_cast<TServerApplication*>(session.Host());
    std::uint16_t own = 0;
    // Accepted only when this process's listener is running and its parsed port equals this one.
    if (bind == TPortBind::Busy && application && application->WebListening() &&
        ParsePort(application->WebPort(), own) && own == port)
        return true;
    if (messages) {
        if (bind == TPortBind::Busy)
            Box(session, "ShowMessage.3", "Warning",
                "The PMS port is busy! Please specify another one.", "OK", "");
        else
            Box(session, "ShowMessage.4", "Error",
                "An error appeared during the connection to the PMS port.", "OK", "");
    }
    return false;
}

// ---- the screen ----

TFormOptions::TFormOptions() {
    const TSettingsEvents events(*this, RightServerOptions, OptionsIsOpen);
    const auto open = [&events](const char* event, TSettingsEvents::THandler code) {
        events.Open(event, code);
    };
    const auto step = [&events](const char* event, TSettingsEvents::THandler code) {
        events.Step(event, code);
    };
    const auto withRight = [&events](const char* event, TSettingsEvents::THandler code) {
        events.WithRight(event, code);
    };
    withRight("FMFrmOptions_OnCreate", OnCreate);
    // Destroy and close are registered without the right check, so the cleanup runs for any TUser
    // with options.
    RegisterHandler("FMFrmOptions_OnDestroy", [](TServerUser& session) {
        if (auto* user = dynamic_cast<TUser*>(&session); user && user->Options)
            OnDestroy(*user);
    });
    withRight("FMFrmOptions_OnShow", OnShow);
    RegisterHandler("FMFrmOptions_OnClose", [](TServerUser& session) {
        if (auto* user = dynamic_cast<TUser*>(&session); user && user->Options)
            OnClose(*user);
    });
    open("FMFrmOptions_OnCloseQuery", CloseQuery);
    step("FMFrmOptions_OnCloseQuery1", CloseQueryAnswer);
    open("FMFrmOptions_spbSave_OnClick", SaveStep1);
    step("FMFrmOptions_spbSave0_OnClick", SaveStep2);
    step("FMFrmOptions_spbSave1_OnClick", SaveStep3);
    step("FMFrmOptions_spbSave2_OnClick", RestartAnswer);
    step("FMFrmOptions_SaveChanges", SaveChanges);
    open("FMFrmOptions_spbReset_OnClick", Reset);
    open("FMFrmOptions_spbCancel_OnClick", Cancel);
    open("FMFrmOptions_Edited_False", [](TUser& session) { session.Options->SetModified(false); });
    open("FMFrmOptions_trvPref_OnClick", [](TUser&) {});
    open("FMFrmOptions_chkUserManager_OnClick", UserManagerRule);
    for (const char* event : {"FMFrmOptions_rbPMSNotEnable_OnClick",
                              "FMFrmOptions_rbPMSSmart_OnClick", "FMFrmOptions_rbPMSSoft_OnClick"})
        open(event, GatewayModeRule);
    open("FMFrmOptions_chkAgree_OnClick", [](TUser& session) {
        const bool agreed = session.GetInputBool("chkAgree.Checked");
        OptionsOut(session, "chkEnableProd.Enabled", Variant(agreed));
        if (!agreed)
            OptionsOut(session, "chkEnableProd.Checked", Variant(false));
        OptionsMarkModified(session);
    });
    open("FMFrmOptions_chkSSLEnabled_OnClick", [](TUser& session) {
        OptionsOut(session, "edtPmsPort.Enabled",
                   Variant(!session.GetInputBool("chkSSLEnabled.Checked")));
        OptionsMarkModified(session);
    });
    open("FMFrmOptions_rbnCorvane_OnClick", RouteRule);
    open("FMFrmOptions_rbnCDR_OnClick", RouteRule);
    open("FMFrmOptions_chkCDR_OnClick", CdrRule);
    open("FMFrmOptions_edtCDRDir_OnChange", CdrFolderChanged);
    open("FMFrmOptions_spbCDR_OnClick", BrowseCdrFolder);
    step("FMFrmOptions_spbCDR2_OnClick", CdrFolderChosen);
    open("FMFrmOptions_sbSoftCertLocBrowse_OnClick", BrowseCertificate);
    step("FMFrmOptions_sbSoftCertLocBrowse_OnClick2", CertificateChosen);
    open("FMFrmOptions_sgdRuntime_OnBeginEditorClick", BeginRuntimeEdit);
    open("FMFrmOptions_sgdRuntime_OnEndEditorClick", EndRuntimeEdit);
    open("FMFrmOptions_spbCheck_OnClick", CheckNow);
    step("FMFrmOptions_spbCheck2_OnClick", RunLiveUpdate);
    // These controls only mark the options modified; Save reads their values from INPUT.
    for (const char* event :
         {"FMFrmOptions_chkFolderManager_OnClick", "FMFrmOptions_edtLiveServer_OnChange",
          "FMFrmOptions_edtLivePort_OnChange",     "FMFrmOptions_edtLiveUser_OnChange",
          "FMFrmOptions_edtLivePassword_OnChange", "FMFrmOptions_edtPinCode_OnChange",
          "FMFrmOptions_edtPmsPort_OnChange",      "FMFrmOptions_edtPmsPin_OnChange",
          "FMFrmOptions_edtPmsTerm_OnChange",      "FMFrmOptions_chkCategories_OnClick",
          "FMFrmOptions_chkOnlineUpdate_OnClick",  "FMFrmOptions_edtDays_OnChange",
          "FMFrmOptions_edtLU_URL_OnChange",       "FMFrmOptions_chkDemoAlpha_OnClick",
          "FMFrmOptions_chkDemoFax_OnClick",       "FMFrmOptions_chkDemoSmart_OnClick",
          "FMFrmOptions_chkDemoSoft_OnClick",      "FMFrmOptions_chkProdSoft_OnClick",
          "FMFrmOptions_chkProdSmart_OnClick",     "FMFrmOptions_chkProdFax_OnClick",
          "FMFrmOptions_chkProdAlpha_OnClick",     "FMFrmOptions_csbStates_OnClickCheck",
          "FMFrmOptions_edtURLAppletP_OnChange",   "FMFrmOptions_edtURLAppletD_OnChange",
          "FMFrmOptions_edtPmsCertLoc_OnChange",   "FMFrmOptions_chkEnableProd_OnClick"})
        open(event, OptionsMarkModified);
}

void TFormOptions::OnCreate(TUser& session) {
    // The lists of an earlier opening go first: they unregister the names the new ones take.
    OptionsState(session).Lists.reset();
    // The new lists register the data list names, and the grid is bound to the runtime list.
    OptionsState(session).Lists = std::make_unique<TOptionsLists>(session);
    OptionsOut(session, "sgdRuntime.DataList", Variant(RuntimeDataListName));
}

void TFormOptions::OnDestroy(TUser& session) {
    // The lists' destructor drops the tree and unregisters both names.
    OptionsState(session).Open = false;
    OptionsState(session).Lists.reset();
}

void TFormOptions::OnClose(TUser& session) {
    OptionsState(session).Open = false;
    // Only the tree goes on close; the lists stay until destroy.
    if (TOptionsLists* lists = Lists(session))
        lists->Tree.reset();
}

void TFormOptions::OnShow(TUser& session) {
    TOptionsLists* lists = Lists(session);
    // A show without a create is refused, so the later handlers never meet missing lists.
    if (!lists) {
        session.Log(2, "FMFrmOptions_OnShow : refused, the screen was not created", {});
        return;
    }
    TUserOptions& options = *session.Options;
    OptionsState(session).Open = true;
    OptionsState(session).Closing = false;
    // Every show builds a new tree, with Closing cleared.
    lists->Tree = Te3_TreeViewServer::Create<TPrefTree>(session, PrefTreeName);
    lists->Tree->Closing = false;
    OptionsOut(session, "ddgSign.DataList", Variant(SignDataListName));
    for (const char* control : {"edtVersion", "edtInstTimeStamp", "edtVersionSend", "edtInstalled"})
        OptionsOut(session, std::string(control) + ".Color", Variant(ButtonFaceColor));
    OptionsOut(session, "edtVersion.Text",
               Variant(options.ReleaseVersion + " Exe: " + options.ProgramVersion));
    OptionsOut(session, "edtInstTimeStamp.Text", Variant(options.TimeStamp));
    OptionsOut(session, "spbCDR.Glyph", Variant("Attachment"));
    OptionsOut(session, "pnlSign2.Align", Variant(5));
    const bool administrator = session.TVROUser::UserID == AdministratorUID;
    for (const char* control :
         {"pnlPMS", "edtURLAppletD", "edtURLAppletP", "edtLiveServer", "edtLivePort", "edtLiveUser",
          "edtLivePassword", "edtPmsPort", "edtPmsPin", "edtPmsTerm"})
        OptionsOut(session, std::string(control) + ".Enabled", Variant(administrator));
    OptionsOut(session, "chkSignImmed.Visible", Variant(false));
    for (const char* control : {"chkProdAlpha", "chkProdFax", "chkProdSmart", "chkProdSoft",
                                "chkDemoAlpha", "chkDemoFax", "chkDemoSmart", "chkDemoSoft"})
        OptionsOut(session, std::string(control) + ".Enabled", Variant(false));
    OptionsOut(session, "rbnCDR.visible", Variant(false));
    OptionsOut(session, "chkCDR.visible", Variant(false));
    OptionsOut(session, "sgdRuntime.OnBeginEditorClick",
               Variant("FMFrmOptions_sgdRuntime_OnBeginEditorClick"));
    OptionsOut(session, "sgdRuntime.OnEndEditorClick",
               Variant("FMFrmOptions_sgdRuntime_OnEndEditorClick"));
    LoadStates(session, *lists);
    // Asks the client to click Reset, which fills the controls from the stored options.
    OptionsOut(session, "spbReset._Click", Variant(std::string()));
    OptionsOut(session, "sbSoftCertLocBrowse.Glyph", Variant("Folder"));
    if (Demo(session)) {
        for (const char* control : {"lblAgreementText", "chkAgree", "chkEnableProd"})
            OptionsOut(session, std::string(control) + ".Visible", Variant(false));
        OptionsOut(session, "chkAgree.Enabled", Variant(false));
        OptionsOut(session, "chkEnableProd.Enabled", Variant(false));
    }
}

void TFormOptions::Reset(TUser& session) {
    TOptionsLists& lists = *Lists(session);
    TUserOptions& options = *session.Options;
    // Reloads from storage, dropping every unsaved value of the session.
    options.Load();
    const bool users = options.UserManagement;
    OptionsOut(session, "chkUserManager.Checked", Variant(users));
    OptionsOut(session, "chkFolderManager.Checked", Variant(users && options.FolderManager));
    OptionsOut(session, "chkFolderManager.Enabled", Variant(users));
    const bool production = Production(session);
    OptionsOut(session, "pnlPMS.Enabled", Variant(users && production));
    OptionsOut(session, "edtLiveServer.Text", Variant(options.LiveUpdateProxy.Server));
    OptionsOut(session, "edtLivePort.Text", Variant(options.LiveUpdateProxy.Port));
    OptionsOut(session, "edtLiveUser.Text", Variant(options.LiveUpdateProxy.User));
    OptionsOut(session, "edtLivePassword.Text",
               Variant(Placeholder(options.LiveUpdateProxy.Password)));
    OptionsOut(session, "edtPmsPort.Text", Variant(options.EditWebPort));
    OptionsOut(session, "edtPmsTerm.Text", Variant(options.ValidTerm));
    OptionsOut(session, "rbPMSNotEnable.Checked", Variant(options.PmsMode == 0));
    OptionsOut(session, "rbPMSSmart.Checked", Variant(options.PmsMode == 1));
    OptionsOut(session, "rbPMSSoft.Checked", Variant(options.PmsMode == 2));
    OptionsOut(session, "chkAgree.Checked", Variant(options.PMSAgree));
    // Without the agreement, production use cannot be ticked.
    if (!options.PMSAgree)
        OptionsOut(session, "chkEnableProd.Enabled", Variant(false));
    OptionsOut(session, "chkEnableProd.Checked", Variant(options.PMSAllowProd));
    OptionsOut(session, "chkSSLEnabled.Checked", Variant(options.PMSSSLOnly));
    // Sent after the mode radios, so on production without user management "none" is shown
    // whatever the stored mode.
    if (production && !users)
        OptionsOut(session, "rbPMSNotEnable.Checked", Variant(true));
    ShowGatewayMode(session, options.PmsMode);
    const std::pair<const char*, bool> signing[] = {
        {"chkDemoAlpha", options.DemoAlpha}, {"chkDemoFax", options.DemoFax},
        {"chkDemoSmart", options.DemoSmart}, {"chkDemoSoft", options.DemoSoft},
        {"chkProdAlpha", options.ProdAlpha}, {"chkProdFax", options.ProdFax},
        {"chkProdSmart", options.ProdSmart}, {"chkProdSoft", options.ProdSoft}};
    for (const auto& [control, on] : signing)
        OptionsOut(session, std::string(control) + ".Checked", Variant(on));
    OptionsOut(session, "chkOnlineUpdate.Checked", Variant(options.LiveUpdate));
    OptionsOut(session, "edtDays.Text", Variant(std::to_string(options.LiveUpdateDays)));
    std::string names, chosen;
    for (int i = 0; i < options.UpdateURLs.Count(); ++i) {
        names += (i > 0 ? "\r\n" : "") + options.UpdateURLs.Names(i);
        // The chosen name is the first entry whose value is "01 " followed by DefaultUpdateURL;
        // empty when none matches.
        if (chosen.empty() &&
            options.UpdateURLs.ValueFromIndex(i) == "01 " + options.DefaultUpdateURL)
            chosen = options.UpdateURLs.Names(i);
    }
    OptionsOut(session, "edtLU_URL.ItemsString", Variant(names));
    OptionsOut(session, "edtLU_URL._Text", Variant(chosen));
    lists.Runtime.Variables.SetText(options.RuntimeVariables.Text());
    lists.Runtime.RefreshData(0, -1);
    MarkStates(session, lists);
    // The edit copy follows the freshly loaded options; reselecting the node shows the copy's
    // entry.
    ResetEditCopy(session);
    if (lists.Tree)
        lists.Tree->SelectNode(lists.Tree->GetSelectedId());
    // Modified is cleared through a client callback queued after all these outputs.
    OptionsOut(session, "Client._Callback", Variant("FMFrmOptions_Edited_False"));
}

void TFormOptions::SaveChanges(TUser& session) {
    TOptionsLists& lists = *Lists(session);
    TUserOptions& options = *session.Options;
    // Set until this save has gone through whole: the restart question waits for it.
    lists.SaveFailed = true;
    const bool users = session.GetInputBool("chkUserManager.Checked");
    const bool folders = session.GetInputBool("chkFolderManager.Checked");
    // Failures up to the commit keep SaveFailed set, so the restart question is skipped.
    if (!session.Database || !session.Database->Attachment()) {
        ShowSaveFailure(session, "ShowMessage.5", "Database error", "Database not connected");
        return;
    }
    // The switches and the file go together: the switches are committed only once the file
    // is written, and rolled back when it cannot be.
    TFbTransaction switches(session.Database->Attachment(), TFbTransactionKind::ReadWrite);
    try {
        switches.Start();
    } catch (const std::exception& e) {
        ShowSaveFailure(session, "ShowMessage.5", "Database error", e.what());
        return;
    }
    // A failed switch write rolls back before anything in the session is changed.
    if (const std::optional<std::string> error =
            WriteManagementSwitches(switches, users, folders)) {
        switches.Rollback();
        ShowSaveFailure(session, "ShowMessage.5", "Database error", *error);
        return;
    }
    // Taken after the switches and before any screen value is copied in, so PutBack restores the
    // session exactly.
    const TValuesBeforeSave before(options);
    if (session.TVROUser::UserID == AdministratorUID) {
        TakeText(session, "edtLiveServer", options.LiveUpdateProxy.Server);
        TakeText(session, "edtLivePort", options.LiveUpdateProxy.Port);
        TakeText(session, "edtLiveUser", options.LiveUpdateProxy.User);
        TakeSecret(session, "edtLivePassword", options.LiveUpdateProxy.Password);
    }
    // Uses the ticked user-management state, not the stored one.
    TakeGateway(session, users);
    FixSignType(session);
    options.LiveUpdate = session.GetInputBool("chkOnlineUpdate.Checked");
    // Days that do not parse become 1.
    options.LiveUpdateDays = TryStrToInt(session.GetInputStr("edtDays.Text")).value_or(1);
    options.RuntimeVariables.SetText(lists.Runtime.Variables.Text());
    const std::vector<std::string> countries = CheckedStates(session, lists);
    // The edit copy's form types become the session's.
    options.AssignFormItems(*session.EditOptions);
    try {
        // One rewrite of the main file: the states go in with the other keys.
        options.Save([&countries](TCustomIniFile& conf) {
            // The section is rewritten whole; each code is a key with the value " ".
            conf.EraseSection(SectionCountries);
            for (const std::string& code : countries)
                if (!code.empty() && IniSafeValue(code))
                    conf.WriteString(SectionCountries, code, " ");
        });
    } catch (const std::exception& e) {
        // A failed file write rolls the switches back and restores the session's values, so
        // neither half is kept.
        switches.Rollback();
        before.PutBack(options);
        ShowSaveFailure(session, "ShowMessage.6", "Error",
                        std::string("The settings were not saved: ") + e.what());
        return;
    }
    try {
        // If the commit fails, the file already holds the new values, while the switches and the
        // session's flags stay as before.
        switches.Commit();
    } catch (const std::exception& e) {
        switches.Rollback();
        ShowSaveFailure(session, "ShowMessage.5", "Database error", e.what());
        return;
    }
    // The session's own checks read the switches from here: only a stored change counts.
    options.UserManagement = users;
    options.FolderManager = folders;
    lists.SaveFailed = false;
    OptionsOut(session, "Client._Callback", Variant("FMFrmOptions_Edited_False"));
}

} // namespace eqir
