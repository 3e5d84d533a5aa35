/*
 * Keeps a session's folder tree in step with the EUsers rows of type 6, and with the changes other
 * sessions make to them. InitTree fills the tree: subclasses first add their fixed nodes, then the
 * base method hangs each database row under a parent node that already exists. Renaming, creating
 * and deleting a folder each run in one Edit transaction through InTransaction, and LastError
 * holds the failure text. A change that succeeds is sent to the other sessions as a "||"-separated
 * text. UpdateFolderTree parses that text and hands it to ApplyChange, which skips the sending
 * session's own changes.
 */
#include "app/grid/folder_tree.h"

#include "app/session/user.h"
#include "data/local_query.h"
#include "foundation/logger.h"
#include "foundation/memory_text_stream.h"
#include "foundation/string_utils.h"
#include "platform/encoding.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace eqir {

namespace {

// Separates the fields of a folder-change text. The name field may itself contain it, because
// ParseFolderChange keeps as the name all the text after the node id, apart from the trailing
// image and id fields of an "add".
constexpr std::string_view Sep = "||";
constexpr const char* FolderImage = "Folder";
constexpr const char* TemplatesImage = "Templates";

/// The folders a user may see while the folder manager is on: those he owns and those linked
/// to one of his groups or their parent groups (":OWNER" and ":MEMBER" are his id).
constexpr const char* VisibleFolderCondition =
    " AND (UID IN (SELECT UID FROM UPerm WHERE UID_OBJ = 209 AND UID_OWNER = :OWNER) OR UID IN "
    "(SELECT DISTINCT ui.UID FROM uinherit ui JOIN u_p_groups_parent(:MEMBER) folders ON "
    "folders.id_parent = ui.uidp))";

// Builds the text that is logged at level 1 by each catch block in this file.
std::string ErrorText(std::string_view where, std::string_view message) {
    return "An error occured in " + std::string(where) + ". Message: " + std::string(message);
}

// Trims the text, then parses it; text that is not an integer gives -1. For example, " 42 " gives
// 42 and "abc" gives -1.
std::int32_t IdOrMinusOne(std::string_view text) {
    return TryStrToInt(Trim(text)).value_or(-1);
}

/// Lower case for ASCII and the Latin letters of U+00C0..U+017F, so that accented names
/// that differ only in case count as equal.
std::u16string FoldCase(std::string_view text) {
    // Works on UTF-16 units so that each letter in these ranges is one unit. ASCII capitals and
    // U+00C0..U+00DE, leaving out U+00D7, move up by 32. In the Latin Extended-A ranges a capital
    // is followed by its small letter, so U+0100 becomes U+0101; between U+0139 and U+0148 the
    // capitals sit on odd code points. Every other unit is kept as it is.
    std::u16string wide = Utf8ToUtf16(text);
    for (char16_t& c : wide) {
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
        else if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
            c = static_cast<char16_t>(c + 32);
        else if (c >= 0x100 && c <= 0x137 && c % 2 == 0)
            c = static_cast<char16_t>(c + 1);
        else if (c >= 0x139 && c <= 0x148 && c % 2 == 1)
            c = static_cast<char16_t>(c + 1);
        else if (c >= 0x14A && c <= 0x177 && c % 2 == 0)
            c = static_cast<char16_t>(c + 1);
    }
    return wide;
}

// Equal when the folded texts match. "Über" and "über" are the same name, but "Über" and "Uber"
// are not, because accents are kept.
bool SameFolderName(std::string_view a, std::string_view b) {
    return FoldCase(a) == FoldCase(b);
}

// Counts UTF-8 code points by skipping continuation bytes of the form 10xxxxxx. For example, "É"
// is two bytes but counts as 1.
std::size_t CharacterCount(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Keeps only the pieces that end in "\r\n", so any text after the last one is dropped.
// "a\r\nb\r\n" gives {"a", "b"}, and empty input gives no lines. ListChildFolderNames ends every
// name with "\r\n", so none of its names are lost.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

/// Runs `work` in the Edit transaction, started here unless one is open; a transaction it
/// started it also ends. False on error, with the message in `error`.
template <class Work>
bool InTransaction(TLocalDataSet* db, const char* where, std::string& error, Work work) {
    // Cleared first, so a message left over from an earlier failure is not read after a success.
    error.clear();
    if (!db) {
        error = "The database is not open.";
        return false;
    }
    // A nested call leaves commit and rollback to the code that opened the transaction.
    const bool started = !db->InTransaction();
    try {
        if (started)
            db->StartTransaction();
        // Work aborts by throwing. Any std::exception becomes a false return, and its text goes to
        // `error`.
        work(*db);
        if (started)
            db->Commit();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        DefaultLogger().Log(1, ErrorText(where, error));
        if (started)
            db->Rollback();
        return false;
    }
}

// Binds each named parameter, then runs a statement that returns no rows.
void TreeExec(TLocalDataSet& db, std::string_view sql, const TSQLParams& params) {
    auto q = db.NewQuery();
    q->SetSQL(sql);
    for (const auto& [name, value] : params)
        q->ParamByName(name).Value = value;
    q->ExecSQL();
}

// Only a row of type 6 counts, so the id of another kind of EUsers row gives false.
bool FolderExists(TLocalDataSet& db, std::int32_t id) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT UID FROM EUsers WHERE UID = :UID AND UType = 6");
    q->ParamByName("UID").SetAsInteger(id);
    q->Open();
    return !q->Eof();
}

/// "(:P0, :P1, ...)" for `count` ids and the parameters binding them.
std::string IdList(const std::vector<std::int32_t>& ids, std::size_t from, std::size_t count,
                   TSQLParams& params) {
    // Parameter names start again at P0 for each slice. For example, ids {7, 8, 9} with from 1 and
    // count 2 give "(:P0, :P1)" with P0 = 8 and P1 = 9.
    std::string list = "(";
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "P" + std::to_string(i);
        list += (i ? ", :" : ":") + name;
        params.emplace_back(name, Variant(ids[from + i]));
    }
    return list + ")";
}

/// Runs `statement` (which ends in "IN ") once per slice of the ids.
template <class Each>
void ForSlices(const std::vector<std::int32_t>& ids, const std::string& statement, Each each) {
    // With a limit of L and 2L + 1 ids, three statements run, with L, L and 1 ids. An empty list
    // runs no statement, so CountForms then gives 0.
    for (std::size_t from = 0; from < ids.size(); from += MaxIdsPerStatement) {
        TSQLParams params;
        const std::size_t count = std::min(MaxIdsPerStatement, ids.size() - from);
        each(statement + IdList(ids, from, count, params), params);
    }
}

} // namespace

// CreateFolder refuses a generated id in this range and does not write the folder.
bool IsReservedFolderId(std::int32_t id) {
    return id < FirstGeneratedUserId;
}

// Zero, negative ids and the fixed system range cannot be renamed or deleted here. An "add" change
// whose new id is in this set is ignored.
bool IsSystemFolderId(std::int32_t id) {
    return id <= 0 || (id >= FirstSystemFolderId && id <= LastSystemFolderId);
}

// Gives Sender||Action||NodeId; every action except "del" adds ||Name, and "add" also adds
// ||Image||NewId. For example, "s||add||5||A||Folder||77".
std::string FolderChangeText(const TFolderChange& c) {
    std::string text =
        c.Sender + std::string(Sep) + c.Action + std::string(Sep) + IntToStr(c.NodeId);
    if (c.Action == "del")
        return text;
    text += std::string(Sep) + c.Name;
    if (c.Action == "add")
        text += std::string(Sep) + c.Image + std::string(Sep) + IntToStr(c.NewId);
    return text;
}

// Reads the fields in order and returns as soon as one is missing, so the fields after it keep
// their defaults.
TFolderChange ParseFolderChange(const std::string& text) {
    TFolderChange change;
    std::size_t first = text.find(Sep);
    change.Sender = text.substr(0, first);
    if (first == std::string::npos)
        return change;
    const std::size_t actionStart = first + Sep.size();
    const std::size_t second = text.find(Sep, actionStart);
    change.Action = text.substr(actionStart, second - actionStart);
    if (second == std::string::npos)
        return change;
    const std::size_t idStart = second + Sep.size();
    const std::size_t third = text.find(Sep, idStart);
    change.NodeId = IdOrMinusOne(std::string_view(text).substr(idStart, third - idStart));
    if (third == std::string::npos)
        return change;
    std::string rest = text.substr(third + Sep.size());
    // For example, rest "My||Box||Folder||77" gives the name "My||Box", the image "Folder" and the
    // new id 77. If there are fewer than two separators, all of rest is the name.
    if (change.Action == "add") {
        // Image and new id are the last two fields; the name keeps whatever lies before.
        const std::size_t lastSep = rest.rfind(Sep);
        // The test lastSep > 0 keeps lastSep - 1 from wrapping around when rest starts with the
        // separator.
        if (lastSep != std::string::npos && lastSep > 0) {
            const std::size_t imageSep = rest.rfind(Sep, lastSep - 1);
            if (imageSep != std::string::npos) {
                change.NewId = IdOrMinusOne(std::string_view(rest).substr(lastSep + Sep.size()));
                change.Image = rest.substr(imageSep + Sep.size(), lastSep - imageSep - Sep.size());
                rest.resize(imageSep);
            }
        }
    }
    change.Name = std::move(rest);
    return change;
}

// ---- TDBFolderTree ----

TDBFolderTree::TDBFolderTree(TServerUser& user, std::string controlName)
    : Te3_TreeViewServer(user, std::move(controlName)), session_(&dynamic_cast<TUser&>(user)) {}

// The administrator, and any user while the folder manager is off, sees every folder. Otherwise a
// single query applies the visibility condition, with OWNER and MEMBER both bound to the user id.
bool FolderVisibleTo(TLocalDataSet& db, std::int32_t uid, std::int32_t folderId) {
    if (uid == AdministratorUserId || !db.IsFolderManagerEnabled())
        return true;
    auto q = db.NewQuery();
    q->SetSQL(std::string("SELECT UID FROM EUsers WHERE UType = 6 AND UID = :UID") +
              VisibleFolderCondition);
    q->ParamByName("UID").SetAsInteger(folderId);
    q->ParamByName("OWNER").SetAsInteger(uid);
    q->ParamByName("MEMBER").SetAsInteger(uid);
    q->Open();
    return !q->Eof();
}

// A missing database or any exception gives false. ApplyChange relies on this to reject new
// folders that it cannot check.
bool TDBFolderTree::MayShowFolder(std::int32_t folderId) {
    TUser& session = Session();
    const std::int32_t uid = session.TVROUser::UserID;
    try {
        if (!session.Database)
            return false;
        return FolderVisibleTo(*session.Database, uid, folderId);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ErrorText("TDBFolderTree.MayShowFolder", e.what()));
        return false;
    }
}

// Walks up from the node itself through its parents, so a folder counts as being in itself. A null
// node gives false.
bool TDBFolderTree::IsInFolder(const Te3_TreeNodeServer* node, std::int32_t folderId) {
    for (; node; node = node->Parent)
        if (node->Id == folderId)
            return true;
    return false;
}

// Templates itself and every folder below it give their children the Templates image; all other
// parents give the plain folder image.
const char* TDBFolderTree::ImageFor(const Te3_TreeNodeServer* parent) {
    return IsInFolder(parent, TemplatesFolderId) ? TemplatesImage : FolderImage;
}

void TDBFolderTree::SortFolders() {
    SendCommand("._SortFolders", "50002||50003||-1||50004||50000||50001");
}

// Subclasses add their fixed nodes before calling this. The node map below is seeded from the
// nodes that already exist, so rows whose parent is a fixed node find it.
void TDBFolderTree::InitTree() {
    FillLibConsts(captions_, *User);
    User->AddOutput(ControlName + ".RowSelect", Variant(true));
    if (AddDefaultFolder)
        AddChild(captions_.DefaultFolderName, FolderImage, DefaultFolderId);

    TUser& session = Session();
    const std::int32_t uid = session.TVROUser::UserID;
    try {
        if (!session.Database)
            throw Exception("The database is not open.");
        TLocalDataSet& db = *session.Database;
        std::string sql = "SELECT UID, UIDParent, UName FROM EUsers WHERE (UType = 6) AND "
                          "(UID>50010 OR UID<50000)";
        const bool filtered = uid != AdministratorUserId && db.IsFolderManagerEnabled();
        if (filtered)
            sql += VisibleFolderCondition;
        // A row is placed only if its parent node is already in the map. That parent is the root
        // (parent 0 or NULL), a node that existed before, or a row that came earlier in this
        // order.
        sql += " ORDER BY UIDPARENT, UName";
        auto q = db.NewQuery();
        q->SetSQL(sql);
        if (filtered) {
            q->ParamByName("OWNER").SetAsInteger(uid);
            q->ParamByName("MEMBER").SetAsInteger(uid);
        }
        q->Open();

        // Nodes by id: a walk of the tree per row would make large trees slow.
        std::unordered_map<std::int32_t, Te3_TreeNodeServer*> nodes{{0, this}};
        for (int i = 0; i < GetCount(); ++i)
            nodes.emplace(GetItem(i)->Id, GetItem(i));
        for (; !q->Eof(); q->Next()) {
            const std::int32_t id = q->Fields(0).AsInteger();
            const std::int32_t parentId = q->Fields(1).IsNull() ? 0 : q->Fields(1).AsInteger();
            auto parent = nodes.find(parentId);
            // Skipped rows are those with an unknown parent, top-level rows when KeepTopLevel is
            // off, and ids already in the tree, such as duplicates or fixed nodes.
            if (parent == nodes.end() || (!KeepTopLevel && parent->second == this) ||
                nodes.count(id))
                continue;
            nodes.emplace(id, parent->second->AddChild(q->Fields(2).AsString(),
                                                       ImageFor(parent->second), id));
        }
    } catch (const std::exception& e) {
        // The nodes added before the error stay in the tree, and the sort is still sent.
        DefaultLogger().Log(1, ErrorText("TDBFolderTree.InitTree", e.what()));
    }
    SortFolders();
}

// Both flags are set before the base InitTree reads them. Without database top-level rows, the
// tree shows Templates and the folders that chain up to it.
void TTemplFolderTree::InitTree() {
    AddDefaultFolder = false;
    KeepTopLevel = false;
    TLibConsts captions;
    FillLibConsts(captions, *User);
    AddChild(captions.TemplatesName, TemplatesImage, TemplatesFolderId);
    TDBFolderTree::InitTree();
}

// ---- TDBEditFolderTree ----

void TDBEditFolderTree::InitTree() {
    SendCommand("._PreventEmpty", "1");
    SendCommand("._MaxTextLen", std::to_string(MaxFolderNameLength));
    User->AddOutput(ControlName + ".HideSelection", Variant(false));
    // Reload calls this method, so the tree is cleared to rebuild it rather than add the fixed
    // nodes a second time.
    Clear();
    TLibConsts captions;
    FillLibConsts(captions, *User);
    AddChild(captions.AllApplicationsName, "AllApplications", AllApplicationsFolderId);
    AddChild(captions.FormsName, "Forms", FormsFolderId);
    AddChild(captions.TemplatesName, TemplatesImage, TemplatesFolderId);
    AddChild(captions.TrashName, "Trash", TrashFolderId);
    TDBFolderTree::InitTree();
}

void TDBEditFolderTree::Reload() {
    InitTree();
}

void TDBEditFolderTree::OnChangeNode() {
    // Only a folder of this tree: the grid lists the selected folder's forms, so an id from
    // outside the tree would pass the folder-manager filter.
    const auto id = TryStrToInt(Trim(User->GetInputStr("ID")));
    // A missing or non-numeric id is ignored, and so is 0, the root.
    Te3_TreeNodeServer* node = id && *id != 0 ? FindNode(*id) : nullptr;
    if (!node)
        return;
    ChangeToNode(node);
}

void TDBEditFolderTree::ChangeToNode(Te3_TreeNodeServer* node) {
    Selected = node;
    TUser& session = Session();
    const std::int32_t id = node->Id;
    // Template mode covers the Forms folder and the whole Templates subtree; trash is locked as
    // well, without template mode.
    const bool templateMode = id == FormsFolderId || IsInFolder(node, TemplatesFolderId);
    if (session.FileGrid)
        session.FileGrid->SetTemplateMode(templateMode);
    const bool locked = templateMode || id == TrashFolderId;
    session.AddOutput("nvbMain.Enabled", Variant(!locked));
    session.AddOutput("mniStatus.Enabled", Variant(!locked));
    if (locked && session.StatusView != 0)
        session.AddOutput("nvbMain._ClickLookBar", Variant::Array({Variant(0), Variant(0)}));
    bool readOnly = true;
    // Folders from FirstSystemFolderId up to FormsFolderId always stay read-only; every other
    // folder depends on the rename right.
    if (id < FirstSystemFolderId || id > FormsFolderId)
        readOnly = !session.CheckRight(RenameFolderRight, false);
    session.AddOutput(ControlName + ".ReadOnly", Variant(readOnly));
    // Set before the callback runs, so the callback sees the new caption.
    session.FolderCaption = node->Text;
    if (OnFolderChange)
        OnFolderChange(session);
}

void TDBEditFolderTree::OnEditingNode() {
    Editing = true;
}

void TDBEditFolderTree::OnEnter() {
    User->AddOutput("Client._Callback", Variant("FMFrmMain_sgdFileList_OnEnter"));
}

void TDBEditFolderTree::OnCancelEdit() {
    Editing = false;
    if (!Selected)
        return;
    SendCommand("._SelNodeText", Selected->Text);
    SortFolders();
    // The "none" change makes ApplyChange in the other sessions do nothing.
    Broadcast({{}, "none", Selected->Id, Selected->Text, {}, -1});
}

void TDBEditFolderTree::OnEditedNode() {
    // When the ID input is missing or not a number, the rename applies to Selected. The root is
    // never renamed.
    const std::string name = User->GetInputStr("Text");
    Editing = false;
    const auto id = TryStrToInt(Trim(User->GetInputStr("ID")));
    Te3_TreeNodeServer* node = id ? FindNode(*id) : Selected;
    if (!node || node == this)
        return;
    const std::string oldText = node->Text;
    TUser& session = Session();
    // The client shows system folders and folders without the rename right read-only;
    // the server holds to the same rule.
    if (IsSystemFolderId(node->Id) || !session.CheckRight(RenameFolderRight, false)) {
        User->AddOutput("Text", Variant(oldText));
        return;
    }
    if (!CheckFolderName(node, name)) {
        // Doubled so the message shows the ampersand as it was typed.
        const std::string shown = StringReplace(name, "&", "&&", true);
        const std::string format =
            IsValidFolderName(name)
                ? User->DictionaryWord("DL3Folder.Warning.2", "Folder name \"%s\" already exists.")
                : User->DictionaryWord("DL3Folder.Warning.1", "Folder name \"%s\" is not valid.");
        User->ShowMessage("DL3Folder.ShowMessage.2", "Warning", 9, "", "&OK", "0",
                          FormatDictionaryText(format, {Variant(shown)}));
        User->AddOutput("Text", Variant(oldText));
        return;
    }
    if (!RenameFolder(node->Id, name)) {
        // The row keeps the old name: so do the tree, the client and the other sessions.
        ShowDatabaseError(LastError);
        User->AddOutput("Text", Variant(oldText));
        return;
    }
    // The node's text changes only after the database update has succeeded. ChangeToNode then
    // refreshes the caption and the read-only state.
    node->Text = name;
    ChangeToNode(node);
    SortFolders();
    Broadcast({{}, "edit", node->Id, name, {}, -1});
}

void TDBEditFolderTree::NewFolder(bool asChild) {
    if (!Selected)
        return;
    // If Selected is the root, a new sibling has no parent, so nothing is created.
    Te3_TreeNodeServer* parent = asChild ? Selected : Selected->Parent;
    if (!parent)
        return;
    const std::string base = User->DictionaryWord("DL3DB.NewFolderName", "New Folder");
    // The taken names come from the database, not the tree. For example, with "New Folder" and
    // "new folder 2" taken, the match ignores case and gives "New Folder 3".
    const std::vector<std::string> taken = Lines(ListChildFolderNames(parent->Id));
    std::string name = base;
    // At most one counter per taken name: the loop ends.
    for (std::size_t counter = 2;
         std::any_of(taken.begin(), taken.end(),
                     [&](const std::string& t) { return SameFolderName(t, name); });
         ++counter)
        name = base + " " + std::to_string(counter);
    const std::int32_t id = CreateFolder(parent->Id, name);
    // CreateFolder has already shown any database error.
    if (id <= 0)
        return;
    const char* image = ImageFor(parent);
    Te3_TreeNodeServer* node = parent->AddChild(name, image, id);
    SortFolders();
    Broadcast({{}, "add", parent->Id, name, image, id});
    // Starts editing the label at once, so the new folder can be named.
    node->EditText();
}

void TDBEditFolderTree::StartRename() {
    // Focuses the tree control before the label edit starts.
    SendCommand("._SetFocus", "");
    if (Selected)
        Selected->EditText();
}

// Returns the new id, or -1. The name is checked before an id is generated, so an invalid name
// uses no id.
std::int32_t TDBEditFolderTree::CreateFolder(std::int32_t parentId, const std::string& name) {
    TUser& session = Session();
    if (!IsValidFolderName(name) || !session.Database)
        return -1;
    const std::int32_t id = session.Database->GetNextID("EUsers");
    if (id <= 0)
        return -1;
    if (IsReservedFolderId(id)) {
        LastError = "The key generator of EUsers gave the reserved id " + IntToStr(id) + ".";
        DefaultLogger().Log(1, ErrorText("TDBEditFolderTree.CreateFolder", LastError));
        ShowDatabaseError(LastError);
        return -1;
    }
    const bool written = InTransaction(
        session.Database.get(), "TDBEditFolderTree.CreateFolder", LastError,
        [&](TLocalDataSet& db) {
            // A parent of 0 means top level. A parent that does not exist throws, which rolls back
            // both inserts.
            if (parentId != 0 && !FolderExists(db, parentId))
                throw Exception("The parent folder " + IntToStr(parentId) + " does not exist.");
            TreeExec(db,
                     "INSERT INTO EUsers (UID, UIDParent, UName, UDescription, UType) "
                     "  VALUES(:UID, :UIDParent, :UName, :UDescription, :UType) ",
                     {{"UID", Variant(id)},
                      {"UIDParent", Variant(parentId)},
                      {"UName", Variant(name)},
                      {"UDescription", Variant("Folder")},
                      {"UType", Variant(6)}});
            TreeExec(db,
                     "INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) "
                     "  VALUES (:UID, :UID_OBJ, :UID_OWNER) ",
                     {{"UID", Variant(id)},
                      {"UID_OBJ", Variant(FolderOwnerObject)},
                      {"UID_OWNER", Variant(session.TVROUser::UserID)}});
            // A subfolder of an ordinary folder copies its parent's group links. A top-level
            // folder, or one directly under Templates, is linked to the administrators group. A
            // false result throws and rolls back.
            const bool linked = parentId != 0 && parentId != TemplatesFolderId
                                    ? session.CopyGroupLinks(parentId, id)
                                    : session.InsertUInherit(id, AdministratorsGroupId);
            if (!linked)
                throw Exception("The group links of folder " + IntToStr(id) +
                                " could not be written.");
        });
    if (!written) {
        ShowDatabaseError(LastError);
        return -1;
    }
    return id;
}

bool TDBEditFolderTree::RenameFolder(std::int32_t folderId, const std::string& name) {
    return InTransaction(Session().Database.get(), "TDBEditFolderTree.RenameFolder", LastError,
                         [&](TLocalDataSet& db) {
                             TreeExec(db, "UPDATE EUsers SET UName=:UName WHERE UID=:UID",
                                      {{"UName", Variant(name)}, {"UID", Variant(folderId)}});
                         });
}

// Returns each name followed by "\r\n", ordered by name. exceptNode leaves its own row out, so
// keeping a name unchanged is not a clash. After an error the text read so far is returned.
std::string TDBEditFolderTree::ListChildFolderNames(std::int32_t parentId,
                                                    const Te3_TreeNodeServer* exceptNode) {
    std::string names;
    try {
        TUser& session = Session();
        if (!session.Database)
            return names;
        std::string sql = "SELECT UID, UIDPARENT, UName FROM EUsers"
                          " WHERE UType = 6 AND UIDPARENT = :PARENT";
        if (exceptNode)
            sql += " AND UID <> :EXCEPTID";
        sql += " ORDER BY UName";
        auto q = session.Database->NewQuery();
        q->SetSQL(sql);
        q->ParamByName("PARENT").SetAsInteger(parentId);
        if (exceptNode)
            q->ParamByName("EXCEPTID").SetAsInteger(exceptNode->Id);
        for (q->Open(); !q->Eof(); q->Next())
            names += q->Fields(2).AsString() + "\r\n";
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ErrorText("TDBEditFolderTree.ListChildFolderNames", e.what()));
    }
    return names;
}

bool TDBEditFolderTree::IsValidFolderName(const std::string& name) {
    // Both bounds: the client counts characters, the "UNAME" column counts bytes.
    return !Trim(name).empty() && CharacterCount(name) <= MaxFolderNameLength &&
           name.size() <= UserNameBytes;
}

// Rejects a null node and the root. Names are compared with spaces collapsed and case folded, so
// "My  Box" clashes with a sibling called "my box".
bool TDBEditFolderTree::CheckFolderName(const Te3_TreeNodeServer* node, const std::string& name) {
    if (!node || !node->Parent || !IsValidFolderName(name))
        return false;
    const std::string collapsed = CollapseSpaces(name);
    for (const std::string& sibling : Lines(ListChildFolderNames(node->Parent->Id, node)))
        if (SameFolderName(CollapseSpaces(sibling), collapsed))
            return false;
    return true;
}

// Reads every folder's parent link once and walks them in memory. Rows with a NULL parent are
// skipped. For example, if 10 has children 11 and 12, and 11 has child 13, the result is {10, 11,
// 12, 13} or {10, 12, 11, 13}.
std::vector<std::int32_t> TDBEditFolderTree::FolderAndDescendants(std::int32_t folderId) {
    auto q = Session().Database->NewQuery();
    q->SetSQL("SELECT UID, UIDParent FROM EUsers WHERE UType = 6");
    std::unordered_multimap<std::int32_t, std::int32_t> children;
    for (q->Open(); !q->Eof(); q->Next())
        if (!q->Fields(1).IsNull())
            children.emplace(q->Fields(1).AsInteger(), q->Fields(0).AsInteger());
    std::vector<std::int32_t> ids{folderId};
    std::unordered_set<std::int32_t> seen{folderId};
    // Breadth first over the rows; a cycle in the parent column ends at a seen id.
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto [from, to] = children.equal_range(ids[i]);
        for (auto it = from; it != to; ++it)
            if (seen.insert(it->second).second)
                ids.push_back(it->second);
    }
    return ids;
}

// Adds up the counts of all the slices; an empty list gives 0.
std::int64_t TDBEditFolderTree::CountForms(const std::vector<std::int32_t>& folderIds) {
    std::int64_t count = 0;
    ForSlices(folderIds, "SELECT Count(*) FROM Forms WHERE FolderID IN ",
              [&](const std::string& sql, const TSQLParams& params) {
                  auto q = Session().Database->NewQuery();
                  q->SetSQL(sql);
                  for (const auto& [name, value] : params)
                      q->ParamByName(name).Value = value;
                  q->Open();
                  count += q->Fields(0).AsLargeInt();
              });
    return count;
}

// Nothing is selected or the root is selected: false, because there is no folder to check.
bool TDBEditFolderTree::HasFormsBelow() {
    if (!Selected || Selected == this || !Session().Database)
        return false;
    try {
        return CountForms(FolderAndDescendants(Selected->Id)) > 0;
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, ErrorText("TDBEditFolderTree.HasFormsBelow", e.what()));
        // Unknown counts as holding forms: nothing gets deleted on a guess.
        return true;
    }
}

// The forms are counted inside the same transaction that deletes. The whole subtree goes: group
// links, permission rows, then the folder rows.
bool TDBEditFolderTree::DeleteFolder() {
    Te3_TreeNodeServer* node = Selected;
    if (!node || IsSystemFolderId(node->Id))
        return false;
    bool holdsForms = false;
    const bool done = InTransaction(
        Session().Database.get(), "TDBEditFolderTree.DeleteFolder", LastError,
        [&](TLocalDataSet& db) {
            const std::vector<std::int32_t> ids = FolderAndDescendants(node->Id);
            if (CountForms(ids) > 0) {
                // Marks that the refusal is not a database fault, so no error dialog is shown.
                holdsForms = true;
                throw Exception("The folder or a folder below it holds forms.");
            }
            const auto exec = [&db](const std::string& sql, const TSQLParams& params) {
                TreeExec(db, sql, params);
            };
            ForSlices(ids, "DELETE FROM UInherit WHERE UID IN ", exec);
            ForSlices(ids, "DELETE FROM UPerm WHERE UID_OBJ = 209 AND UID IN ", exec);
            ForSlices(ids, "DELETE FROM EUsers WHERE UType = 6 AND UID IN ", exec);
        });
    if (!done) {
        if (!holdsForms)
            ShowDatabaseError(LastError);
        return false;
    }
    // The node is removed from the local tree only after the transaction has committed.
    node->Delete();
    return true;
}

void TDBEditFolderTree::ShowDatabaseError(const std::string& message) {
    User->ShowMessage("DL3Folder.ShowMessage.1", "Database error", 15, "", "&OK", "0", message);
}

// The sender is always set to this session, whatever the caller passed. UpdateFolderTree in this
// session compares it and skips the change.
void TDBEditFolderTree::Broadcast(TFolderChange change) {
    TUser& session = Session();
    change.Sender = session.TServerUser::UserID;
    session.BroadcastEvent(FolderTreeChangeCode, FolderChangeText(change));
}

// Applies another session's change. An unknown node id is ignored, even for "add", whose node is
// the parent. An "edit" of the root still sorts the tree, and any unknown action rebuilds the
// whole tree.
void TDBEditFolderTree::ApplyChange(const TFolderChange& change) {
    Te3_TreeNodeServer* node = FindNode(change.NodeId);
    if (!node)
        return;
    if (change.Action == "del") {
        node->Delete();
    } else if (change.Action == "none") {
    } else if (change.Action == "edit") {
        if (node != this)
            node->SetText(change.Name);
        SortFolders();
    } else if (change.Action == "add") {
        // A new id must be a folder id not yet in the tree, and one this user may see: the
        // tree is what the file grid lets him open.
        if (IsSystemFolderId(change.NewId) || FindNode(change.NewId) ||
            !MayShowFolder(change.NewId))
            return;
        node->AddChild(change.Name, change.Image, change.NewId);
        SortFolders();
    } else {
        Reload();
    }
}

// Sessions without a folder tree ignore the text.
void UpdateFolderTree(TUser& session, const std::string& text) {
    if (!session.FolderTree)
        return;
    // A change sent by a client program arrives through the event stream, which reads each
    // "||" as a line break: read those back as the separators they were.
    const TFolderChange change = ParseFolderChange(LineBreaksToBars(text));
    // This session has already applied its own change locally.
    if (change.Sender == session.TServerUser::UserID)
        return;
    session.FolderTree->ApplyChange(change);
}

} // namespace eqir
