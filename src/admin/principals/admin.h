#pragma once
/// The administration session of one user: the edit transaction in which every change of the
/// administration window is made, on a connection of its own, the lock that lets only one
/// administration at a time change data, and the lists and trees of the window's frames.

#include "app/services/session_services.h"

#include <cstdint>
#include <memory>
#include <string>

namespace eqir {

class TBaseUserDataList;
class TDGDataListServer;
class TLocalDataSet;
class TLocalQuery;
class TSummaryDataList;
class TUser;
class Te3_TreeViewServer;

/// Texts of the administration, translated into the session's language when it is made.
struct TAdminTexts {
    std::string Caption;
    std::string LoginNotNull;
    std::string GroupNameNotNull;
    std::string ProfileNameNotNull;
    std::string LoginNotUnique;
    std::string GroupNameNotUnique;
    std::string ProfileNameNotUnique;
    std::string SummaryUsers;
    std::string SummaryPrivileges;
    std::string SummaryNoPrivileges;
};

/// The texts above in the session's language.
TAdminTexts TranslateAdminTexts(TUser& session);

/// What the add-members dialog offers and what it chose. The candidates are read on the
/// session's own connection: rows committed by others, not this administration's edits.
class TFormAddObjectDialogParams {
public:
    /// 0 persons to add to a group, 1 groups a person joins, 2 groups to add to a group.
    enum : std::uint8_t { ModePersons = 0, ModeGroupsOfPerson = 1, ModeGroupsOfGroup = 2 };

    /// The kind of row a mode offers: persons for mode 0, groups for modes 1 and 2, 0 else.
    static std::int32_t KindOf(std::uint8_t mode);

    explicit TFormAddObjectDialogParams(TUser& session);
    ~TFormAddObjectDialogParams();

    void SetMode(std::uint8_t mode);
    void SetExcludedUid(std::int32_t uid);
    /// Reopens the candidates: enabled rows of the mode's kind but `ExcludedUid`, by name.
    void Requery();
    /// The rows the dialog offers (open after `Requery`).
    TLocalQuery& Candidates() { return *candidates_; }

    TUser& Session;
    std::uint8_t Mode = ModePersons;
    std::int32_t ExcludedUid = 0;
    std::string ObjectName;
    /// The chosen uids as a comma list; empty when the dialog was cancelled.
    std::string Result;

private:
    std::unique_ptr<TLocalQuery> candidates_;
};

/// The administration of one session (at most one editable in the whole installation).
class TAdmin final : public IAdmin {
    // First, so that the connection outlives the lists whose queries run on it.
    TUser& session_;
    std::unique_ptr<TLocalDataSet> database_;

public:
    /// Opens the administration's own connection to the session's database; raises when it
    /// cannot connect.
    explicit TAdmin(TUser& session);
    /// Rolls back what the window did not commit, drops the holder note and disconnects.
    ~TAdmin() override;
    TAdmin(const TAdmin&) = delete;
    TAdmin& operator=(const TAdmin&) = delete;

    /// Opens the window "FormAdmin" modally; its end runs `replyEvent`.
    void ShowAdministration(const std::string& replyEvent) override;
    /// Frees the frames, the lists and trees and the window on the client.
    void CloseAdministration() override;

    /// Starts the edit transaction and takes the lock row, or falls into read-only mode with
    /// a warning naming the holder. Nothing while the edit transaction is active.
    void StartTransactionAndLock();
    /// Posts the lists' pending edits and commits; a refused post or a failed commit ends the
    /// event with the transaction open.
    void SaveAll();
    /// Cancels the lists' pending edits and rolls back.
    void RevertAll();
    /// Asks every frame to reload.
    void ReloadAllFrames();
    void LocateAll();
    bool HasChanges() const;
    void EnableSaveRevert(bool flag);
    void RollbackIfActive();
    /// Called by every list after a change.
    void UpdateListStatus(TBaseUserDataList& list);
    /// The window closed: commits the edit transaction; a failed commit is rolled back and
    /// raised.
    void FinishTransaction();

    TUser& Session() { return session_; }
    /// The administration's own connection: its edit transaction holds every change.
    TLocalDataSet& Database() { return *database_; }

    TAdminTexts Texts;
    /// The membership lists (their links are written at once, without an edit of their own).
    std::unique_ptr<TDGDataListServer> GroupsForUser;
    std::unique_ptr<TDGDataListServer> UsersForGroup;
    std::unique_ptr<Te3_TreeViewServer> FolderAccessTree;
    std::unique_ptr<Te3_TreeViewServer> RightsTree;
    std::unique_ptr<TBaseUserDataList> Users;
    std::unique_ptr<TBaseUserDataList> Groups;
    std::unique_ptr<TBaseUserDataList> Mapping;
    std::unique_ptr<TBaseUserDataList> Profiles;
    std::unique_ptr<TBaseUserDataList> FolderGroups;
    std::unique_ptr<TFormAddObjectDialogParams> DialogParams;
    std::unique_ptr<TSummaryDataList> UserSummary;
    std::unique_ptr<TSummaryDataList> GroupSummary;
    std::unique_ptr<TSummaryDataList> MappingSummary;
    std::unique_ptr<Te3_TreeViewServer> FolderSummaryTree;
    /// Frame on show: 0 Users, 1 Groups, 2 Profiles, 3 Mapping, 4 Folders.
    std::uint8_t CurrentFrame = 0;
    bool ReadOnly = false;
    bool SkipNextNavigation = false;
    bool CloseConfirmed = false;
    /// This session showed the window and it is not closed: the frames' events may run.
    bool WindowShown = false;
    /// The add-members dialog is open: its close may set `DialogParams->Result`.
    bool DialogOpen = false;

private:
    void EnsureLockRow();
    void WriteHolderNote();
    void DropHolderNote();
    void ShowReadOnly();
    void ReleaseLists();

    bool closed_ = false;
};

/// Makes the administration of a session; the session must be the file manager's.
class TAdministrationService final : public IAdministration {
public:
    std::unique_ptr<IAdmin> CreateAdmin(TServerUser& session) override;
};

} // namespace eqir
