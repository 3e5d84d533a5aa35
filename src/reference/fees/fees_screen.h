#pragma once
/// The fees screen "FMFrmFees": fee sheets grouped by kind, their lines with amounts edited in
/// place under the fee lock, all changes of one opening in one transaction.

#include "server/session/server_form.h"

#include <cstdint>

namespace eqir {

class TServerUser;
class TQZFeeFormList;

/// The privilege to change fees.
inline constexpr std::int32_t FeeEditRight = 20133;

class TFormFees : public TServerForm {
public:
    TFormFees();

    static void OnCreate(TServerUser& session);
    static void OnDestroy(TServerUser& session);
    static void OnShow(TServerUser& session);
    static void OnCloseQuery(TServerUser& session);
    static void OnCloseAnswer(TServerUser& session);
    static void NewClick(TServerUser& session);
    static void DeleteClick(TServerUser& session);
    static void DeleteAnswer(TServerUser& session);
    static void SaveAll(TServerUser& session);
    static void RevertAll(TServerUser& session);
    static void RowChosen(TServerUser& session);
    static void MouseDown(TServerUser& session);
    static void CurrencyOrDateChanged(TServerUser& session);
    static void LineClick(TServerUser& session);
    static void RevertChanges(TServerUser& session);
    static void BeginEdit(TServerUser& session);
    static void EndEdit(TServerUser& session);
    static void CloseClick(TServerUser& session);
    static void ToolbarClick(TServerUser& session);
    static void StatusClick(TServerUser& session);
    static void HelpClick(TServerUser& session);
    static void AboutClick(TServerUser& session);

    /// Takes the fee lock in the screen's transaction; the lines are editable with the lock
    /// and the privilege.
    static void LockAndCheck(TQZFeeFormList& list);
    static void UpdateButtons(TQZFeeFormList& list, std::int32_t row);
    /// Writes and commits; false (transaction open, lines marked, error box shown) when the
    /// lines could not be written or the commit failed.
    static bool CommitAll(TQZFeeFormList& list);
    static void RollbackAll(TQZFeeFormList& list);
};

/// The session's fee-sheet list while the fees screen is open; null otherwise.
TQZFeeFormList* FeeListOf(TServerUser& session);

} // namespace eqir
