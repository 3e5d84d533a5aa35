/*
 * Fills the about box for a session. When the grid is initialised, TDGBuildList reads version and
 * patch lines from the configuration file and the form types' ini files into Lines and sends the
 * grid setup to the client. It then answers GetCell by splitting each line into its name and its
 * ';' pieces. TFormAbout::OnShow sends the pictures and panels and points the grid at the
 * registered build list. It then adds one contact block for the installation's own "About" section
 * and one per further country code, each placed ContactBlockHeight below the last.
 */
#include "app/main_window/about_form.h"

#include "foundation/config.h"
#include "foundation/string_utils.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/variant.h"
#include "server/session/server_user.h"

#include <array>
#include <map>
#include <string_view>

namespace eqir {

namespace {

constexpr const char* AboutSectionVersionInfo = "VersionInfo";
constexpr const char* KeyCountryCode = "CountryCode";
/// Put before every version number; the about box shows it untranslated.
constexpr const char* VersionPrefix = "Versão ";
constexpr const char* ContactParent = "e3_ScrollBox1";
constexpr int ContactLabelHeight = 16;
constexpr const char* ContactFontColor = "8421504";

/// One label of a contact block. An empty Caption shows the entry's value.
struct TContactLabel {
    std::string_view Key;
    std::string_view Suffix;
    int Offset;
    int Left;
    int Width;
    std::string_view Caption;
};

// Phone, Fax and mail each have two rows, a value label at Left 372 and a fixed caption at Left
// 316, so one entry creates both; keys are matched without regard to case.
constexpr std::array<TContactLabel, 13> ContactLabels = {{
    {"CustServContacts", "lblCustServContacts", 4, 4, 466, ""},
    {"PostAddress0", "lblAddrCap", 32, 8, 288, ""},
    {"PostAddress1", "lblAddr1", 48, 8, 288, ""},
    {"PostAddress2", "lblAddr2", 64, 8, 288, ""},
    {"PostAddress3", "lblAddr3", 80, 8, 288, ""},
    {"PostAddress4", "lblAddr4", 96, 8, 288, ""},
    {"PostAddress5", "lblAddr5", 112, 8, 288, ""},
    {"Phone", "lblTel", 48, 372, 160, ""},
    {"Phone", "lblTelCap", 48, 316, 51, "Tel:"},
    {"Fax", "lblFax", 64, 372, 160, ""},
    {"Fax", "lblFaxCap", 64, 316, 51, "Fax:"},
    {"mail", "lblEMail", 96, 372, 160, ""},
    {"mail", "lblEMailCap", 96, 316, 51, "e-Mail:"},
}};

// The label is created first and only then given its parent, place, size, colour and caption; base
// moves the whole block down, so "PostAddress1" at base 160 gets Top 208.
void AddContactLabel(TServerUser& session, const TContactLabel& label, const std::string& name,
                     const std::string& value, int base) {
    session.AddOutput("Client._Create", Variant::Array({Variant("Te3_Label"), Variant(name)}));
    session.AddOutput(name + ".Parent", Variant(ContactParent));
    session.AddOutput(name + ".Top", Variant(base + label.Offset));
    session.AddOutput(name + ".Left", Variant(label.Left));
    session.AddOutput(name + ".Height", Variant(ContactLabelHeight));
    session.AddOutput(name + ".Width", Variant(label.Width));
    session.AddOutput(name + ".Font.Color", Variant(ContactFontColor));
    // Only the fixed captions are words of the program; the values are the installation's
    // own addresses and numbers and are shown as they are.
    session.AddOutput(name + ".Caption",
                      Variant(label.Caption.empty()
                                  ? value
                                  : session.TranslateUnitext(std::string(label.Caption))));
}

TStringList ReadSection(const std::string& file, const char* section) {
    TStringList entries;
    TIniFile(file).ReadSectionValues(section, entries);
    return entries;
}

// Prefixes the property with the grid's name, so ".ColCount" becomes "DGBuild.ColCount".
void Grid(TServerUser& session, const std::string& property, Variant value) {
    session.AddOutput(std::string(BuildGridName) + property, std::move(value));
}

/// Appends the lines of one "Patch" entry: its name with the first two pieces, then one line
/// per further pair, named by a growing run of blanks so the pairs read as indented.
void AddPatchLines(TStringList& lines, const std::string& entry, const std::string& name,
                   const std::string& value) {
    if (value.find(';') == std::string::npos) {
        lines.Add(entry);
        return;
    }
    // A value "a;b;c;d;e;f" under the name "P1" gives the lines "P1=a;b", " =c;d" and "  =e;f";
    // GetCell later shows the two pieces of each line in columns 1 and 2.
    const int pieces = TokenCount(value, ";");
    lines.Add(name + "=" + GetToken(value, 0, ";") + ";" + GetToken(value, 1, ";"));
    for (int first = 2, blanks = 1; first < pieces; first += 2, ++blanks) {
        lines.Add(std::string(static_cast<std::size_t>(blanks), ' ') + "=" +
                  GetToken(value, first, ";") + ";" + GetToken(value, first + 1, ";"));
    }
}

/// Orders country codes as the sorted code list does: without regard to case.
struct CodeLess {
    // Because the map compares this way, "pt" and "PT" are one key, and the later form type's ini
    // replaces the earlier one.
    bool operator()(const std::string& a, const std::string& b) const {
        return CompareText(a, b) < 0;
    }
};

} // namespace

void AddContactBlock(TServerUser& session, const TStringList& entries,
                     const std::string& countryCode, int base) {
    for (int i = 0; i < entries.Count(); ++i) {
        const std::string key = entries.Names(i);
        const std::string value = entries.ValueFromIndex(i);
        // An empty value creates neither the value label nor its caption.
        if (value.empty())
            continue;
        for (const TContactLabel& label : ContactLabels) {
            if (SameText(label.Key, key))
                AddContactLabel(session, label, countryCode + "_" + std::string(label.Suffix),
                                value, base);
        }
    }
}

// ---- TDGBuildList ----

TDGBuildList::TDGBuildList(TServerUser& session) : TDGDataListServer(session), Session(&session) {}

void TDGBuildList::OnInitGrid() {
    const std::string conf = GetConfFileName();
    const TIniFile confIni(conf);
    // Row 0 is always the program's own description and version, which is what lets GetCell put
    // the installation kind in that row's third column.
    Lines.Clear();
    Lines.Add(confIni.ReadString(AboutSectionVersionInfo, "FileDescription") + "=" + VersionPrefix +
              confIni.ReadString(AboutSectionVersionInfo, "FileVersion"));

    const TStringList formTypes = ReadSection(conf, SectionApplications);
    for (int i = 0; i < formTypes.Count(); ++i) {
        const TIniFile ini(formTypes.ValueFromIndex(i));
        Lines.SetValue(ini.ReadString(SectionGeneral, "TemplateName"),
                       VersionPrefix + ini.ReadString(AboutSectionVersionInfo, "FileVersion"));
    }

    const TStringList patches = ReadSection(conf, SectionPatch);
    // A blank line separates the versions from the patches, and it is added only when there are
    // patches.
    if (patches.Count() > 0)
        Lines.Add(std::string());
    for (int i = 0; i < patches.Count(); ++i)
        AddPatchLines(Lines, patches[i], patches.Names(i), patches.ValueFromIndex(i));

    // The presence of the guardian executable alone decides between a server and a local
    // installation.
    ServerInstallation = FileExists(GetGuardianExeName());

    SetEmptyStr(std::string());
    Grid(*Session, ".TwoColors", Variant(false));
    // Two columns, although GetCell also fills a third: the client has always been sent 2.
    Grid(*Session, ".ColCount", Variant(2));
    Grid(*Session, "._RowCount", Variant(Lines.Count()));
    Grid(*Session, ".DrawLines", Variant(false));
    Grid(*Session, ".Columns[0].Width", Variant(9));
    Grid(*Session, ".Columns[1].Width", Variant(2));
    RefreshData(0, -1);
    Grid(*Session, "._ReDrawSize", Variant(true));
}

void TDGBuildList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&, std::int32_t&,
                           std::int32_t&, std::string& text) {
    // This case is checked before the range test. In every other row, column 2 is the second ';'
    // piece of the value, and a value without ';' fills column 1 whole, as the version lines do.
    if (column == 2 && row == 0) {
        text = ServerInstallation
                   ? Session->DictionaryWord("FrmAbout.sServerInst", "Server Installation")
                   : Session->DictionaryWord("FrmAbout.sLocalInst", "Local Installation");
        return;
    }
    if (row < 0 || row >= Lines.Count())
        return;
    switch (column) {
    case 0:
        text = Lines.Names(row);
        break;
    case 1:
        text = GetToken(Lines.ValueFromIndex(row), 0, ";");
        break;
    case 2:
        text = GetToken(Lines.ValueFromIndex(row), 1, ";");
        break;
    default:
        break;
    }
}

std::unique_ptr<TDGBuildList> CreateBuildAboutList(TServerUser& session) {
    auto list = std::make_unique<TDGBuildList>(session);
    // The session is handed the object by reference while the caller owns it, so
    // FreeBuildAboutList unregisters it before deleting it.
    session.AddDGDataListServer(BuildAboutListName, *list);
    return list;
}

void FreeBuildAboutList(TServerUser& session, std::unique_ptr<TDGBuildList>& list) {
    if (!list)
        return;
    session.RemoveDGDataListServer(BuildAboutListName);
    list.reset();
}

// ---- TFormAbout ----

TFormAbout::TFormAbout() {
    // OnShow is static; the session arrives as the handler's argument.
    RegisterHandler("FormAbout_OnShow", [](TServerUser& session) { OnShow(session); });
}

void TFormAbout::OnShow(TServerUser& session) {
    session.AddOutput("imgLogo.Picture", Variant("corvaneLogoTransparent"));
    session.AddOutput("imgAboutHeader.Picture", Variant("AboutBox_graphic"));
    session.AddOutput("pnlLabels.Visible", Variant(true));
    session.AddOutput("pnlPlugin.Visible", Variant(false));
    session.AddOutput(std::string(BuildGridName) + ".DataList", Variant(BuildAboutListName));

    const std::string conf = GetConfFileName();
    int base = 0;
    // The installation's own code starts the text of codes already shown. A form type's code found
    // in it as text is skipped, and each code that is shown is appended after a blank.
    std::string noted = TIniFile(conf).ReadString(SectionGeneral, KeyCountryCode);
    const TStringList own = ReadSection(conf, SectionAbout);
    // The configuration file's own section always comes first, at base 0, under the installation's
    // code.
    if (own.Count() > 0) {
        AddContactBlock(session, own, noted, base);
        base += ContactBlockHeight;
    }

    // Code -> the form type's ini; a later file with the same code wins.
    std::map<std::string, std::string, CodeLess> byCode;
    const TStringList formTypes = ReadSection(conf, SectionApplications);
    for (int i = 0; i < formTypes.Count(); ++i) {
        const std::string ini = formTypes.ValueFromIndex(i);
        const std::string code = TIniFile(ini).ReadString(SectionGeneral, KeyCountryCode);
        if (!code.empty())
            byCode[code] = ini;
    }
    // Codes come in case-insensitive order. A code is noted even when its ini has no About
    // entries, and then it takes no room.
    for (const auto& [code, ini] : byCode) {
        if (noted.find(code) != std::string::npos)
            continue;
        noted += " " + code;
        const TStringList entries = ReadSection(ini, SectionAbout);
        if (entries.Count() > 0) {
            AddContactBlock(session, entries, code, base);
            base += ContactBlockHeight;
        }
    }
}

} // namespace eqir
