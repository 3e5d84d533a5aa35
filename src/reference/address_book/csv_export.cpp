/*
 * Builds the address book's CSV export in two client round trips. ExportStart counts the contacts
 * and has the client open a save dialog, and that dialog's answer event reaches ExportContacts,
 * which checks the export right again, writes ExportText's output into the session's work folder
 * and asks the client to copy the file to the name it chose. ExportText reads every contact row
 * first and then all roles in one query. Only after that does it turn the country and region codes
 * into names through ExportLookup, which switches the session's language for the time of each
 * lookup.
 */
#include "reference/address_book/csv_export.h"

#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/local_data_set.h"
#include "data/row_stream.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "reference/address_book/addr_data_list.h"
#include "reference/address_book/csv_text.h"
#include "reference/address_book/role_data_list.h"
#include "server/session/client_commands.h"

#include <array>
#include <map>
#include <unordered_map>

namespace eqir {

namespace {

/// Display name and column of each value of a line, in file order.
constexpr std::array<std::pair<const char*, const char*>, 25> FieldMap{{
    {"Person Type", "CNamTyp"},
    {"Last Name", "CNamLegl"},
    {"First Name", "CNamQual"},
    {"Middle Name", "CNameMiddle"},
    {"Title", "CNamPref"},
    {"Country", "CCountry"},
    {"Region", "CRegion"},
    {"Address1", "CKeyWord"},
    {"Address2", "CKeyWord"},
    {"District", "CAdd3"},
    {"Street", "CStreetDtls"},
    {"City", "CCity"},
    {"Postal Code", "CPCode"},
    {"Last Name (National)", "JNamLast"},
    {"First Name (National)", "JNamFirst"},
    {"Address (National)", "JAddrAtt"},
    {"Street (National)", "JAddrStr"},
    {"City (National)", "JAddrCity"},
    {"State of Nationality", "CNatio"},
    {"State of Residence", "CResid"},
    {"Corporate body Country of incorporation", "CCountryInc"},
    {"Corporate body State of incorporation", "CStateInc"},
    {"Telephone", "CPhoNo"},
    {"Facsimile", "CFaxNo"},
    {"e-mail", "CEMail"},
}};

// Splits the stored address text into Address1 and Address2; the import joins those two columns
// back with the same pair.
constexpr const char* LineEnd = "\r\n";

/// The state table of a country code; empty for countries without one.
std::string StateTableOf(const std::string& country) {
    static const std::map<std::string, std::string> tables{
        {"GB", "fmGBSt"}, {"AU", "fmAuSt"}, {"US", "fmUSSt"}, {"CA", "fmCaSt"}, {"JP", "fmJpSt"}};
    // The code is trimmed and upper-cased before the lookup, so " gb" finds the GB table.
    const auto it = tables.find(UpperCase(Trim(country)));
    return it == tables.end() ? std::string() : it->second;
}

std::string AddressLine(const std::string& keyWord, int line) {
    const std::size_t split = keyWord.find(LineEnd);
    if (line == 0)
        return keyWord.substr(0, split);
    if (split == std::string::npos)
        return {};
    // The 2 skips the CRLF pair itself.
    const std::string rest = keyWord.substr(split + 2);
    return rest.substr(0, rest.find(LineEnd));
}

/// The Role field of every contact that has roles: route name, role text and number per role,
/// all joined by "|". One read for the whole book rather than one per contact.
std::unordered_map<std::int32_t, std::string> RoleFields(TLocalDataSet& db,
                                                         const TRoleDataList& roles) {
    std::unordered_map<std::int32_t, std::string> fields;
    // The ordering appends each contact's roles in their stored order, so two rows for one contact
    // give "route A|role X|123|route B|role Y|9".
    ForEachRow(db,
               "SELECT CPers_ID, CRoute, CRole, CRegNo FROM CRegInfo ORDER BY CPers_ID, "
               "CRegNo_ID",
               {}, [&](std::vector<Variant>& row) {
                   const std::string route = row[1].AsString();
                   // operator[] creates an empty string on a contact's first role, so "|" goes
                   // only between roles and never in front of them.
                   std::string& field = fields[row[0].AsInteger()];
                   if (!field.empty())
                       field += "|";
                   field += roles.RouteNames.Values(route) + "|" +
                            roles.RoleTextForRoute(route, row[2].AsString()) + "|" +
                            row[3].AsString();
               });
    return fields;
}

} // namespace

std::string ExportLookup(TUser& session, const std::string& table, const std::string& column,
                         const std::string& code) {
    // Language 2 is set for the lookup alone; the session's own language is put back on both the
    // normal and the exceptional path.
    const std::uint8_t language = session.Language;
    session.SetLanguage(2);
    std::string value;
    try {
        if (session.DataDictionary)
            value = session.DataDictionary->GetCodeValue(session, table, column, code);
    } catch (...) {
        // Restored before rethrowing so a failed lookup does not leave the session in the other
        // language.
        session.SetLanguage(language);
        throw;
    }
    session.SetLanguage(language);
    return value;
}

std::string ExportText(TUser& session, const TRoleDataList& roles, char separator) {
    const std::string sep(1, separator);
    std::string text;
    for (const auto& [display, column] : FieldMap)
        text += display + sep;
    // Lines carry a Role value and then end with an empty value after the Category separator.
    text += "Role" + sep + "Category" + LineEnd;
    TLocalDataSet& db = *session.Database;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::int32_t> ids;
    // CKeyWord is selected twice, once for Address1 and once for Address2, so that positions 7 and
    // 8 of each row both hold the whole address text before it is split.
    std::string select = "SELECT CPers_ID";
    for (const auto& [display, column] : FieldMap)
        select += std::string(", ") + column;
    // The key is kept apart in ids, so each row's value positions match the positions in FieldMap.
    ForEachRow(db, select + " FROM Contact c", {}, [&](std::vector<Variant>& row) {
        ids.push_back(row[0].AsInteger());
        std::vector<std::string> values;
        for (std::size_t i = 1; i < row.size(); ++i)
            values.push_back(row[i].AsString());
        rows.push_back(std::move(values));
    });
    const std::unordered_map<std::int32_t, std::string> roleFields = RoleFields(db, roles);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::vector<std::string>& v = rows[r];
        // Copied before v[5] is replaced, because the state table has to be chosen from the
        // country code and not from its name.
        const std::string country = v[5];
        const std::string stateTable = StateTableOf(country);
        // Person type "1" is written as Legal; any other value is written as Natural.
        v[0] = v[0] == "1" ? "Legal" : "Natural";
        // The country is always replaced by its looked-up name, even when that name is empty; a
        // region keeps its code when its lookup comes back empty.
        v[5] = ExportLookup(session, "pctCntr", "Name", Trim(country));
        if (!stateTable.empty()) {
            const std::string region = ExportLookup(session, stateTable, "Name", v[6]);
            if (!region.empty())
                v[6] = region;
        }
        const std::string keyWord = v[7];
        v[7] = AddressLine(keyWord, 0);
        v[8] = AddressLine(keyWord, 1);
        // These are State of Nationality and State of Residence, which are also country codes.
        for (std::size_t i : {18u, 19u})
            v[i] = ExportLookup(session, "pctCntr", "Name", Trim(v[i]));
        for (const std::string& value : v)
            text += CsvQuote(value, separator) + sep;
        // The Role field is quoted like any other value, so a separator in a name keeps the
        // line whole; the import dequotes every field.
        const auto role = roleFields.find(ids[r]);
        text += CsvQuote(role == roleFields.end() ? std::string() : role->second, separator) + sep +
                LineEnd;
    }
    return text;
}

// First step of the export, run before any right is checked here. The dialog it opens answers with
// the event that ExportContacts handles.
void ExportStart(TAddrDataList& list) {
    TUser& session = list.Session;
    int count = 0;
    ForEachRow(*session.Database, "SELECT COUNT(*) FROM Contact c ", {},
               [&count](std::vector<Variant>& row) { count = row[0].AsInteger(); });
    // An empty book gets a warning and no dialog.
    if (count == 0) {
        session.ShowMessage("LibAddr.ShowMessage.1", "Warning",
                            TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                            "There is nothing to export.");
        return;
    }
    // Creates the save dialog on the client; the properties that follow set it up before _Execute
    // shows it.
    session.AddOutput("Client._Create", Variant::Array({Variant("Te3_SaveDialog"), Variant("nil"),
                                                        Variant("SaveDialog")}));
    session.AddOutput("SaveDialog.DefaultExt", Variant("csv"));
    session.AddOutput("SaveDialog.Filter",
                      Variant(session.DictionaryWord("LibAddr.SaveDialog.Filter", "CSV files") +
                              " (*.csv)|*.csv"));
    session.AddOutput("SaveDialog.InitialDir",
                      Variant(session.Options->ReadUserValue("WorkDirExport")));
    session.AddOutput("SaveDialog.Files", Variant(std::string()));
    session.AddOutput("SaveDialog.Options", Variant(524294));
    session.AddOutput("SaveDialog._Execute", Variant("FMFrmAddrBook_mniABExport2_OnClick"));
}

void ExportContacts(TAddrDataList& list, const TRoleDataList& roles) {
    TUser& session = list.Session;
    // The separator is fixed at ";" for every export and is also stored on the list.
    list.Separator = ";";
    // A false ModalResult means that the user closed the dialog without choosing a file.
    if (!session.GetInputBool("ModalResult"))
        return;
    // The right is checked here, when the file is written, since this event can arrive on its own.
    if (!HasRight(list, RightExportAddressBook, true))
        return;
    const std::string clientFile = session.GetInputStr("Files");
    // Only the name part of the client's file names the server file, inside the work folder.
    const std::string name = SafeFileComponent(clientFile);
    if (name.empty()) {
        session.Log(2, "ExportContacts : no file name in \"" + clientFile + "\"", {});
        return;
    }
    // The client's folder is remembered for the next dialog only when the user asked for that.
    if (session.Options->GetUserFlag("RememberLastUsed"))
        session.Options->WriteUserValue("WorkDirExport", ClientExtractFilePath(clientFile));
    // Makes sure the work folder exists before the file is written into it.
    ForceDirectories(session.Options->WorkFolder);
    const std::string serverFile = IncludeTrailingPathDelimiter(session.Options->WorkFolder) + name;
    try {
        WriteCsvFile(serverFile, ExportText(session, roles, list.Separator[0]));
    } catch (const EInOutError& e) {
        // The user is told; the server's folders stay in the log.
        session.Log(2, "ExportContacts : " + std::string(e.what()), {});
        session.ShowMessage("LibAddr.ShowMessage.2", "Error", TranslateTitle | eqir::TranslateText,
                            "", "&OK", "0",
                            "The address book could not be exported: the file could not be "
                            "written.");
        return;
    }
    // The client copies serverFile to clientFile and then sends ExportCopiedEvent.
    session.AddOutput(
        "Client._ReceiveFile",
        Variant::Array({Variant(clientFile), Variant(serverFile), Variant(ExportCopiedEvent)}));
}

} // namespace eqir
