/*
 * Fills a session's library texts from its dictionary. Each translated text is looked up by key
 * with an English default, composite values are joined here, and some fixed names are copied
 * untranslated. View maps a view index to one of the five view texts.
 */
#include "app/session/lib_consts.h"

#include "server/session/server_user.h"

namespace eqir {

const std::string& TLibConsts::View(int index) const {
    // Indices 0 to 4 give the five view texts. Any other index gives this static empty string, so
    // the returned reference stays valid.
    static const std::string none;
    switch (index) {
    case 0:
        return ViewAll;
    case 1:
        return ViewDraft;
    case 2:
        return ViewReadyToSign;
    case 3:
        return ViewReadyToSend;
    case 4:
        return ViewSent;
    default:
        return none;
    }
}

void FillLibConsts(TLibConsts& c, const TDictionaryLookup& word) {
    // The joins are done here, not by formatting with a translated text: a translation
    // holding "%" stays text.
    c.NoneText = word("LibConst.Const.10", "<none>");
    // Joined with "|"; untranslated this gives "Full name|Company".
    c.ContactColumns =
        word("LibConst.Const.20", "Full name") + "|" + word("LibConst.Const.24", "Company");
    // Key=value pairs joined with "|"; untranslated this gives "1=Applicant|2=Representative".
    c.RoleNames = "1=" + word("LibConst.Const.26", "Applicant") +
                  "|2=" + word("LibConst.Const.27", "Representative");
    c.OtherText = word("LibConst.Const.28", "other");
    // These three are not looked up, so they read the same in every language.
    c.AllApplicationsName = AllApplicationsFolderName;
    c.DefaultFolderName = DefaultFolderFixedName;
    c.FormColumnTitles = FormColumnFixedTitles;
    // Untranslated this gives "Name|Type|Description|Group".
    c.TemplateColumnTitles =
        word("LibConst.Const.16", "Name") + "|" + word("LibConst.Const.17", "Type") + "|" +
        word("LibConst.Const.18", "Description") + "|" + word("LibConst.Const.19", "Group");
    c.FormsName = word("LibConst.Const.7", "Forms");
    c.TemplatesName = word("LibConst.Const.8", "Templates");
    c.TrashName = word("LibConst.Const.9", "Trash");
    c.ViewAll = word("LibConst.Const.30", "All");
    c.ViewDraft = word("LibConst.Const.31", "Draft");
    c.ViewReadyToSign = word("LibConst.Const.32", "Ready to Sign");
    c.ViewReadyToSend = word("LibConst.Const.33", "Ready to Send");
    c.ViewSent = word("LibConst.Const.34", "Sent");
    c.AdminCaption = word("LibConst.Const.56", "User Administration");
    // The default is a constant rather than a literal; VersionText below is never translated.
    c.CopyrightText = word("FrmAbout.lblCopyright.Caption", DefaultCopyrightText);
    c.VersionText = VersionFixedText;
    c.ApplicationCaption = word("FrmAbout.lblApplication.Caption.1", "® File Manager");
    c.AboutCaption = word("FrmAbout.FormAbout.Caption.1", " About corvane® File Manager");
}

void FillLibConsts(TLibConsts& constants, TServerUser& session) {
    // The lambda holds the session by reference and serves only this call's lookups, each going to
    // the session's DictionaryWord with its key and default.
    FillLibConsts(constants, [&session](const std::string& key, const std::string& def) {
        return session.DictionaryWord(key, def);
    });
}

} // namespace eqir
