#pragma once
/// Restores applications from a "Form.ezf" row stream in three phases paced by the client's
/// progress dialog: a check of each application against the database (asking what to do with
/// one that exists), the insert of the chosen applications under new keys, and the insert of
/// their stored files ("Directory" and "FAT" blocks). Everything is written in one transaction
/// of the restore's own, committed only when every phase succeeded.

#include "data/field_stream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

class TFullQuery;
class TLocalDataSet;
class TServerUser;
class TUser;
class TValueReader;

/// The dialog's maximum: the table phase ends here, and every failure jumps here.
inline constexpr std::int32_t RestoreProgressMax = 73;
/// The file the main window uploads for a restore, in the session's package folder.
inline constexpr const char* RestoreFileName = "restore.ezf";
/// The privilege a restore needs: it brings applications into the database as an import does.
inline constexpr std::int32_t RestoreRight = 20122;

/// Decisions on one application row.
enum TRestoreDecision : std::int32_t {
    DecisionNotSelected = -2,
    DecisionNew = -1,
    DecisionSkip = 0,
    DecisionSkipAll = 1,
    DecisionAdd = 2,
    DecisionAddAll = 3,
    DecisionCancel = 4,
};

class TExImportForm {
public:
    explicit TExImportForm(TUser& session);
    /// Rolls back a transaction it still holds (a session that ends mid-run).
    virtual ~TExImportForm();
    TExImportForm(const TExImportForm&) = delete;
    TExImportForm& operator=(const TExImportForm&) = delete;

    /// Opens "restore.ezf" of the session's package folder, reads its header and starts the
    /// progress dialog with the check phase; without RestoreRight only the no-rights box.
    void Start();

    void ImportStep();
    void CheckNextApplication();
    void ApplyDecision();
    void BeginRestore();
    void RestoreNextApplication();
    void RestoreNextTable();
    void RestoreTableBlock();
    void FinishRestore();
    void CloseRestore();

    // Event handlers the export screen registers.
    static void OnImportStep(TServerUser& session);
    static void OnDuplicateAnswer(TServerUser& session);
    static void OnRenamed(TServerUser& session);
    static void OnRestoreStep(TServerUser& session);
    static void OnTableStep(TServerUser& session);
    static void OnFinish(TServerUser& session);

    bool Ok = true;
    std::int32_t Index = 0;
    std::int32_t RowCount = 0;
    std::int32_t Decision = DecisionNew;
    TUser& Session;
    std::unique_ptr<TFullQuery> Query;
    std::vector<std::string> FieldNames;
    std::vector<std::string> ReplacedForms;
    std::vector<std::string> ChosenFormIds;
    std::vector<std::int32_t> NewFormIds;
    TTypeTranspher Value;
    bool Running = false;
    bool SkipAll = false;
    bool AddAll = false;
    bool Cancelled = false;
    std::string FormId, RefNo, FormTyp, FormAppl, AppStatus;
    bool Waiting = false;
    /// Old FormID and the new reference.
    std::vector<std::pair<std::string, std::string>> Renames;
    /// The owner of every restored application; empty keeps each dumped owner (a marker no
    /// user id can be mistaken for).
    std::optional<std::int32_t> UIDOverride;
    /// FormIDs to restore; absent means all.
    const std::vector<std::string>* Selection = nullptr;
    /// Whether the restore started the transaction it works in.
    bool OwnTransaction = false;

private:
    TLocalDataSet& Db();
    void Fail();
    void OpenStream();
    void ReadHeader();
    void CloseStream();
    bool IsChosen(const std::string& formId, std::size_t& position) const;
    std::int32_t OwnerFor(const std::optional<std::int32_t>& dumped);
    std::int32_t FolderFor(const std::optional<std::int32_t>& dumped);

    std::string mapped_;
    void* map_ = nullptr;
    std::size_t mapSize_ = 0;
    std::unique_ptr<TValueReader> reader_;
};

/// The restore engine of the session's export screen; null when the screen is not open.
TExImportForm* RestoreOf(TServerUser& session);

} // namespace eqir
