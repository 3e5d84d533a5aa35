#pragma once
/// One contact of the address book in memory, and the operations on its roles text: one line
/// per role, each "route<|>role<|>registration number" ended by CR LF.

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

class TCustomLocalQuery;
class TLocalDataSet;
class TServerUser;

/// Id and kind of a contact after `TPerson::Clear`.
inline constexpr std::int32_t ClearedContact = -2;
/// Contact kinds (CNamTyp).
inline constexpr std::int32_t LegalPerson = 1;
inline constexpr std::int32_t NaturalPerson = 2;
/// The line a new role starts as: route 1, role 1, registration number "0.0".
inline constexpr std::string_view NewRoleLine = "1<|>1<|>0.0";

class TPerson {
public:
    explicit TPerson(TServerUser* session = nullptr) : Session(session) {}

    /// Id and kind -2, every text from LastName to Roles empty; the national data stays.
    void Clear();
    /// Everything but the session; the edited national data becomes the source's stored one.
    void Assign(const TPerson& source);
    /// The fields from the current row of a query over "Contact" (roles read by id).
    void LoadFromRow(TCustomLocalQuery& query, TLocalDataSet& db);
    /// The fields without the roles, which the caller supplies.
    void LoadFieldsFromRow(TCustomLocalQuery& query);
    /// Writes the fields into the current record of an updatable query over "Contact".
    void StoreToRow(TCustomLocalQuery& query) const;
    /// The name the grid shows; `language` is the session's two-letter language code.
    std::string DisplayName(std::string_view language) const;

    TServerUser* Session;
    std::int32_t Id = ClearedContact;
    std::int32_t NameType = ClearedContact;
    std::string LastName, FirstName, Title, MiddleName, NationalLastName, NationalFirstName,
        AddressLine1, AddressLine2, Street, District, PostalCode, City, Country, Region,
        CountryOfIncorporation, StateOfIncorporation, Phone, Fax, EMail, Nationality, Residence,
        Roles;
    std::string NationalDataEdit;
    std::string NationalData;
};

/// The roles text of a contact from "CRegInfo", in CRegNo_ID order.
std::string ReadRoles(TLocalDataSet& db, std::int32_t id);
/// One roles line from its three items.
std::string RoleLine(std::string_view route, std::string_view role, std::string_view regNo);

/// Item `column` (0 route, 1 role, 2 registration number) of line `row`; empty when either is
/// missing.
std::string GetRoleItem(const TPerson& contact, int row, int column);
/// Rebuilds line `row` with the item replaced, padding missing items; nothing for a missing
/// row or a negative column.
void SetRoleItem(TPerson& contact, int row, int column, std::string_view value);
void DeleteRole(TPerson& contact, int row);
int RoleCount(const TPerson& contact);
void AddRole(TPerson& contact);

} // namespace eqir

namespace eqir {

/// Replaces the contact's rows in "CRegInfo" by its roles text, numbered from 0; a route or
/// role that is no number is stored as 0. Runs in the connection's open Edit transaction and
/// raises the database's errors.
void WriteRoles(TLocalDataSet& db, const TPerson& contact);

} // namespace eqir
