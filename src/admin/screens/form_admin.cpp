/*
 * Event handlers of the administration window. On show they open a transaction with a lock, create
 * each frame listed in AdminFrames, dispatch its Init and then show frame 0. The navigation bar
 * switches frames through ShowFrame, which posts pending edits and requests the new frame's
 * RefreshData. Save, revert and refresh act on the whole TAdmin, and save and revert start a new
 * transaction; search, status and row revert use the list of the frame in CurrentFrame. Closing
 * asks once for confirmation through a modal step, and OnClose ends the transaction.
 */
#include "admin/screens/form_admin.h"

#include "admin/principals/admin.h"
#include "admin/principals/base_user_data_list.h"
#include "admin/screens/frame_support.h"
#include "app/session/lib_consts.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

namespace eqir {

namespace {

// The frame's Name plus "_RefreshData", the event each frame registers; index must lie within
// AdminFrames.
std::string RefreshEvent(std::int32_t index) {
    return std::string(AdminFrames[static_cast<std::size_t>(index)].Name) + "_RefreshData";
}

void OnCreate(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin&) {
        TFormAdmin::TranslateTexts(user);
        Out(user, "imRevertChanges.Picture", Variant("RevertPanel"));
        Out(user, "FormAdmin._OverrideMenuEdit", Variant(true));
        // Reverting the current row starts disabled.
        Out(user, "mniRevertChanges.Enabled", Variant(false));
        Out(user, "btnPreferences.Visible", Variant(false));
        Out(user, "FormAdmin.Position", Variant(2));
    });
}

void OnShow(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        // The transaction and lock opened here stay until OnClose finishes them; SaveAll and
        // RevertAll open them again after their work.
        admin.StartTransactionAndLock();
        // Each frame gets a bar button, a client-side frame made from its template and parented to
        // its panel, and then its Init event; each Init2 comes later by callback.
        for (const TAdminFrame& frame : AdminFrames) {
            const std::string name = frame.Name;
            Out(user, "nvbMain._AddButton",
                Variant(user.DictionaryWord(frame.CaptionKey, frame.Caption) + "<|>1"));
            Out(user, "Client._CreateFrame",
                Variant::Array({Variant(frame.Template), Variant(name)}));
            Out(user, name + ".Parent", Variant(std::string("pnlMain") + frame.PanelSuffix));
            Out(user, name + ".Align", Variant("alClient"));
            user.DispatchEvent(name + "_Init");
        }
        // The fifth bar button is enabled only when the session's options enable the folder
        // manager.
        Out(user, "nvbMain.Items[4].MainButton.Enabled",
            Variant(user.Options && user.Options->FolderManager));
        for (const auto& [button, glyph] : {std::pair{"btnRefresh", "Reload"},
                                            {"btnSaveAll", "Save"},
                                            {"btnRevertAll", "RevertAll"},
                                            {"btnPreferences", "Preferences"},
                                            {"btnHelp", "Help"},
                                            {"btnFind", "search_small"}})
            Out(user, std::string(button) + ".Glyph", Variant(glyph));
        // CurrentFrame is set before ShowFrame so status and search see a valid frame even if the
        // first show is aborted.
        admin.CurrentFrame = 0;
        TFormAdmin::ShowFrame(user, admin, 0);
    });
}

void OnClickLookBar(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        // The flag skips exactly one navigation event: the one the bar sends after being moved
        // back in the catch below.
        if (admin.SkipNextNavigation) {
            admin.SkipNextNavigation = false;
            return;
        }
        const auto index = InputRow(user, "Button", AdminFrames.size());
        if (!index)
            return;
        try {
            // ShowFrame sets CurrentFrame last, so after an EAbort it still names the frame on
            // screen; the bar is sent back to it and the abort is rethrown.
            TFormAdmin::ShowFrame(user, admin, *index);
        } catch (const EAbort&) {
            // The bar goes back to the frame still shown; the event it sends is skipped.
            admin.SkipNextNavigation = true;
            Out(user, "nvbMain._ButtonClickN",
                Variant(static_cast<std::int32_t>(admin.CurrentFrame)));
            throw;
        }
    });
}

void UpdateStatus(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        TBaseUserDataList* list = FrameList(admin, admin.CurrentFrame);
        // With no list for the current frame the count shown is 0; the save and revert buttons
        // still follow changes in every frame.
        const std::int32_t count = list ? list->ChangeCount() : 0;
        const std::string text =
            user.DictionaryWord("FrmAdmin.Const.1", "Entries with unsaved changes: %d");
        Out(user, "lblStatusLbl.Caption",
            Variant(StringReplace(text, "%d", std::to_string(count), rfNone)));
        admin.EnableSaveRevert(admin.HasChanges());
    });
}

void Find(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        const std::string text = user.GetInputStr("edtFind.Text");
        // The search text goes to every list that exists, so other frames are filtered too, but
        // only the current frame is refreshed now.
        for (TBaseUserDataList* list : {admin.Users.get(), admin.Groups.get(), admin.Mapping.get(),
                                        admin.Profiles.get(), admin.FolderGroups.get()})
            if (list)
                list->SetSearchText(text);
        Callback(user, RefreshEvent(admin.CurrentFrame));
    });
}

void ResetSearch(TServerUser& session) {
    if (!AdminOf(session))
        return;
    // Clears the field shown on the client.
    Out(session, "edtFind.Text", Variant(std::string()));
    // The search of this event reads no text of its own: every row is listed again.
    session.SetInput("edtFind.Text", Variant(std::string()));
    Find(session);
}

void SaveAll(TServerUser& session) {
    WithAdmin(session, [](TUser&, TAdmin& admin) {
        // After saving, a new transaction and lock are opened, then LocateAll runs over the lists.
        admin.SaveAll();
        admin.StartTransactionAndLock();
        admin.LocateAll();
    });
}

void RevertAll(TServerUser& session) {
    WithAdmin(session, [](TUser&, TAdmin& admin) {
        // Same order as SaveAll: revert, reopen the transaction and lock, then LocateAll.
        admin.RevertAll();
        admin.StartTransactionAndLock();
        admin.LocateAll();
    });
}

void Refresh(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        // Without unsaved changes every frame reloads at once; otherwise the user is asked, and
        // the answer returns as the FormAdmin_mniRefresh2_OnClick step.
        if (!admin.HasChanges()) {
            admin.ReloadAllFrames();
            return;
        }
        user.ShowMessage("FormAdmin.ShowMessage.2", "Warning", TranslateTitle | TranslateText,
                         "FormAdmin_mniRefresh2_OnClick", "&Yes,&No,&Cancel", "0",
                         "Save changes before Refresh?");
    });
}

void RefreshAnswer(TServerUser& session) {
    if (!AdminOf(session))
        return;
    const std::string answer = Trim(session.GetInputStr("ModalResult"));
    // Answer "0" saves and "1" reverts; any other answer, such as Cancel, does nothing.
    if (answer == "0")
        SaveAll(session);
    else if (answer == "1")
        RevertAll(session);
}

void RevertChanges(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        TBaseUserDataList* list = FrameList(admin, admin.CurrentFrame);
        if (!list)
            return;
        // Only the current frame's row edit is cancelled; its RefreshData then re-sends the stored
        // values.
        list->CancelEdit();
        Callback(user, RefreshEvent(admin.CurrentFrame));
    });
}

void Toggle(TServerUser& session, const char* panel) {
    WithAdmin(session, [panel](TUser& user, TAdmin&) {
        const std::string sender = user.GetInputStr("Sender");
        // The item is named by the client; only the window's own two items are toggled.
        if (sender != "mniStatusBar" && sender != "mniToolbar")
            return;
        // The new state is the inverse of the checked state the client reports, applied to both
        // the menu item and the panel.
        const bool checked = user.GetInputBool(sender + ".Checked");
        Out(user, sender + ".Checked", Variant(!checked));
        Out(user, std::string(panel) + ".Visible", Variant(!checked));
    });
}

void Exit(TServerUser& session) {
    WithAdmin(session,
              [](TUser& user, TAdmin&) { Out(user, "FormAdmin._Close", Variant(std::string())); });
}

void CloseQuery(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        // Once CloseConfirmed is set the query passes and the window closes; until then closing is
        // refused and the question is asked.
        if (admin.CloseConfirmed)
            return;
        Out(user, "CanClose", Variant(false));
        TLibConsts consts;
        FillLibConsts(consts, user);
        // The %s takes AdminCaption from the filled library constants.
        const std::string text = WithName(
            user.DictionaryWord("FormAdmin.OnCloseQuery.1", "Are you sure you want to quit %s?"),
            consts.AdminCaption);
        user.ShowMessage("FormAdmin.OnCloseQuery.2", "Warning", TranslateTitle,
                         "FormAdmin_OnCloseQuery2", "&Yes,&No", "0", text);
    });
}

void CloseAnswer(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        // Only answer "0" confirms; the window is then closed again, and this time CloseQuery lets
        // it close.
        if (Trim(user.GetInputStr("ModalResult")) != "0")
            return;
        admin.CloseConfirmed = true;
        Out(user, "FormAdmin._Close", Variant(std::string()));
    });
}

void OnClose(TServerUser& session) {
    // Ends the transaction opened in OnShow.
    WithAdmin(session, [](TUser&, TAdmin& admin) { admin.FinishTransaction(); });
}

void Help(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin&) { user.ShowHelp(); });
}

void About(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin&) { user.ShowAbout(); });
}

// An empty handler, so the View menu's click event has a registered target.
void Nothing(TServerUser&) {}

} // namespace

// Maps a frame index to its list: 0 users, 1 groups, 2 profiles, 3 mapping, 4 folder groups; any
// other index, and any frame whose Init has not run, gives null.
TBaseUserDataList* FrameList(TAdmin& admin, std::int32_t index) {
    switch (index) {
    case 0:
        return admin.Users.get();
    case 1:
        return admin.Groups.get();
    case 2:
        return admin.Profiles.get();
    case 3:
        return admin.Mapping.get();
    case 4:
        return admin.FolderGroups.get();
    default:
        return nullptr;
    }
}

void TFormAdmin::ShowFrame(TServerUser& session, TAdmin& admin, std::int32_t index) {
    // Only the profile, group and user lists post pending edits before the switch; the new frame's
    // refresh is requested before the panels change.
    for (TBaseUserDataList* list : {admin.Profiles.get(), admin.Groups.get(), admin.Users.get()})
        if (list)
            list->PostEdit();
    Callback(session, RefreshEvent(index));
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(AdminFrames.size()); ++i) {
        const std::string panel =
            std::string("pnlMain") + AdminFrames[static_cast<std::size_t>(i)].PanelSuffix;
        // The chosen panel is shown and raised and every other panel is hidden, so exactly one is
        // visible.
        if (i == index) {
            Out(session, panel + ".Visible", Variant("True"));
            Out(session, panel + ".BringToFront", Variant(std::string()));
        } else {
            Out(session, panel + ".Visible", Variant("False"));
        }
    }
    // Set last, so an exception above leaves the previous frame recorded; callers pass 0 or an
    // index that InputRow checked against AdminFrames.size().
    admin.CurrentFrame = static_cast<std::uint8_t>(index);
}

void TFormAdmin::TranslateTexts(TServerUser& session) {
    // The captions go out with the bar's buttons; translating them here tells the client
    // the session's language before the frames ask for theirs.
    for (const TAdminFrame& frame : AdminFrames)
        session.DictionaryWord(frame.CaptionKey, frame.Caption);
    // The status pattern is also looked up here, ahead of UpdateStatus.
    session.DictionaryWord("FrmAdmin.Const.1", "Entries with unsaved changes: %d");
}

TFormAdmin::TFormAdmin() {
    RegisterHandler("FormAdmin_OnCreate", OnCreate);
    RegisterHandler("FormAdmin_OnShow", OnShow);
    RegisterHandler("FormAdmin_nvbMain_OnClickLookBar", OnClickLookBar);
    RegisterHandler("FormAdmin_UpdateStatus", UpdateStatus);
    RegisterHandler("FormAdmin_btnFind_OnClick", Find);
    RegisterHandler("FormAdmin_mniResetSearchCriteria_OnClick", ResetSearch);
    RegisterHandler("FormAdmin_btnRefresh_OnClick", Refresh);
    RegisterHandler("FormAdmin_mniRefresh_OnClick", Refresh);
    // The two modal answers are registered as steps with right 0.
    RegisterStep("FormAdmin_mniRefresh2_OnClick", 0, RefreshAnswer);
    RegisterHandler("FormAdmin_mniSaveAll_OnClick", SaveAll);
    RegisterHandler("FormAdmin_btnSaveAll_OnClick", SaveAll);
    RegisterHandler("FormAdmin_mniRevertAll_OnClick", RevertAll);
    RegisterHandler("FormAdmin_btnRevertAll_OnClick", RevertAll);
    RegisterHandler("FormAdmin_mniRevertChanges_OnClick", RevertChanges);
    RegisterHandler("FormAdmin_mniStatusBar_OnClick",
                    [](TServerUser& s) { Toggle(s, "pnlStatusBar"); });
    RegisterHandler("FormAdmin_mniToolbar_OnClick",
                    [](TServerUser& s) { Toggle(s, "pnlToolBar"); });
    RegisterHandler("FormAdmin_mniExit_OnClick", Exit);
    RegisterHandler("FormAdmin_OnCloseQuery", CloseQuery);
    RegisterStep("FormAdmin_OnCloseQuery2", 0, CloseAnswer);
    RegisterHandler("FormAdmin_OnClose", OnClose);
    RegisterHandler("FormAdmin_mniUserAdministrationHelp_OnClick", Help);
    RegisterHandler("FormAdmin_btnHelp_OnClick", Help);
    RegisterHandler("FormAdmin_mniAboutUserAdministration_OnClick", About);
    RegisterHandler("FormAdmin_mniView_OnClick", Nothing);
}

} // namespace eqir
