/*
 * Turns the dialog's input into signature records and saves the tree. AddSignatory copies the
 * target person's record, overlays the control values (ReadPersonFromControls), checks them by
 * sign type (ValidateSignatory) and adds a signature node. RemoveSelectedSignatory removes only
 * signature nodes, and both functions set Modified. SaveSignatories acts only when Modified is
 * set: it fills each record's capacity, rewrites every signatories section of internal.xml from
 * the tree, stores the file with the application and then passes the file name to the hand-over
 * callback. SetSigningBusy disables the dialog while a certificate signature is pending.
 */
#include "filing/signatories/signatory_edit.h"

#include "app/session/user.h"
#include "filing/package/store_package_file.h"
#include "filing/package/xml_nodes.h"
#include "filing/signatories/internal_signatories.h"
#include "filing/signatories/sign_tree.h"
#include "foundation/xml_manager.h"
#include "multilang/language_table.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <exception>
#include <vector>

namespace eqir {

namespace {

using namespace xml_nodes;

void Warn(TUser& user, const std::string& key, const std::string& text) {
    user.ShowMessage(key, "Warning", 3, "", "&OK", "0", text);
}

/// A typed signature is "/" + the signer's text + "/"; slashes and blanks alone are none.
bool IsTypedSignature(const std::string& signature) {
    // "/J. Smith/" is a signature; "//" and "/ /" are not.
    if (signature.size() < 2 || signature.front() != '/' || signature.back() != '/')
        return false;
    return HasSignatureText(signature.substr(1, signature.size() - 2));
}

// Searches every element at any depth, including inside sections already found; the caller checks
// the root itself.
void CollectSections(xmlNode* node, std::vector<xmlNode*>& found) {
    for (xmlNode* child = node ? node->children : nullptr; child; child = child->next) {
        if (Named(child, "signatories"))
            found.push_back(child);
        if (child->type == XML_ELEMENT_NODE)
            CollectSections(child, found);
    }
}

void RemoveChildren(xmlNode* node) {
    // Each child is unlinked before it is freed, so the loop always reads the next remaining
    // child.
    while (xmlNode* child = node->children) {
        xmlUnlinkNode(child);
        xmlFreeNode(child);
    }
}

// Every group and person is written even when it has no signatures, so the structure survives a
// later reload. Only child nodes that have a record become signatory elements.
void WriteTree(TSignTree& tree, xmlNode* section) {
    for (int g = 0; g < tree.GetCount(); ++g) {
        Te3_TreeNodeServer* groupNode = tree.GetItem(g);
        xmlNode* group = xmlNewChild(section, nullptr, X("group"), nullptr);
        xmlSetProp(group, X("name"), X(groupNode->Text.c_str()));
        for (int p = 0; p < groupNode->GetCount(); ++p) {
            Te3_TreeNodeServer* personNode = groupNode->GetItem(p);
            const TSignPerson* record = tree.Record(*personNode);
            xmlNode* person = xmlNewChild(group, nullptr, X("person"), nullptr);
            xmlSetProp(person, X("name"), X(personNode->Text.c_str()));
            if (record)
                xmlSetProp(person, X("employee_name"), X(record->Company.c_str()));
            if (record && record->Legal)
                xmlSetProp(person, X("legal"), X("1"));
            for (int s = 0; s < personNode->GetCount(); ++s)
                if (const TSignPerson* signature = tree.Record(*personNode->GetItem(s)))
                    WriteInternalSignatory(person, *signature);
        }
    }
}

/// Writes the tree into every signatories section of the file (a new document when the file
/// cannot be read; a section added when it has none, so no signature is dropped).
void WriteSignatoriesToInternal(TSignTree& tree) {
    TXMLManager xml(tree.InternalFile);
    // An unreadable or empty file is replaced by a new "internal" document with one empty section.
    if (!xml.Document || !xmlDocGetRootElement(xml.Document)) {
        xml.Document = xml.NewDocument("internal");
        xmlNewChild(xmlDocGetRootElement(xml.Document), nullptr, X("signatories"), nullptr);
    }
    xmlNode* root = xmlDocGetRootElement(xml.Document);
    std::vector<xmlNode*> sections;
    if (Named(root, "signatories"))
        sections.push_back(root);
    CollectSections(root, sections);
    if (sections.empty())
        sections.push_back(xmlNewChild(root, nullptr, X("signatories"), nullptr));
    for (xmlNode* section : sections) {
        RemoveChildren(section);
        WriteTree(tree, section);
    }
    xml.SaveToFile(tree.InternalFile);
}

// Opens a transaction only when none is running and commits or rolls back only that one; a
// caller's transaction is left to the caller. On an exception the function rolls back its own
// transaction and rethrows, so SaveSignatories logs the failure.
bool StoreWithApplication(TUser& user, const std::string& file, std::int32_t formID) {
    if (!user.Database)
        return false;
    TLocalDataSet& db = *user.Database;
    const bool own = !db.InTransaction();
    if (own)
        db.StartTransaction();
    try {
        const bool stored = StorePackageFile(db, file, formID, SignatoriesFileKind);
        if (own)
            stored ? db.CommitOrRaise() : db.Rollback();
        return stored;
    } catch (const std::exception&) {
        if (own && db.InTransaction())
            db.Rollback();
        throw;
    }
}

/// The session's language switched for a scope.
class TLanguageScope {
public:
    // The saved language is restored in the destructor, also when an exception leaves the scope.
    TLanguageScope(TServerUser& user, std::uint8_t language) : user_(user), saved_(user.Language) {
        user_.SetLanguage(language);
    }
    ~TLanguageScope() { user_.SetLanguage(saved_); }
    TLanguageScope(const TLanguageScope&) = delete;
    TLanguageScope& operator=(const TLanguageScope&) = delete;

private:
    TServerUser& user_;
    std::uint8_t saved_;
};

} // namespace

// Any character other than '/' whose byte is above a blank counts as text. The unsigned comparison
// makes bytes of 128 and above count as well.
bool HasSignatureText(const std::string& text) {
    for (char c : text)
        if (c != '/' && static_cast<unsigned char>(c) > ' ')
            return true;
    return false;
}

void ReadPersonFromControls(TSignTree& tree, TSignPerson& person, Te3_TreeNodeServer& node) {
    TUser& user = tree.Session();
    person.AppName = user.GetInputStr("edtAppName.Text");
    person.Company = user.GetInputStr("edtCompany.Text");
    person.ForCompany = user.GetInputBool("cbxCompany.Checked");
    static constexpr const char* Buttons[] = {"rbnSmart", "rbnAlpha", "rbnFax", "rbnSoft"};
    // The last checked button wins; with none checked, the type copied from the base record stays.
    for (int type = 0; type < 4; ++type)
        if (user.GetInputBool(std::string(Buttons[type]) + ".Checked"))
            person.SignType = type;
    person.SignatureKind = SignatureKindOf(person.SignType);
    person.Pin = user.GetInputStr("edtSignPin.Text");
    person.Name = user.GetInputStr("edtSignName.Text");
    person.Signature = user.GetInputStr("edtSignature.Text");
    person.Place = user.GetInputStr("edtSignPlace.Text");
    // The label holds the server copy's name; the client sends it back, so only its base name.
    person.File = Trim(user.GetInputStr("lblSignFull.Caption")).empty()
                      ? std::string()
                      : SafeFileComponent(user.GetInputStr("lblSignFile.Caption"));
    // For an others entry the legal flag follows whether a company name was typed.
    if (IsOthersName(node.Text))
        person.Legal = !person.Company.empty();
}

// A soft certificate needs a file and then shares the card path. That path fails silently on a
// nonzero PIN result; on success it takes the certificate's subject and issuer as name and
// signature, sets Operation to 2 and sends a close click.
bool ValidateSignatory(TSignTree& tree, TSignPerson& person) {
    TUser& user = tree.Session();
    TExecMainState& state = user.ExecState;
    const bool withFile = !Trim(person.File).empty();
    switch (person.SignType) {
    case SignSoftCertificate:
        if (!withFile) {
            Warn(user, "LibSign.ShowMessage.3",
                 "Certificate file not chosen - please choose file.");
            return false;
        }
        [[fallthrough]];
    case SignSmartCard:
        if (state.PinResult != 0)
            return false;
        person.Name = LegacyToUtf8(state.CertificateSubject);
        person.Signature = LegacyToUtf8(state.CertificateIssuer);
        state.Operation = 2;
        user.AddOutput("spbClose._Click", Variant(std::string()));
        return true;
    case SignTypedText:
        if (IsTypedSignature(person.Signature))
            return true;
        // Wrapping slashes around slashes alone would never give a signature.
        if (HasSignatureText(Trim(person.Signature)))
            user.AddOutput("edtSignature.Text", Variant("/" + person.Signature + "/"));
        Warn(user, "LibSign.ShowMessage.1",
             "Signature text missing - please type your signature in (e.g. /J. Smith/).");
        user.AddOutput("edtSignature._SetFocus", Variant(std::string()));
        return false;
    case SignFacsimile:
        if (withFile)
            return true;
        Warn(user, "LibSign.ShowMessage.2",
             "Signature image file not attached - please attach file.");
        return false;
    default:
        return false;
    }
}

// Modified is set before validation, so a rejected attempt still marks the tree changed. The
// target is the selected node when it has a parent, otherwise the first group; a group then passes
// to its first person.
void AddSignatory(TSignTree& tree) {
    tree.Modified = true;
    Te3_TreeNodeServer* target = tree.Selected && tree.Selected->Parent ? tree.Selected : nullptr;
    if (!target && tree.GetCount() > 0)
        target = tree.GetItem(0);
    if (!target)
        return;
    if (target->GetLevel() == 0 && target->GetCount() > 0)
        target = target->GetItem(0);
    auto record = std::make_unique<TSignPerson>();
    if (const TSignPerson* base = tree.Record(*target))
        record->Assign(*base);
    ReadPersonFromControls(tree, *record, *target);
    if (!ValidateSignatory(tree, *record))
        return;
    tree.AddSignatureNode(*target, std::move(record)).Select();
}

void RemoveSelectedSignatory(TSignTree& tree) {
    Te3_TreeNodeServer* node = tree.Selected;
    // Persons and groups come from the application: only a signature given here goes.
    if (!node || node->GetLevel() != 2)
        return;
    // The record is freed before the node is deleted so that no id is left in the map.
    tree.FreeRecord(*node);
    node->Delete();
    tree.Modified = true;
}

// The capacity word is taken in the form's language, with one leading underscore removed. When
// more than one person of the group has signatures, the person's position is added, counting
// non-signing persons: the second of two signing applicants gives "(Applicant 2)".
std::string CapacityText(TSignTree& tree, Te3_TreeNodeServer& person) {
    TUser& user = tree.Session();
    Te3_TreeNodeServer* group = TSignTree::GroupOf(&person);
    const std::string groupName = group ? group->Text : std::string();
    std::string text;
    {
        const std::string& code = user.ExecState.FormLanguage;
        TLanguageScope filing(user, code.empty() ? user.Language : LanguageIdByCode(code));
        if (IsApplicantGroup(groupName))
            text = user.DictionaryWord("LibSign.Capacity.Name.1", "Applicant");
        else if (IsRepresentativeGroup(groupName))
            text = user.DictionaryWord("LibSign.Capacity.Name.2", "Representative");
        else
            text = user.DictionaryWord("LibSign.Capacity.Name.9", "Unknown");
    }
    if (!text.empty() && text.front() == '_')
        text.erase(0, 1);
    if (group && person.GetLevel() == 1 && !IsOthersName(person.Text)) {
        int signing = 0;
        for (int i = 0; i < group->GetCount(); ++i)
            if (group->GetItem(i)->GetCount() > 0)
                ++signing;
        if (signing > 1)
            text += " " + IntToStr(person.GetIndex() + 1);
    }
    return "(" + text + ")";
}

// Walks from the root: a signature takes its capacity from its person, and a person's record takes
// it from its group, where no number is added.
void FillCapacities(TSignTree& tree, Te3_TreeNodeServer& node) {
    if (node.Parent)
        if (TSignPerson* record = tree.Record(node))
            record->Capacity = CapacityText(tree, *node.Parent);
    for (int i = 0; i < node.GetCount(); ++i)
        FillCapacities(tree, *node.GetItem(i));
}

// Unchanged trees report success without writing. Any failure is logged at level 1 and leaves
// Modified set, so a later save tries again. The hand-over runs only after the file has been
// stored.
bool SaveSignatories(TSignTree& tree, const TSignatoriesHandOver& handOver) {
    if (!tree.Modified)
        return true;
    TUser& user = tree.Session();
    const TExecMainState& state = user.ExecState;
    try {
        FillCapacities(tree, tree);
        WriteSignatoriesToInternal(tree);
        WriteXmlTagText(tree.InternalFile, "localize", IntToStr(state.FormAppl));
        if (!StoreWithApplication(user, tree.InternalFile, state.FormID)) {
            user.Log(1, "Signatories not stored with form " + IntToStr(state.FormID), "");
            return false;
        }
    } catch (const std::exception& e) {
        user.Log(1, "Signatories not saved: " + std::string(e.what()), "");
        return false;
    }
    tree.Modified = false;
    if (handOver)
        handOver(tree.InternalFile);
    return true;
}

void SetSigningBusy(TSignTree& tree, bool busy) {
    tree.Busy = busy;
    tree.Session().AddOutput("FMFrmSignApp.Enabled", Variant(!busy));
}

} // namespace eqir
