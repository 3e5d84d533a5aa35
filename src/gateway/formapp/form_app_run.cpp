/*
 * Starts one validation or rendering run of a form application that the gateway drives as its GUI
 * engine. GetFormAppIniFile resolves the form type's configuration file, and ReadFormAppSettings
 * with FormAppTarget turn it into an engine name, host and port. TFormAppInitString collects the
 * name=value items handed to the application and refuses a name that is already set.
 * RunFormApplication connects a CORBA or SOAP client and sends the init string as "InitStr". It
 * then posts one opening event carrying the command line, reads the "PMSClient._Message" item of
 * the answer through TPMSServerSender::ReadOutput, and ends with "Client.OnDestroy".
 */
#include "gateway/formapp/form_app_run.h"

#include "app/session/user_rights.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "foundation/config.h"
#include "foundation/local_host.h"
#include "foundation/memory_text_stream.h"
#include "foundation/mini_zip.h"
#include "gateway/clients/orb_client.h"
#include "gateway/clients/soap_client.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/package/pms_package.h"
#include "gateway/session/pms_session.h"
#include "multilang/language_table.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>

namespace eqir {

namespace {

// Joins init items in Text and also separates the engine item from the address item in the command
// line.
constexpr const char* InitItemSeparator = "||";

/// One value per line: a control character in a path must not add lines to the message.
std::string OneLine(std::string value) {
    // Each control character below 0x20, and DEL, becomes a space; a path containing "\n"
    // therefore stays on the single line that follows "CommandLine" in the event message.
    std::replace_if(
        value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; },
        ' ');
    return value;
}

int OwnPort(const char* key, int def) {
    // Reads the key from the program's own configuration, under the General section; a missing or
    // non-numeric value yields `def`.
    return StrToIntDef(IniReadString(GetConfFileName(), SectionGeneral, key, IntToStr(def)), def);
}

TGUIEngineClientPtr MakeGatewayClient(const TFormAppTarget& target, std::chrono::seconds timeout,
                                      IClock* clock) {
    // The CORBA client uses the ORB settings of the SOAP client ini file, with the run's timeout
    // as its call timeout.
    if (target.Corba) {
        TORBClientSettings settings = ReadORBClientSettings(SOAPClientIniFile());
        settings.CallTimeout = timeout;
        return std::make_shared<TmtdORBClient>(target.EngineName, target.Address(), settings, clock);
    }
    auto client = std::make_shared<Te3SOAPClient>(target.Host, IntToStr(target.Port), SOAPClientIniFile(), clock);
    client->SetRequestTimeout(timeout);
    // The opening event makes the application store a draft: posted once, never again.
    client->RepostAfterSend = false;
    return client;
}

// With "-pms" the application reads the package unpacked: a folder beside the package file,
// within the gateway's package limits.
std::string UnpackForApplication(const std::string& file) {
    // The folder is the package path without its extension, so "in/pkg.zip" unpacks into "in/pkg".
    const std::string folder = ChangeFileExt(file, "");
    ForceDirectories(folder);
    // Two entries of one name would leave only the last for the application to read.
    TStringList names;
    // Names are listed and checked for collisions before anything is extracted, so a clashing
    // package writes no file.
    ListZip(file, names);
    const std::string colliding = CollidingEntryName(names);
    if (!colliding.empty())
        throw Exception("Can't unzip file " + file + " to " + folder + ": the entry \"" + colliding +
                        "\" has the name of an earlier one");
    // Extraction is bounded by the gateway's package limits; any breach comes back as an error and
    // raises.
    const TZipExtraction done = ExtractZipBounded(file, folder, ZipLimitsOf(ReadPackageLimits()));
    if (!done.Ok())
        throw Exception("Can't unzip file " + file + " to " + folder + ": " + done.Error);
    return folder;
}

} // namespace

std::string TFormAppTarget::Address() const { return "inet:" + Host + ":" + IntToStr(Port); }

TFormAppSettings ReadFormAppSettings(const std::string& iniFile) {
    TFormAppSettings settings;
    // A missing or unnamed file leaves every field at its default (empty strings, zero ports).
    // FormAppTarget then falls back to the program's own port and `defaultHost`.
    if (iniFile.empty() || !FileExists(iniFile))
        return settings;
    const TIniFile ini(iniFile);
    settings.TemplateName = ini.ReadString(SectionGeneral, "TemplateName", "");
    // The address is trimmed so that a value of only spaces counts as unset in FormAppTarget.
    settings.IPAddress = Trim(ini.ReadString(SectionGeneral, KeyIPAddress, ""));
    settings.Localize = ini.ReadInteger(SectionGeneral, KeyLocalize, 0);
    settings.FormType = ini.ReadInteger(SectionGeneral, KeyFormType, 0);
    settings.CorbaPort = ini.ReadInteger(SectionGeneral, KeyCorbaPort, 0);
    settings.SOAPPort = ini.ReadInteger(SectionGeneral, KeySOAPPort, 0);
    return settings;
}

TFormAppTarget FormAppTarget(const TFormAppSettings& formApp, bool corba, int ownCorbaPort,
                             int ownSoapPort, const std::string& defaultHost) {
    TFormAppTarget target;
    target.Corba = corba;
    target.EngineName = corba ? "PCTGUIEngine" : formApp.TemplateName;
    const int own = corba ? formApp.CorbaPort : formApp.SOAPPort;
    // Example: SOAP, no own SOAPPort, own SOAP port 21000, Localize 2 and FormType 5 give 21000 +
    // 200 + 5 = 21205.
    target.Port = own > 0 ? own
                          : (corba ? ownCorbaPort : ownSoapPort) + 100 * formApp.Localize + formApp.FormType;
    target.Host = formApp.IPAddress.empty() ? defaultHost : formApp.IPAddress;
    return target;
}

void TFormAppInitString::Add(const std::string& name, const std::string& value) {
    if (name.empty())
        throw Exception("An initialisation item without a name");
    // The comparison ignores case, so "Mode" after "mode" raises. Every server item is added
    // before any request item, which keeps a request from replacing it.
    for (const std::string& known : names_)
        if (SameText(known, name))
            throw Exception("The initialisation item " + name + " is set twice");
    names_.push_back(name);
    items_.push_back(name + "=" + value);
}

void TFormAppInitString::AddItem(const std::string& item) {
    const auto equals = item.find('=');
    // Splits at the first '=': "a=b=c" gives name "a" and value "b=c", and "flag" gives an empty
    // value. "=x" has an empty name and raises.
    Add(item.substr(0, equals), equals == std::string::npos ? std::string() : item.substr(equals + 1));
}

std::string TFormAppInitString::Text() const {
    std::string text;
    for (const std::string& item : items_)
        text += (text.empty() ? "" : InitItemSeparator) + item;
    return text;
}

std::string FormAppCommandLine(const std::string& programPath, const TFormAppTarget& target,
                               const std::string& initString) {
    // Produces three double-quoted arguments: the program path, then
    // "GUIEngine=<engine>||ORBBINDADDR=<address>", then the init string.
    return "\"" + programPath + "\" \"GUIEngine=" + target.EngineName + InitItemSeparator +
           "ORBBINDADDR=" + target.Address() + "\" \"" + initString + "\"";
}

TPMSServerSender::TPMSServerSender(TPMSSOAPServerUser& session, std::string eventName,
                                   TIdentitySource identity)
    : TServerSender(std::move(eventName), std::move(identity)), Session(session) {}

std::string TPMSServerSender::ReadOutput(const std::string& answer) {
    TMemoryTextStream s;
    s.Lines.SetText(answer);
    try {
        // An answer that does not start with "{" carries no token list and yields an empty
        // message.
        if (!s.LineIs("{"))
            return {};
        s.ReadListBegin();
        while (!s.EndOfList()) {
            // A lone ";" separates entries and is skipped.
            if (s.LineIs(";")) {
                s.ReadString();
                continue;
            }
            const std::string name = s.ReadString();
            if (SameText(Trim(name), "PMSClient._Message"))
                return s.ReadString();
            // A non-matching entry's values are skipped up to the next ";" or the end of the list.
            while (!s.LineIs(";") && !s.EndOfList())
                s.ReadString();
        }
    } catch (const EStringListError&) {
        // A cut answer has no message.
    }
    return {};
}

std::chrono::seconds ReadFormAppTimeout() {
    const int seconds = TIniFile(GetConfFileName())
                            .ReadInteger("PMS", "FormAppTimeoutSeconds",
                                         static_cast<int>(DefaultFormAppTimeout.count()));
    // A missing key gives DefaultFormAppTimeout (900 s); zero or negative values become 1 s.
    return std::chrono::seconds(std::max(seconds, 1));
}

std::string GetFormAppIniFile(TPMSSOAPServerUser& session, const std::string& formTypeCode) {
    const TOptionsItem* formType =
        formTypeCode.empty() || !session.Options ? nullptr : session.Options->FindFormItemByCode(formTypeCode);
    if (!formType)
        throw EPMSException::Code(60, {formTypeCode});
    const std::string iniFile =
        IniReadString(GetConfFileName(), SectionApplications, formType->FormCode, "");
    // An empty entry is accepted only for a CORBA form type, whose settings then come from the
    // file it was installed with.
    if (iniFile.empty() && formType->Localize != CorbaFormAppLocalize)
        throw EPMSException::Code(60, {formTypeCode});
    return iniFile;
}

std::string RunFormApplication(TPMSSOAPServerUser& session, const std::string& formTypeCode,
                               const std::string& mode, const std::string& formStatus,
                               const std::string& file, const std::string& folderId,
                               const TFormAppRunOptions& options) {
    const std::string formAppIni = GetFormAppIniFile(session, formTypeCode);
    // GetFormAppIniFile has already raised for a code that finds no form item, so this lookup
    // finds one.
    const TOptionsItem& formType = *session.Options->FindFormItemByCode(formTypeCode);
    // A CORBA form type may lack its entry; its settings are then those it was installed with.
    const TFormAppTarget target = FormAppTarget(
        ReadFormAppSettings(formAppIni.empty() ? formType.IniFileName : formAppIni),
        formType.Localize == CorbaFormAppLocalize, OwnPort(KeyCorbaPort, 11000), OwnPort(KeySOAPPort, 21000),
        GetLocalHostAddress());

    // A CORBA application given "-vd" runs as "-pms". It therefore gets the unpacked folder below
    // and no "form_status" item.
    const std::string switchText = target.Corba && mode == "-vd" ? "-pms" : mode;
    const std::string iffFile = switchText == "-pms" ? UnpackForApplication(file) : file;
    const TPMSAction& action = session.Request.GetAction();
    // The request's user, known since its login; looked up by name only without one.
    const int loggedIn = session.UserIdNumber();
    // Without a login and with no user found by that name, the id stays negative, and the "user"
    // item below is empty.
    const int user = loggedIn >= 0 ? loggedIn : FindLoginUserId(session.Database, session.Request.UserName);

    TFormAppInitString init;
    init.Add("mode", switchText);
    init.Add("dbalias", session.Database.DatabasePath);
    init.Add("ifffile", iffFile);
    init.Add("inifile", formAppIni);
    init.Add("localparentid", "-1");
    init.Add("language", LanguageCodeById(session.Request.Language));
    init.Add("proceedingslanguage", LanguageCodeById(GetPackageLanguage(session)));
    init.Add("demo", session.Request.Mode == PMSModeProduction ? "0" : "1");
    init.Add("fmiinifile", GetConfFileName());
    init.Add("user", user < 0 ? std::string() : IntToStr(user));
    init.Add("outfile", session.GetResponseFileName());
    init.Add("folderid", folderId);
    if (switchText == "-vd") // a CORBA application's "-pms" takes none
        init.Add("form_status", formStatus);
    // An office-specific parameter that repeats a server item name (any case) raises instead of
    // overriding it.
    for (const std::string& item : action.OfficeSpecificParameters)
        init.AddItem(item);
    if (action.ApplicationId >= 0)
        init.Add("formid", IntToStr(action.ApplicationId));
    // The command line is built before "fminifile" and "zipfilename" are added. Only the "InitStr"
    // sent below carries those two CORBA items.
    const std::string commandLine = FormAppCommandLine(GetProgramPath(), target, init.Text());
    if (target.Corba) {
        init.Add("fminifile", GetConfFileName());
        init.Add("zipfilename", file);
    }

    const TGUIEngineClientPtr client = MakeGatewayClient(target, options.Timeout, options.Clock);
    if (!client->Connect())
        throw Exception("Operation failed!");
    // The init string reaches the engine before the opening event is posted.
    client->CommandGUIEngine(target.EngineName, init.Text(), "", "InitStr");

    TPMSServerSender sender(session, target.Corba ? "Client.OnClientInit" : "Client.OnPMSCommand",
                            options.Identity);
    // The message is the event header, then the "CommandLine" entry with its one-line value, the
    // ";" separator, and the "}" that closes the list.
    sender.WriteEventHeader();
    sender.Message().WriteLine("CommandLine");
    sender.Message().WriteLine(OneLine(commandLine));
    sender.Message().WriteLine(";");
    sender.Message().WriteLine("}");
    const std::string answer = client->ExecuteEvent("", sender.SenderName, sender.SenderClass,
                                                    sender.EventName(), sender.Message().Lines.Text());
    const std::string message = TPMSServerSender::ReadOutput(answer);
    // "Client.OnDestroy" is sent only after the event has answered and its message has been read.
    client->ExecuteEvent("", "Client", "TClient", "Client.OnDestroy", "");
    return message;
}

} // namespace eqir
