/*
 * Holds one address book contact in memory, maps it to and from a contact row, and edits its roles
 * text as lines of "<|>"-separated items. The load and store methods map each field to a fixed
 * column, with the two address lines packed into one column joined by CR LF. Each role function
 * parses the whole Roles text into lines, works on one line and writes the text back, so row and
 * column numbers always refer to the current text. WriteRoles replaces the stored role rows by
 * that text, reading it back through RoleCount and GetRoleItem.
 */
#include "reference/address_book/person.h"

#include "data/local_data_set.h"
#include "data/local_query.h"
#include "data/row_stream.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <vector>

namespace eqir {

namespace {

constexpr std::string_view ItemSeparator = "<|>";
constexpr std::string_view LineBreak = "\r\n";

// Splits on every "<|>": "1<|>2<|>" gives "1", "2" and "", and a line without a separator gives
// one item, so the result is never empty.
std::vector<std::string> SplitItems(std::string_view line) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = line.find(ItemSeparator, start);
        if (at == std::string_view::npos) {
            items.emplace_back(line.substr(start));
            return items;
        }
        items.emplace_back(line.substr(start, at - start));
        start = at + ItemSeparator.size();
    }
}

std::string FieldText(TCustomLocalQuery& q, std::string_view name) {
    return q.FieldByName(name).AsString();
}

} // namespace

// Session and NationalDataEdit are left as they are too.
void TPerson::Clear() {
    Id = ClearedContact;
    NameType = ClearedContact;
    for (std::string* text : {&LastName,
                              &FirstName,
                              &Title,
                              &MiddleName,
                              &NationalLastName,
                              &NationalFirstName,
                              &AddressLine1,
                              &AddressLine2,
                              &Street,
                              &District,
                              &PostalCode,
                              &City,
                              &Country,
                              &Region,
                              &CountryOfIncorporation,
                              &StateOfIncorporation,
                              &Phone,
                              &Fax,
                              &EMail,
                              &Nationality,
                              &Residence,
                              &Roles})
        text->clear();
}

void TPerson::Assign(const TPerson& source) {
    // The whole-object copy would take the source's session as well, so this object's own session
    // is saved and put back.
    TServerUser* session = Session;
    *this = source;
    Session = session;
    // A pending edit of national data on the source is therefore not carried over.
    NationalDataEdit = source.NationalData;
}

void TPerson::LoadFieldsFromRow(TCustomLocalQuery& q) {
    Id = q.FieldByName("CPers_ID").AsInteger();
    NameType = q.FieldByName("CNamTyp").AsInteger();
    LastName = FieldText(q, "CNamLegl");
    FirstName = FieldText(q, "CNamQual");
    MiddleName = FieldText(q, "CNameMiddle");
    Title = FieldText(q, "CNamPref");
    // Country, nationality, residence and country of incorporation are trimmed; the other texts
    // keep their spaces.
    Country = Trim(FieldText(q, "CCountry"));
    Region = FieldText(q, "CRegion");
    const std::string keyWord = FieldText(q, "CKeyWord");
    const std::size_t split = keyWord.find(LineBreak);
    AddressLine1 = keyWord.substr(0, split);
    // The 2 skips the CR LF found above.
    AddressLine2 = split == std::string::npos ? std::string() : keyWord.substr(split + 2);
    Street = FieldText(q, "CStreetDtls");
    City = FieldText(q, "CCity");
    PostalCode = FieldText(q, "CPCode");
    NationalLastName = FieldText(q, "JNamLast");
    NationalFirstName = FieldText(q, "JNamFirst");
    Nationality = Trim(FieldText(q, "CNatio"));
    Residence = Trim(FieldText(q, "CResid"));
    CountryOfIncorporation = Trim(FieldText(q, "CCountryInc"));
    StateOfIncorporation = FieldText(q, "CStateInc");
    Phone = FieldText(q, "CPhoNo");
    Fax = FieldText(q, "CFaxNo");
    EMail = FieldText(q, "CEMail");
    District = FieldText(q, "CAdd3");
    NationalData = FieldText(q, "CNATIONALDATA");
}

void TPerson::LoadFromRow(TCustomLocalQuery& q, TLocalDataSet& db) {
    // The fields come first because the roles are read by the Id they set.
    LoadFieldsFromRow(q);
    Roles = ReadRoles(db, Id);
}

void TPerson::StoreToRow(TCustomLocalQuery& q) const {
    auto set = [&q](std::string_view name, const std::string& value) {
        q.FieldByName(name).SetAsString(value);
    };
    q.FieldByName("CPers_ID").SetAsInteger(Id);
    q.FieldByName("CNamTyp").SetAsInteger(NameType);
    set("CNamLegl", LastName);
    set("CNamQual", FirstName);
    set("CNameMiddle", MiddleName);
    set("CNamPref", Title);
    set("CCountry", Country);
    set("CRegion", Region);
    set("CKeyWord", AddressLine1 + std::string(LineBreak) + AddressLine2);
    set("CStreetDtls", Street);
    set("CCity", City);
    set("CPCode", PostalCode);
    set("JNamLast", NationalLastName);
    set("JNamFirst", NationalFirstName);
    set("JAddrAtt", "");
    set("JAddrStr", "");
    set("JAddrCity", "");
    set("CNatio", Nationality);
    set("CResid", Residence);
    set("CCountryInc", CountryOfIncorporation);
    set("CStateInc", StateOfIncorporation);
    set("CPhoNo", Phone);
    set("CFaxNo", Fax);
    set("CEMail", EMail);
    set("CAdd3", District);
    set("CNATIONALDATA", NationalData);
}

std::string TPerson::DisplayName(std::string_view language) const {
    if (NameType == LegalPerson)
        return Trim(LastName);
    // The space is left out for language "jp" in any case, or when either part is blank: "Ann" and
    // "Lee" give "Ann Lee", but "AnnLee" for "jp".
    const bool blank =
        !Trim(FirstName).empty() && !Trim(LastName).empty() && !SameText(language, "jp");
    std::string name = Trim(FirstName + (blank ? " " : "") + LastName);
    const std::string national = Trim(NationalLastName);
    // The national last name is added only to a non-empty name, as in "Ann Lee - X"; a contact
    // with no first or last name shows nothing at all.
    if (!name.empty() && !national.empty())
        name = Trim(name + " - " + national);
    return name;
}

std::string ReadRoles(TLocalDataSet& db, std::int32_t id) {
    std::string roles;
    ForEachRow(db,
               "SELECT CRoute, CRole, CRegNo FROM CRegInfo WHERE CPers_ID = :ID "
               "ORDER BY CRegNo_ID",
               {{"ID", Variant(id)}}, [&roles](std::vector<Variant>& row) {
                   // Each row gives one line ended by CR LF, so the text ends with a line break,
                   // and no rows give an empty string.
                   roles += RoleLine(row[0].AsString(), row[1].AsString(), row[2].AsString());
                   roles += LineBreak;
               });
    return roles;
}

std::string RoleLine(std::string_view route, std::string_view role, std::string_view regNo) {
    std::string line(route);
    line += ItemSeparator;
    line += role;
    line += ItemSeparator;
    line += regNo;
    return line;
}

std::string GetRoleItem(const TPerson& contact, int row, int column) {
    const TStringList lines(contact.Roles);
    if (row < 0 || row >= lines.Count() || column < 0)
        return {};
    const std::vector<std::string> items = SplitItems(lines[row]);
    return static_cast<std::size_t>(column) < items.size() ? items[static_cast<std::size_t>(column)]
                                                           : std::string();
}

void SetRoleItem(TPerson& contact, int row, int column, std::string_view value) {
    TStringList lines(contact.Roles);
    if (row < 0 || row >= lines.Count() || column < 0)
        return;
    std::vector<std::string> items = SplitItems(lines[row]);
    // Short lines are padded with empty items: setting column 2 of "1<|>1" to "X" gives
    // "1<|>1<|>X".
    if (items.size() < static_cast<std::size_t>(column) + 1)
        items.resize(static_cast<std::size_t>(column) + 1);
    items[static_cast<std::size_t>(column)] = std::string(value);
    std::string line;
    for (std::size_t i = 0; i < items.size(); ++i)
        line += (i ? std::string(ItemSeparator) : std::string()) + items[i];
    // Only line `row` changes, but the whole text is rebuilt from the string list.
    lines.Put(row, line);
    contact.Roles = lines.Text();
}

void DeleteRole(TPerson& contact, int row) {
    TStringList lines(contact.Roles);
    if (row < 0 || row >= lines.Count())
        return;
    lines.Delete(row);
    contact.Roles = lines.Text();
}

int RoleCount(const TPerson& contact) {
    return TStringList(contact.Roles).Count();
}

void AddRole(TPerson& contact) {
    TStringList lines(contact.Roles);
    lines.Add(std::string(NewRoleLine));
    contact.Roles = lines.Text();
}

} // namespace eqir

namespace eqir {

void WriteRoles(TLocalDataSet& db, const TPerson& contact) {
    // All stored rows of the contact are deleted first, so roles removed from the text disappear
    // and the remaining ones are renumbered.
    auto remove = db.NewQuery();
    remove->SetSQL("DELETE FROM CRegInfo WHERE CPers_ID = :CPERS_ID");
    remove->ParamByName("CPERS_ID").SetAsInteger(contact.Id);
    remove->ExecSQL();
    auto insert = db.NewQuery();
    insert->SetSQL("INSERT INTO CREGINFO (CPERS_ID, CREGNO_ID, CROUTE, CROLE, CREGNO) "
                   "VALUES (:CPERS_ID, :CREGNO_ID, :CROUTE, :CROLE, :CREGNO ) ");
    const int count = RoleCount(contact);
    for (int i = 0; i < count; ++i) {
        // The one insert query is reused; all its parameters are set again for every line before
        // it runs.
        insert->ParamByName("CPERS_ID").SetAsInteger(contact.Id);
        // CRegNo_ID is the line's position, 0 to count - 1, the order in which ReadRoles reads
        // them back.
        insert->ParamByName("CREGNO_ID").SetAsInteger(i);
        insert->ParamByName("CROUTE").SetAsInteger(StrToIntDef(GetRoleItem(contact, i, 0), 0));
        insert->ParamByName("CROLE").SetAsInteger(StrToIntDef(GetRoleItem(contact, i, 1), 0));
        insert->ParamByName("CREGNO").SetAsString(GetRoleItem(contact, i, 2));
        insert->ExecSQL();
    }
}

} // namespace eqir
