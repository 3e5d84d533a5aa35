/*
 * Builds the file manager's application object. The constructor runs fixed steps in order: set up
 * translation, check OpenSSL, load the dictionaries, register the screens in table order, and last
 * start the event thread. Each row of the screen table takes its factory from one of two places,
 * the program's services registry or this file's own factories, according to its Service flag. A
 * missing factory or a failed dictionary load only logs. A throw from any other step frees
 * translation and ends the construction.
 */
#include "app/session/example_application.h"

#include "app/main_window/about_form.h"
#include "app/dialogs/dialogs.h"
#include "app/session/form_access.h"
#include "app/dialogs/form_new.h"
#include "app/main_window/main_form.h"
#include "app/panes/notes_pane.h"
#include "app/session/user.h"
#include "app/panes/validation_pane.h"
#include "formobjects/object_factory.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "multilang/lang_session.h"
#include "multilang/multi_language.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <mutex>

namespace eqir {

// Row order is dispatch order. Service rows are looked up in TSessionServices and the others in
// OwnScreenFactory. The row count must match ScreenCount, which sizes the array, so adding a row
// means raising it.
const std::array<TScreenRow, ScreenCount> ScreenTable = {{
    {"FMFrmMain", "TFormMain", false},
    {"FMFrmNew", "TFormNew", false},
    {"FMFrmCopy", "TFormCopy", false},
    {"FMFrmFees", "TFormFees", true},
    {"FMChangePassword", "TFormChangePassword", true},
    {"FMFrmExportsXml", "TFormExportsXml", true},
    {"FMFrmImportA", "TFormImportA", true},
    {"FMFrmAccess", "TFormAccess", false},
    {"FMFrmFolders", "TFormFolders", false},
    {"FormSaveAs", "TFormSaveAs", false},
    {"FrmAbout", "TFormAbout", false},
    {"FMFrmUserPref", "TFormUserPref", true},
    {"FMFrmOptions", "TFormOptions", true},
    {"FrmValid", "TFormValidBase", false},
    {"FrmIntNotes", "TFormIntNotes", false},
    {"FMFrmSignApp", "TFormSignApp", true},
    {"FMFrmSignNon", "TFormSignNon", true},
    {"FMFrmCert", "TFormCert", true},
    {"FMFrmWarn", "TFormWarn", false},
    {"FMFrmAddrBook", "TFormAddressBook", true},
    {"FMFrmCountryInfo", "TFormMntEdit", true},
    {"FrmInsUpdate", "TFormInsUpdate", true},
    {"FormAddObjectDialog", "TFormAddObjectDialog", true},
    {"FormAdmin", "TFormAdmin", true},
    {"FrameGroups", "TFrameGroups", true},
    {"FrameMapping", "TFrameMapping", true},
    {"FrameFolders", "TFrameFolders", true},
    {"FrameProfiles", "TFrameProfiles", true},
    {"FrameUsers", "TFrameUsers", true},
}};

const TScreenFactory* OwnScreenFactory(std::string_view formName) {
    // The file manager's own screens join this table as they are built.
    static const TScreenFactory validPane = [] { return std::make_unique<TFormValidBase>(); };
    static const TScreenFactory notesPane = [] { return std::make_unique<TFormIntNotes>(); };
    static const TScreenFactory aboutBox = [] { return std::make_unique<TFormAbout>(); };
    static const TScreenFactory mainWindow = [] { return std::make_unique<TFormMain>(); };
    static const TScreenFactory loginScreen = [] { return std::make_unique<TFormAccess>(); };
    static const TScreenFactory folderPicker = [] { return std::make_unique<TFormFolders>(); };
    static const TScreenFactory copyDialog = [] { return std::make_unique<TFormCopy>(); };
    static const TScreenFactory sendWarning = [] { return std::make_unique<TFormWarn>(); };
    static const TScreenFactory saveAsDialog = [] { return std::make_unique<TFormSaveAs>(); };
    static const TScreenFactory newDialog = [] { return std::make_unique<TFormNew>(); };
    if (SameText(formName, "FrmValid"))
        return &validPane;
    if (SameText(formName, "FrmIntNotes"))
        return &notesPane;
    if (SameText(formName, "FrmAbout"))
        return &aboutBox;
    if (SameText(formName, "FMFrmMain"))
        return &mainWindow;
    if (SameText(formName, "FMFrmAccess"))
        return &loginScreen;
    if (SameText(formName, "FMFrmFolders"))
        return &folderPicker;
    if (SameText(formName, "FMFrmCopy"))
        return &copyDialog;
    if (SameText(formName, "FMFrmWarn"))
        return &sendWarning;
    if (SameText(formName, "FormSaveAs"))
        return &saveAsDialog;
    if (SameText(formName, "FMFrmNew"))
        return &newDialog;
    return nullptr;
}

std::string CryptoLibraryName() {
    // Used only in the text logged when the OpenSSL check fails.
    return "libcrypto.so.3";
}

bool InitOpenSSL() {
    // OPENSSL_init_ssl returns 1 on success, so any other result reads as false. The flags also
    // load the error strings, so later OpenSSL errors have readable text.
    return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) == 1;
}

namespace {

std::string ErrorOccured(std::string_view where, std::string_view message) {
    return "An error occured in " + std::string(where) + ". Message: " + std::string(message);
}

} // namespace

TExampleApplication::TExampleApplication(std::shared_ptr<TSessionServices> services,
                                         std::function<bool()> initOpenSSL, IClock& clock)
    : services_(services ? std::move(services) : std::make_shared<TSessionServices>()) {
    SetClock(clock);
    // Before any session reads a form tree; registering again changes nothing.
    RegisterFormObjectClasses();
    InitTranslation();
    // A constructor that throws never runs the destructor, so translation set up above is freed
    // here before the exception goes on.
    try {
        CheckOpenSSL(initOpenSSL);
        LoadDictionaries();
        AddScreens();
    } catch (...) {
        DoneTranslation();
        throw;
    }
    // Made only after every step that can throw, so a failed start never leaves a running thread.
    // The one event has dueNow set and starts at the current local time. scheduleAtCreation is
    // false, so its NextTime is not computed at creation.
    EventThread = std::make_unique<TInternalEventThread>(clock);
    EventThread->AddEvent(false, true, LocalDateTime(clock.SystemNow()), true);
    EventThread->Resume();
}

// Joins the thread before freeing it and frees translation last, the reverse of the constructor's
// order.
TExampleApplication::~TExampleApplication() {
    if (EventThread) {
        EventThread->Terminate();
        EventThread->WaitFor();
        EventThread.reset();
    }
    DoneTranslation();
}

std::unique_ptr<TServerUser> TExampleApplication::CreateUser() {
    // Every session gets the same shared registry, so what the program registered is seen by all
    // of them.
    return std::make_unique<TUser>(this, services_);
}

// An empty function, a false result or a thrown std::exception all just log at level 1, and the
// start goes on. Exceptions of other types are not caught here and reach the constructor's catch.
void TExampleApplication::CheckOpenSSL(const std::function<bool()>& initOpenSSL) {
    bool ok = false;
    try {
        ok = initOpenSSL && initOpenSSL();
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok)
        DefaultLogger().Log(1, "TExampleApplication.Create : OpenSSL library " +
                                   CryptoLibraryName() + "initialisation failed.");
}

void TExampleApplication::TryLoad(const std::string& fileName,
                                  const std::function<void(const std::string&)>& load) {
    // A file that does not exist is skipped without a log line.
    if (!FileExists(fileName))
        return;
    // A load that throws std::exception is logged and the start continues, so a bad dictionary
    // file does not stop the application.
    try {
        load(fileName);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ErrorOccured("TExampleApplication.Create", e.what()));
    }
}

void TExampleApplication::LoadDictionaries() {
    const std::string configDir = GetConfigDir();
    const std::string programName = ExtractFileName(GetProgramPath());
    // The main dictionary is the program's file name with ".lgf" in the config directory. A
    // program named "fm" gives "<configdir>fm.lgf".
    TryLoad(configDir + ChangeFileExt(programName, ".lgf"),
            [this](const std::string& f) { SetDictionaryFile(f); });
    TryLoad(configDir + "e3db.lgf", [this](const std::string& f) { SetDBDictionaryFile(f); });

    TStringList entries;
    // A conf file that cannot be read is logged and leaves entries empty, so no address-book
    // dictionaries are loaded.
    try {
        TIniFile(GetConfFileName()).ReadSectionValues("AddressBookLgf", entries);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ErrorOccured("TExampleApplication.Create", e.what()));
    }
    // Each value in the "AddressBookLgf" section is taken as a dictionary file path. A path that
    // does not exist is skipped by TryLoad.
    for (int i = 0; i < entries.Count(); ++i) {
        // Loaded beside the main dictionary, which stays the program's own.
        TryLoad(entries.ValueFromIndex(i), [](const std::string& f) {
            TLangSession& registry = LangSession();
            // The lock covers adding, loading and checking together, so no other holder of the
            // mutex sees the file registered but not yet loaded.
            std::unique_lock lock(registry.Mutex());
            const int added = registry.AddFile(f);
            // Only a non-negative index from AddFile leads to a load. Either way the entry found
            // by IndexOf must hold at least one language, or ELangException is thrown into
            // TryLoad.
            if (added >= 0)
                registry.Sessions(added).LoadFromFile(f);
            if (registry.Sessions(registry.IndexOf(f)).LanguageCount() == 0)
                throw ELangException("No languages in dictionary.");
        });
    }
}

void TExampleApplication::AddScreens() {
    for (const TScreenRow& row : ScreenTable) {
        const TScreenFactory* factory =
            row.Service ? services_->FindScreen(row.FormName) : OwnScreenFactory(row.FormName);
        const std::string formName(row.FormName);
        // A null pointer or an empty function logs at level 2 and skips the row, so that screen's
        // events are not dispatched.
        if (!factory || !*factory) {
            Log(2, "Screen " + formName + " (" + std::string(row.ClassName) + ") not available");
            continue;
        }
        AddForm(formName, *factory);
    }
}

} // namespace eqir
