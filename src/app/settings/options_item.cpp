/*
 * Fills one TOptionsItem from its plug-in ini and derives the rest of its fields, and looks up the
 * item's filing options. LoadFormItem calls ReadGeneralKeys first because later steps depend on
 * it: ReadDTDs branches on Localize, and the port defaults use Key(). It then derives the
 * "_bo.xml" name, the folders and the Java command texts from the ini path and its keys. The
 * version steps run last, inside a try, and can write back to the plug-in ini. GetFilingOption
 * builds a filing code from the item and the request files in a folder, then searches the
 * dictionary's "fmFilO" table for it.
 */
#include "app/settings/options_item.h"

#include "app/settings/ini_index.h"
#include "app/settings/shared_settings.h"
#include "app/settings/short_date_format.h"
#include "app/settings/user_options.h"
#include "data/fq_database.h"
#include "data/full_query.h"
#include "foundation/command_line.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/xml_manager.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {

constexpr const char* KeySoftwareVersion = "software-version";
// The build from which a form type's program takes part in the newer exchanges.
constexpr std::string_view RecentBuildSuffix = "1010";

// Prefixes the form type's ini path so that log lines from different form types can be told apart.
void LogItem(const TOptionsItem& item, const std::string& text) {
    DefaultLogger().Log(2, "Form type \"" + item.IniFileName + "\": " + text);
}

void ReadGeneralKeys(TOptionsItem& item, const TIniIndex& ini, const TUserOptions& options) {
    item.CDREnabled = ini.ReadBool(SectionGeneral, "CDREnabled", true);
    item.RO_URLs = ini.ReadBool(SectionGeneral, "RO_URLs", false);
    item.ViewOnly = ini.ReadBool(SectionGeneral, "ViewOnly", false);
    item.CDRDir = ini.ReadString(SectionGeneral, "CDRDir", "c:\\");
    item.FormCode = ini.ReadString(SectionGeneral, KeyFormCode);
    item.FormBuild = ini.ReadString(SectionGeneral, KeyFormBuild);
    item.TimeStamp = TimeStampText(ini.ReadString(SectionGeneral, KeyTimeStamp));
    item.Languages = ini.ReadString(SectionGeneral, "Languages");
    // A build "AB1010" (six characters) gives substr(2), "1010". A build of four characters or
    // fewer is used whole.
    item.BuildSuffix = item.FormBuild.size() > 4 ? item.FormBuild.substr(item.FormBuild.size() - 4)
                                                 : item.FormBuild;
    item.FormType210 = ini.ReadString(SectionGeneral, "FormType210");
    item.Localize = ini.ReadInteger(SectionGeneral, KeyLocalize, 0);
    item.FormType = ini.ReadInteger(SectionGeneral, KeyFormType, 0);
    item.LocalizeTitle = ini.ReadString(SectionGeneral, "LocalizeTitle");
    item.TemplateName = ini.ReadString(SectionGeneral, "TemplateName");
    item.TemplateType = ini.ReadString(SectionGeneral, "TemplateType");
    item.TemplateDescription = ini.ReadString(SectionGeneral, "TemplateDescription");
    item.FeesCode = ini.ReadString(SectionGeneral, KeyFeesCode);
    item.FirstPreview = ini.ReadString(SectionGeneral, "FirstPreview");
    item.DefaultSender = ini.ReadInteger(SectionGeneral, "Default Sender", 0);
    item.MaskSender = ini.ReadInteger(SectionGeneral, "Mask Sender", 24);
    item.ReferenceLength = ini.ReadInteger(SectionGeneral, "ReferenceLength", 15);
    item.AnnexFFileName = ini.ReadString(SectionGeneral, "AnnexFFileName", "qz-request.xml");
    // Localize and FormType were read above, so Key() is already right here. With a settings
    // CorbaPort of 5000, Localize 1 and FormType 5, the default is 5000 + 105 = 5105, which keeps
    // each form type on its own port.
    item.CorbaPort = ini.ReadInteger(SectionGeneral, KeyCorbaPort, options.CorbaPort + item.Key());
    item.SOAPPort = ini.ReadInteger(SectionGeneral, KeySOAPPort, options.SOAPPort + item.Key());
    item.IPAddress = ini.ReadString(SectionGeneral, KeyIPAddress, options.IPAddress);
    item.ExeName = ini.ReadString(SectionLocation, KeyExeName);
}

void ReadDTDs(TOptionsItem& item, const TIniIndex& ini) {
    item.DTDs.Clear();
    // For Localize 3 the list holds the single "DTDDir" of the common section, and any "DTDs"
    // section is ignored.
    if (item.Localize == 3) {
        item.DTDs.Add(ini.ReadString(SectionCommon, "DTDDir"));
        return;
    }
    TStringList entries;
    ini.ReadSectionValues("DTDs", entries);
    // Only the values are kept, so the key names in the "DTDs" section serve only to separate the
    // entries.
    for (int i = 0; i < entries.Count(); ++i)
        item.DTDs.Add(entries.ValueFromIndex(i));
}

// The software version goes into the plug-in ini when it changed. Compared first with the copy
// read at load, so an unchanged version costs no lock; then again under the lock, so two
// sessions never both write the same change.
void WriteSoftwareVersion(const TOptionsItem& item, const TIniIndex& ini,
                          const TUserOptions& options) {
    // Settings build "5.2" and item build "3.1" give "5.2, 3.1". With an additional text "x" it
    // becomes "5.2, 3.1, x".
    std::string version = options.FormBuild + ", " + item.FormBuild;
    if (!options.SoftwareVersionAdditional.empty())
        version += ", " + options.SoftwareVersionAdditional;
    if (ini.ReadString(SectionGeneral, KeySoftwareVersion) == version)
        return;
    std::lock_guard lock(ConfigWriteLock());
    TIniFile file(item.IniFileName);
    if (file.ReadString(SectionGeneral, KeySoftwareVersion) == version)
        return;
    NotifyPluginIniWrite(item.IniFileName, KeySoftwareVersion);
    file.WriteString(SectionGeneral, KeySoftwareVersion, version);
}

// The "ro" attribute of the root element of a request file in the folder.
std::string ReceivingOfficeOf(const std::string& file) {
    return ReadXmlTagText(file, "", "ro");
}

std::string FilingCode(const TOptionsItem& item, const std::string& folder) {
    if (item.Localize == 3 && item.FormType == 1) {
        std::string request = JoinPath(folder, "request.xml");
        if (!FileExists(request))
            request = JoinPath(folder, "eqir-requ.xml");
        // The receiving office read from the request file is appended to FormCode.
        return item.FormCode + ReceivingOfficeOf(request);
    }
    if (item.RO_URLs) {
        const std::string ro = ReceivingOfficeOf(JoinPath(folder, item.AnnexFFileName));
        // Localize 1 with FormType 5 always uses "QZ1001" in place of FormCode, so its code is
        // "QZ1001" followed by the "ro" value.
        return (item.Localize == 1 && item.FormType == 5 ? std::string("QZ1001") : item.FormCode) +
               ro;
    }
    return item.FormCode;
}

} // namespace

bool TOptionsItem::IsRecentBuild() const {
    // Compares as text, not as a number: "1010" and "2000" count as recent and "0999" does not. A
    // suffix such as "999" also counts, because '9' sorts after '1'.
    return CompareStr(BuildSuffix, RecentBuildSuffix) >= 0;
}

std::vector<std::string> TOptionsItem::FopArguments() const {
    return SplitCommandLine(FopCommand);
}

std::vector<std::string> TOptionsItem::XalanArguments() const {
    return SplitCommandLine(XalanCommand);
}

std::string JavaCommandText(std::string_view javaHome, std::string_view params) {
    // The program path is quoted so that a JAVA_HOME with blanks stays one program name. For
    // example, "C:/Java" and "-jar fop.jar" give "\"C:/Java/bin/java\" -jar fop.jar".
    return "\"" + std::string(javaHome) + "/bin/java\" " + std::string(params);
}

void LoadFormItem(TOptionsItem& item, const TIniIndex& ini, const TUserOptions& options) {
    ReadGeneralKeys(item, ini, options);
    // Dropping the extension and appending "_bo.xml" turns "forms/qz.ini" into "forms/qz_bo.xml".
    item.FormTypeList = CachedFormTypeList(ChangeFileExt(item.IniFileName, "") + "_bo.xml");
    ReadDTDs(item, ini);
    const std::string folder = ExtractFilePath(item.IniFileName);
    // ExtractFilePath keeps the trailing separator, which is why "xfo" and "xslt" are appended
    // without one.
    item.XfoFolder = folder + "xfo";
    item.XsltFolder = folder + "xslt";
    const std::string javaHome = ini.ReadString(SectionLocation, KeyJavaHome);
    const std::string fopParam = ini.ReadString(SectionLocation, KeyFOPParam);
    // FopCommand is left empty when "FOPParam" is empty, but XalanCommand is always built.
    item.FopCommand = fopParam.empty() ? std::string() : JavaCommandText(javaHome, fopParam);
    item.XalanCommand = JavaCommandText(javaHome, ini.ReadString(SectionLocation, KeyXalanParam));
    item.ClientExeName = ini.ReadString(SectionLocation, "ClientExeName");
    // A throw from ProgramFileVersion skips both ReleaseVersion and the version write. Everything
    // read before this point stays set.
    try {
        item.Version = ProgramFileVersion(item.ExeName);
        item.ReleaseVersion = ini.ReadString("VersionInfo", "ReleaseVersion");
        WriteSoftwareVersion(item, ini, options);
    } catch (const std::exception& e) {
        LogItem(item, e.what());
    }
}

std::string GetFilingOption(TFQDataBase& dictionary, const TOptionsItem* item,
                            const std::string& folder, std::string_view columnName) {
    if (!item)
        return {};
    const std::string code = FilingCode(*item, folder);
    TFullQuery* table = dictionary.OpenTableDataSet("fmFilO");
    // OpenTableDataSet may return null or a closed set; both cases give an empty result rather
    // than an error.
    if (!table || !table->Active())
        return {};
    TField* codeField = table->FindField("CODE");
    TField* column = table->FindField(columnName);
    if (!codeField || !column)
        return {};
    // Trailing blanks of CODE are trimmed so that a padded stored code still matches. The scan is
    // linear and the first matching row wins.
    for (table->First(); !table->Eof(); table->Next())
        if (TrimRight(codeField->AsString()) == code)
            return column->AsString();
    return {};
}

} // namespace eqir
