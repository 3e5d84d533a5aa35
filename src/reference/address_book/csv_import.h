#pragma once
/// The address book's CSV import: the dialog "FMFrmImportA" (template "FMImportA") with its
/// field-mapping grid "ImportAGridList" on "DrawGrid", and the import of the file's records into
/// "Contact" and "CRegInfo" in one transaction of its own, asking the user about duplicates and
/// records without a last name on the way.

#include "platform/string_list.h"
#include "reference/address_book/csv_text.h"
#include "server/grid/dg_data_list_server.h"
#include "server/session/server_form.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace eqir {

class TFullQuery;
class TRoleDataList;
class TServerUser;
class TUser;

/// The name the address book makes the dialog under, which every command to it carries.
inline constexpr const char* ImportFormName = "FMFrmImportA";
/// Right to import into the address book.
inline constexpr std::int32_t RightImportAddressBook = 20124;
/// Rows of the mapping grid: display name and column, in grid order.
inline constexpr std::size_t ImportMappingRows = 27;
extern const std::array<std::pair<const char*, const char*>, ImportMappingRows> ImportMapping;
/// The largest file the import reads (the 100,000 contacts of a full book take about 25 MB).
inline constexpr std::uintmax_t MaxImportFileBytes = std::uintmax_t{64} << 20;
/// The most columns a file's first line may have: the widest sheet a spreadsheet writes. A
/// wider line is no address book and would fill the client's drop-down list.
inline constexpr int MaxImportColumns = 16384;
/// The records an import pass searches and stores before the client calls it back: each event
/// is short, so a stop of the server or of the session waits for one step at most.
inline constexpr std::size_t ImportStepLines = 500;
/// The broadcast that has every session refresh its address book.
inline constexpr std::int32_t AddressBookChangedCode = 30;

/// The mapping grid: per row the number of the file column chosen for it.
class TImportAGridList : public TDGDataListServer {
public:
    explicit TImportAGridList(TUser& session);
    void OnInitGrid() override;
    void GetCell(std::int32_t column, std::int32_t row, std::int32_t& attr1, std::int32_t& attr2,
                 std::int32_t& attr3, std::string& text) override;
    /// The file column of a row; 0 for none.
    int ColumnOf(std::size_t row) const;

    TUser& Session;
    /// "  None", then one item per column of the first record.
    TStringList CsvFields;
    std::vector<std::string> Selection;
    std::vector<std::string> SelectionBackup;
};

/// The state of one import of a session.
class TConstImpA {
public:
    ~TConstImpA();
    /// Rolls back the import's own transaction when it is still open, and frees its query.
    void Abandon(TUser& session);

    bool HeaderHasBlank = false;
    bool SkipAllWithoutName = false;
    bool Pending = false;
    bool Succeeded = false;
    bool AnswerAddNew = false;
    bool AnswerOverwrite = false;
    bool OverwriteAll = false;
    bool SkipAll = false;
    bool AnswerSkip = false;
    bool PersonTypeMapped = false;
    bool LastNameMapped = false;
    bool FirstNameMapped = false;
    /// 0 ready, 1 importing, 2 finishing, -1 mapping refused.
    int State = 0;
    std::size_t NextLine = 0;
    TCsvRecords Lines;
    char Separator = ';';
    std::unique_ptr<TFullQuery> Query;
    std::unique_ptr<TImportAGridList> Grid;
    /// The uploaded file on the server, and the most bytes read from it.
    std::string FileName;
    std::uintmax_t MaxFileBytes = MaxImportFileBytes;
    /// The records of one step (ImportStepLines unless a test takes fewer).
    std::size_t StepLines = ImportStepLines;
    /// Whether the import started the Edit transaction it runs in.
    bool OwnTransaction = false;
    /// The session the transaction belongs to while it is open.
    TUser* TransactionSession = nullptr;
};

/// The code of a country's English name in "pctCntr" (any case); the value itself otherwise.
std::string CountryCode(const TStringList& countryNames, const std::string& value);
/// The code of the last entry of a state table whose name is exactly the value; the value
/// itself otherwise.
std::string StateCode(TUser& session, const std::string& table, const std::string& value);
/// The number of roles in a Role field: route, role and number per role; a last incomplete
/// group counts too.
int RoleFieldCount(const std::string& field);
/// Replaces the contact's roles by those of a Role field: route names ("VRO" as "QZ", "USPTO"
/// as "US") and role texts looked up without regard to case, -1 when none matches.
void ImportRoles(TUser& session, const TRoleDataList& roles, std::int32_t id, std::string field);

/// The dialog's handlers; one object serves every session.
class TFormImportA : public TServerForm {
public:
    TFormImportA();

    static void OnCreate(TServerUser& session);
    static void OnShow(TServerUser& session);
    static void OnDestroy(TServerUser& session);
    static void BeginEdit(TServerUser& session);
    static void EndEdit(TServerUser& session);
    /// The OK button and the continuation of every pass.
    static void OkClick(TServerUser& session);
    static void DuplicateAnswer(TServerUser& session);
    static void NoNameAnswer(TServerUser& session);
};

} // namespace eqir
