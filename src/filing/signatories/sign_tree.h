#pragma once
/// The signing dialogs' tree of who signs an application: groups at the top (applicants,
/// representatives), the application's persons below them and the signatures given for a
/// person below those. Each person and signature node has its record; the dialog's controls
/// show the selected node's record.

#include "filing/package/sign_person.h"
#include "server/grid/tree_view_server.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace eqir {

class TUser;

/// The tree control of the application signing dialog.
inline constexpr const char* SignTreeControl = "FMFrmSignApp.trvSign";
/// The image of a signature node.
inline constexpr const char* SignatureImage = "Checkmark";
/// The typed signature of a person's template record.
inline constexpr const char* EmptyTypedSignature = "//";

/// True for "Requerentes" and "Applicants" in any case: the file and the tree in English use
/// the untranslated name, older files the Portuguese one.
bool IsApplicantGroup(const std::string& name);
/// True for "Procuradores" and "Representatives" in any case.
bool IsRepresentativeGroup(const std::string& name);
/// True for a person name in angle brackets: the entry for a signer not listed.
bool IsOthersName(const std::string& name);

/// The signatories tree of a session (made by the signing dialogs for `SignTreeControl`, which
/// binds its events and fills it, or without a control name, which does neither). The session
/// must be a file-manager session.
class TSignTree : public Te3_TreeViewServer {
public:
    TSignTree(TServerUser& session, std::string controlName);

    /// Fills the tree from "internal.xml" of the work folder or, without that file, from the
    /// application's Person rows, then selects the first person.
    void InitTree() override;
    /// Selects the node of INPUT "ID" (a group with persons passes the selection on to its
    /// first person) and shows its record in the dialog.
    void OnChangeNode() override;
    /// Enables the dialog's controls for the selected node.
    void UpdateControls();
    /// Writes the record into the dialog's controls; the PIN is never sent back.
    void ShowPerson(TSignPerson& person, Te3_TreeNodeServer& node);
    /// Shows the chosen file: the full name, and the bare display name (the full name's when
    /// empty) with the "Remove" button; an empty full name shows that no file is chosen.
    void ShowSignFile(const std::string& fullName, const std::string& displayName = {});

    /// The node's record; null for a group or a node without one.
    TSignPerson* Record(const Te3_TreeNodeServer& node) const;
    /// Gives the node a record (replacing one it had).
    TSignPerson& SetRecord(const Te3_TreeNodeServer& node, std::unique_ptr<TSignPerson> person);
    /// Drops the node's record.
    void FreeRecord(const Te3_TreeNodeServer& node);
    /// Adds a signature node with its caption under the person.
    Te3_TreeNodeServer& AddSignatureNode(Te3_TreeNodeServer& person,
                                         std::unique_ptr<TSignPerson> signature);
    /// The caption of a signature node: the signer's name (the signature text when the name is
    /// blank) and the sign type's name in brackets.
    std::string SignatoryCaption(const TSignPerson& person);
    /// "Smart Card", "Alphabetical", "Facsimile", "Soft Certificate" in the session's language.
    std::string SignTypeName(int signType);
    /// The top-level group above the node (the node itself for a group); null for the root.
    static Te3_TreeNodeServer* GroupOf(Te3_TreeNodeServer* node);

    TUser& Session() const { return user_; }

    /// Captions read when the tree is filled (dictionary "LibSign.lblAppName.Caption.N").
    struct TCaptions {
        std::string Representative, Applicant, Association, Employee;
        std::string RepresentativeName, ApplicantName, AssociationName, EmployeeName;
    };
    TCaptions Captions;
    /// Set while the dialog waits for a certificate signature; the dialog is disabled.
    bool Busy = false;
    /// Set by every added or removed signature; saving clears it.
    bool Modified = false;
    /// "internal.xml" in the session's work folder.
    std::string InternalFile;

private:
    void LoadCaptions();
    void SendTreeLayout();
    void FillFromFile();
    void FillFromPersonTable();
    Te3_TreeNodeServer& AddGroup(const std::string& name, const std::string& caption);
    std::unique_ptr<TSignPerson> Template(const std::string& appName, const std::string& company,
                                          bool legal);

    TUser& user_;
    /// Records by node id; a node's id is unique while it lives.
    std::map<std::int32_t, std::unique_ptr<TSignPerson>> records_;
};

} // namespace eqir
