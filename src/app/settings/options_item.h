#pragma once
/// One installed form type: a kind of application form served by its own form-editing
/// program, read from the form type's own ini file (its plug-in ini) when the settings load.

#include "platform/string_list.h"

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TFQDataBase;
class TIniIndex;
class TUserOptions;

/// An installed form type. Keyed by Localize × 100 + FormType (the application table's
/// FormAppl × 100 + FormTyp).
class TOptionsItem {
public:
    /// The entry of "eQIR Applications" that installs it (its name; the value is IniFileName).
    std::string EntryName;

    bool CDREnabled = true;
    bool RO_URLs = false;
    bool ViewOnly = false;
    /// The form-editing program (a Windows program; only its version block is read here).
    std::string ExeName;
    /// A folder on the GUI engine's machine: a client path.
    std::string CDRDir = "c:\\";
    std::string FormCode;
    std::string FormBuild;
    /// The program's file version; empty when ExeName is no program with a version block.
    std::string Version;
    std::string TimeStamp;
    std::string ReleaseVersion;
    /// Comma-separated language codes.
    std::string Languages;
    /// The last four characters of FormBuild.
    std::string BuildSuffix;
    std::string IniFileName;
    /// The ";"-separated form codes of the form type's "_bo.xml".
    std::string FormTypeList;
    std::string FormType210;
    int Localize = 0;
    int FormType = 0;
    /// The group the "new" dialog shows it under.
    std::string LocalizeTitle;
    std::string TemplateName;
    std::string TemplateType;
    std::string TemplateDescription;
    std::string FeesCode;
    std::string FirstPreview;
    int DefaultSender = 0;
    int MaskSender = 24;
    /// Longest user reference allowed.
    int ReferenceLength = 15;
    std::string XsltFolder;
    std::string XfoFolder;
    std::string AnnexFFileName = "qz-request.xml";
    std::string ClientExeName;
    int CorbaPort = 0;
    int SOAPPort = 0;
    std::string IPAddress;
    /// The PDF formatter's command text: the quoted Java program, a blank and "FOPParam";
    /// empty when "FOPParam" is empty.
    std::string FopCommand;
    /// The XSLT processor's command text, made the same way from "XalanParam" (set even when
    /// "XalanParam" is empty: test the parameter, not the command, for "configured").
    std::string XalanCommand;
    TStringList DTDs;

    /// Localize × 100 + FormType.
    int Key() const { return Localize * 100 + FormType; }
    /// BuildSuffix compares at least "1010" as text.
    bool IsRecentBuild() const;
    /// FopCommand split into program and arguments, for starting it without a shell.
    std::vector<std::string> FopArguments() const;
    /// XalanCommand split into program and arguments.
    std::vector<std::string> XalanArguments() const;
};

/// The ini key under which a form type of Localize 3 keeps the output folder of the office's
/// integration tool.
inline constexpr const char* KeyIntegrationOutputPath = "Path for Integration Tool output";

/// Fills `item` from its plug-in ini `ini` (already read from item.IniFileName) and the
/// settings `options`: the keys, the "_bo.xml" codes, DTDs, folders, commands, the program's
/// version and release version; then writes the software version into the plug-in ini when it
/// changed. Failures of the last three steps leave the item as it is.
void LoadFormItem(TOptionsItem& item, const TIniIndex& ini, const TUserOptions& options);

/// The "Java program" command text of a form type: "\"" JAVA_HOME "/bin/java\" " + params.
std::string JavaCommandText(std::string_view javaHome, std::string_view params);

/// The column `columnName` of the row of the code table "fmFilO" whose CODE is the item's
/// filing code: for Localize 3 / FormType 1 the FormCode and the "ro" attribute of
/// "request.xml" (else "eqir-requ.xml") in `folder`; with RO_URLs "QZ1001" (Localize 1 /
/// FormType 5) or FormCode and the "ro" attribute of AnnexFFileName in `folder`; else the
/// FormCode. Empty for no item or no matching row.
std::string GetFilingOption(TFQDataBase& dictionary, const TOptionsItem* item,
                            const std::string& folder, std::string_view columnName);

} // namespace eqir
