#pragma once
/// The folder trees of a session: the folders a user may see, the template folders of the
/// pickers, and the editable tree of the main window, which writes folder rows and tells the
/// other sessions of each change (event code FolderTreeChangeCode).

#include "app/session/lib_consts.h"
#include "server/grid/tree_view_server.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

class TLocalDataSet;
class TUser;

/// System folders: rows of EUsers with fixed ids, never loaded as user folders.
inline constexpr std::int32_t TemplatesFolderId = 50000;
inline constexpr std::int32_t TrashFolderId = 50001;
inline constexpr std::int32_t AllApplicationsFolderId = 50002;
inline constexpr std::int32_t DefaultFolderId = 50003;
inline constexpr std::int32_t FormsFolderId = 50004;
inline constexpr std::int32_t FirstSystemFolderId = 50000;
inline constexpr std::int32_t LastSystemFolderId = 50010;
/// Every seed row of the user table (logins, privileges, groups, profiles, system folders)
/// has an id below this; the generator of new rows starts here.
inline constexpr std::int32_t FirstGeneratedUserId = 60001;
/// The UPerm object kind of a folder's owner.
inline constexpr std::int32_t FolderOwnerObject = 209;
/// The administrators' group, which new top-level folders are linked to.
inline constexpr std::int32_t AdministratorsGroupId = 30000;
/// The built-in administrator, who sees every folder.
inline constexpr std::int32_t AdministratorUserId = 10001;

/// Whether user `uid` may see folder `folderId`: everyone may while the folder manager is off,
/// the administrator always; others see the folders they own and those linked to their groups
/// or the groups above them. Raises on database errors.
bool FolderVisibleTo(TLocalDataSet& db, std::int32_t uid, std::int32_t folderId);
/// The right to rename folders.
inline constexpr std::int32_t RenameFolderRight = 20112;
/// Broadcast code of a folder change.
inline constexpr std::int32_t FolderTreeChangeCode = 34;
/// The client tree's limit on a folder name, in characters; the server holds to it too.
inline constexpr std::size_t MaxFolderNameLength = 64;
/// Ids in one "IN (...)" list; Firebird refuses lists past 1500.
inline constexpr std::size_t MaxIdsPerStatement = 500;

/// True for an id that a new folder may not take: every seed row's id and below.
bool IsReservedFolderId(std::int32_t id);
/// True for the root (0 and below) and the system folders: never renamed or deleted.
bool IsSystemFolderId(std::int32_t id);

/// The file grid's part in a folder change. The owner of the session's grid sets
/// TUser::FileGrid while the grid lives.
class IFolderGrid {
public:
    virtual ~IFolderGrid() = default;
    /// TemplateMode := templateMode; in template mode the grid's view letter becomes "T".
    virtual void SetTemplateMode(bool templateMode) = 0;
};

/// One folder change as the broadcast carries it: "sender||action||id[||name[||image||new id]]".
struct TFolderChange {
    std::string Sender;
    std::string Action;
    std::int32_t NodeId = -1;
    std::string Name;
    std::string Image;
    std::int32_t NewId = -1;
};

/// The broadcast text of a change: "add" carries name, image and new id, "edit" and "none" the
/// name, "del" nothing more.
std::string FolderChangeText(const TFolderChange& change);
/// Reads a broadcast text by position: the first three fields from the front, for "add" the
/// image and the new id from the back, and the name is everything between, so a name holding
/// "||" arrives whole. An id that is no number reads -1.
TFolderChange ParseFolderChange(const std::string& text);

/// The folders one user may see, as a remote tree of the session.
class TDBFolderTree : public Te3_TreeViewServer {
public:
    /// The session must be a TUser; use Te3_TreeViewServer::Create to make and fill the tree.
    TDBFolderTree(TServerUser& user, std::string controlName);

    /// The default folder, then the user folders the user may see, then SortFolders. A
    /// database error leaves the folders out (logged).
    void InitTree() override;
    /// True when the node or one of its ancestors has the id; false for no node.
    static bool IsInFolder(const Te3_TreeNodeServer* node, std::int32_t folderId);
    /// Tells the client the order of the top-level nodes (-1 standing for the user folders).
    void SortFolders();

    /// The tree shows the default folder.
    bool AddDefaultFolder = true;
    /// The tree shows folders whose parent is the root.
    bool KeepTopLevel = true;

protected:
    TUser& Session() { return *session_; }
    /// Whether InitTree's condition lets the user see that folder row (false on an error).
    bool MayShowFolder(std::int32_t folderId);
    /// "Templates" for a folder at or below the Templates folder, else "Folder".
    static const char* ImageFor(const Te3_TreeNodeServer* parent);

private:
    TUser* session_;
    TLibConsts captions_;
};

/// The template folders only: Templates and the folders below it.
class TTemplFolderTree : public TDBFolderTree {
public:
    using TDBFolderTree::TDBFolderTree;
    void InitTree() override;
};

/// The main window's folder tree "trvFolders": selection, new folders, rename, delete.
class TDBEditFolderTree : public TDBFolderTree {
public:
    using TDBFolderTree::TDBFolderTree;

    /// Called with the session after every change of the selected node.
    std::function<void(TUser&)> OnFolderChange;
    /// True while the user edits a node's text.
    bool Editing = false;

    /// Selects the node of INPUT "ID"; an id that names no folder node of this tree changes
    /// nothing. Then the grid's mode, the status views, the read-only state and the caption.
    void OnChangeNode() override;
    void OnCancelEdit() override;
    /// Renames the node of INPUT "ID" to INPUT "Text" when the name is free and the write
    /// succeeds; otherwise the client gets the old text back and a message.
    void OnEditedNode() override;
    void OnEditingNode() override;
    void OnEnter() override;
    /// The system folders, then the base tree.
    void InitTree() override;
    /// Fills the tree again.
    void Reload();

    /// A folder below the selected node (asChild) or beside it, named "New Folder", "New
    /// Folder 2", ... and broadcast; nothing without a selected node.
    void NewFolder(bool asChild);
    /// Starts in-place editing of the selected node.
    void StartRename();
    /// Deletes the selected folder and its descendant folder rows with their access rows in
    /// one transaction, refusing system folders and a folder that holds forms in itself or
    /// below. True when deleted; the caller broadcasts "del".
    bool DeleteFolder();
    /// Whether the selected folder or any folder below it (in the database, whoever may see
    /// it) holds forms. False without a selected folder.
    bool HasFormsBelow();

    /// Writes a folder row with its owner and group links; the new id, or -1 (a database error
    /// shows the "Database error" box, nothing is left written).
    std::int32_t CreateFolder(std::int32_t parentId, const std::string& name);
    /// Stores the name; false on a database error (rolled back, its text in LastError).
    bool RenameFolder(std::int32_t folderId, const std::string& name);
    /// Names of the parent's child folders, each followed by CR LF, in name order; the
    /// except node (when given) is left out.
    std::string ListChildFolderNames(std::int32_t parentId,
                                     const Te3_TreeNodeServer* exceptNode = nullptr);
    /// False without a node or parent, for a name that is not valid, or when a sibling folder
    /// has the collapsed name (compared without regard to case).
    bool CheckFolderName(const Te3_TreeNodeServer* node, const std::string& name);
    /// Not blank, and at most MaxFolderNameLength characters.
    static bool IsValidFolderName(const std::string& name);

    /// Sends the change to every session (code FolderTreeChangeCode) as this session.
    void Broadcast(TFolderChange change);
    /// Applies a change another session broadcast (see UpdateFolderTree); a new folder that
    /// this user may not see is left out.
    void ApplyChange(const TFolderChange& change);

    /// The text of the last database error.
    std::string LastError;

private:
    /// The node-change steps for a node of this tree.
    void ChangeToNode(Te3_TreeNodeServer* node);
    void ShowDatabaseError(const std::string& message);
    /// The id and every descendant folder id in the database, whoever may see them.
    std::vector<std::int32_t> FolderAndDescendants(std::int32_t folderId);
    std::int64_t CountForms(const std::vector<std::int32_t>& folderIds);
};

/// The receiving side of a folder broadcast: nothing without the session's folder tree, for
/// the session's own broadcast, or when the node id names no node of its tree; else "del",
/// "none", "edit", "add" as said, and any other action reloads the tree.
void UpdateFolderTree(TUser& session, const std::string& text);

} // namespace eqir
