/*
 * Builds and drives the signatories tree of the signing dialog. InitTree resets the tree and its
 * record map, then fills it from the work folder's internal.xml (FillFromFile) or, when that file
 * is missing, from the application's Person rows (FillFromPersonTable). Each person node gets a
 * template record made by Template. On a selection change, OnChangeNode passes the selection from
 * a group to its first person, then UpdateControls and ShowPerson push the record into the dialog
 * through session outputs. Records are held in records_ keyed by node id, so nodes gain and lose
 * records only through SetRecord and FreeRecord.
 */
#include "filing/signatories/sign_tree.h"

#include "app/session/lib_consts.h"
#include "app/session/user.h"
#include "app/settings/shared_settings.h"
#include "app/settings/user_options.h"
#include "data/local_query.h"
#include "filing/package/signature_elements.h"
#include "filing/package/xml_nodes.h"
#include "foundation/xml_manager.h"
#include "multilang/language_table.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <vector>

namespace eqir {

namespace {

using namespace xml_nodes;

// Untranslated group names: AddGroup stores them as node text, and IsApplicantGroup and
// IsRepresentativeGroup match against them.
constexpr const char* ApplicantsGroup = "Applicants";
constexpr const char* RepresentativesGroup = "Representatives";

// The full query also takes PersTyp 3 rows (addresses for service) and is used for agent
// procedures; the party query takes only types 1 and 2. Both order by PersID, so the tree follows
// the row order.
constexpr const char* FullTypeSelect =
    "SELECT * FROM Person WHERE ((PersTyp = 1) OR (PersTyp = 2) OR (PersTyp = 3)) AND "
    "FormID = :FormID ORDER BY PersID ";
constexpr const char* PartySelect = "SELECT * FROM Person WHERE ((PersTyp = 1) OR (PersTyp = 2)) "
                                    "AND FormID = :FormID ORDER BY PersID ";

/// Procedures whose representatives are agents and whose addresses for service may sign.
bool IsAgentProcedure(int formKey) {
    // These form keys choose both the full person query and the "Agent" role for PersTyp 2.
    return formKey == 1901 || formKey == 1902;
}

// PersTyp 1 gives "Applicant", 2 gives "Agent" for form key 300 or an agent procedure and
// "Representative" otherwise, and any other value gives "Address for Service". The group name adds
// an "s": for example "Agents", a group created on demand because only Applicants and
// Representatives are added up front.
std::string RoleOf(int persTyp, int formKey) {
    if (persTyp == 1)
        return "Applicant";
    if (persTyp == 2)
        return formKey == 300 || IsAgentProcedure(formKey) ? "Agent" : "Representative";
    return "Address for Service";
}

// Legal persons show the Name alone. Natural persons show Name, Title and First name: Name
// "Silva", title "Dr.", first "Ana" gives "Silva, Dr. Ana", or "Silva Dr. Ana" for a Portuguese
// form.
std::string DisplayName(TLocalQuery& row, bool legal, bool portuguese) {
    const std::string name = row.FieldByName("Name").AsString();
    if (legal)
        return name;
    return name + (portuguese ? " " : ", ") + row.FieldByName("NamTitle").AsString() + " " +
           row.FieldByName("NamFirst").AsString();
}

} // namespace

bool IsApplicantGroup(const std::string& name) {
    return SameText(name, "Requerentes") || SameText(name, ApplicantsGroup);
}

bool IsRepresentativeGroup(const std::string& name) {
    return SameText(name, "Procuradores") || SameText(name, RepresentativesGroup);
}

// Needs at least two characters, so "<>" counts. This holds both for the merged "<outros>" entry
// and for the localized "<other>" caption the tree shows.
bool IsOthersName(const std::string& name) {
    return name.size() >= 2 && name.front() == '<' && name.back() == '>';
}

// The cast requires a TUser session. Without options, InternalFile stays empty.
TSignTree::TSignTree(TServerUser& session, std::string controlName)
    : Te3_TreeViewServer(session, std::move(controlName)), user_(static_cast<TUser&>(session)) {
    if (user_.Options)
        InternalFile = IncludeTrailingPathDelimiter(user_.Options->WorkFolder) + "internal.xml";
}

TSignPerson* TSignTree::Record(const Te3_TreeNodeServer& node) const {
    auto it = records_.find(node.Id);
    return it == records_.end() ? nullptr : it->second.get();
}

// Replaces and destroys any previous record of the node. The returned reference is owned by the
// map and is valid until the record is replaced or freed, or the map is cleared.
TSignPerson& TSignTree::SetRecord(const Te3_TreeNodeServer& node,
                                  std::unique_ptr<TSignPerson> person) {
    auto& slot = records_[node.Id];
    slot = std::move(person);
    return *slot;
}

void TSignTree::FreeRecord(const Te3_TreeNodeServer& node) {
    records_.erase(node.Id);
}

// Climbs until the parent has no parent of its own, so a signature node gives its grandparent, a
// person its parent and a group itself; the root, which has no parent, gives null.
Te3_TreeNodeServer* TSignTree::GroupOf(Te3_TreeNodeServer* node) {
    if (!node || !node->Parent)
        return nullptr;
    while (node->Parent && node->Parent->Parent)
        node = node->Parent;
    return node;
}

// An unknown type gives an empty name, and the caption then ends in "()".
std::string TSignTree::SignTypeName(int signType) {
    switch (signType) {
    case SignSmartCard:
        return user_.DictionaryWord("LibSign.SignType.Name.1", "Smart Card");
    case SignTypedText:
        return user_.DictionaryWord("LibSign.SignType.Name.2", "Alphabetical");
    case SignFacsimile:
        return user_.DictionaryWord("LibSign.SignType.Name.3", "Facsimile");
    case SignSoftCertificate:
        return user_.DictionaryWord("LibSign.SignType.Name.4", "Soft Certificate");
    default:
        return {};
    }
}

// A typed signature "/J. Smith/" with a blank name gives "/J. Smith/ (Alphabetical)".
std::string TSignTree::SignatoryCaption(const TSignPerson& person) {
    const std::string signer = Trim(person.Name).empty() ? person.Signature : person.Name;
    return signer + " (" + SignTypeName(person.SignType) + ")";
}

Te3_TreeNodeServer& TSignTree::AddSignatureNode(Te3_TreeNodeServer& person,
                                                std::unique_ptr<TSignPerson> signature) {
    const std::string caption = SignatoryCaption(*signature);
    Te3_TreeNodeServer* node = person.AddChild(caption, SignatureImage);
    SetRecord(*node, std::move(signature));
    return *node;
}

// ForCompany follows whether a company is given, and the sign type is the user's option, or smart
// card without options. The signature "//" counts as no text for HasSignatureText, so a typed
// signature must still be entered.
std::unique_ptr<TSignPerson> TSignTree::Template(const std::string& appName,
                                                 const std::string& company, bool legal) {
    auto person = std::make_unique<TSignPerson>();
    person->AppName = appName;
    person->Company = company;
    person->Legal = legal;
    person->ForCompany = !company.empty();
    person->SignType = user_.Options ? user_.Options->SmartAlphaFax : SignSmartCard;
    person->Signature = EmptyTypedSignature;
    return person;
}

// Dictionary keys 1 to 4 and 6 to 9 are read; number 5 is not used.
void TSignTree::LoadCaptions() {
    auto word = [this](int n, const char* english) {
        return user_.DictionaryWord("LibSign.lblAppName.Caption." + IntToStr(n), english);
    };
    Captions.Representative = word(1, "Representative");
    Captions.Applicant = word(2, "Applicant");
    Captions.Association = word(3, "Association");
    Captions.Employee = word(4, "Employee");
    Captions.RepresentativeName = word(6, "Representative Name:");
    Captions.ApplicantName = word(7, "Applicant Name:");
    Captions.AssociationName = word(8, "Association:");
    Captions.EmployeeName = word(9, "Employee Name:");
}

// The tree is read-only on the client and cannot be collapsed; all editing goes through the
// dialog's other controls.
void TSignTree::SendTreeLayout() {
    SendCommand("._BoldRoots", "2");
    SendCommand("._ShowImages", "<|>3");
    SendCommand("._ImageHeight", "12");
    SendCommand("._ImageWidth", "12");
    SendCommand("._CanCollapse", "0");
    user_.AddOutput(ControlName + ".HideSelection", Variant(false));
    user_.AddOutput(ControlName + ".ReadOnly", Variant(true));
}

// Captions are loaded before filling because ShowPerson uses them. Clear and records_.clear run
// together so no record outlives its node id.
void TSignTree::InitTree() {
    Busy = false;
    LoadCaptions();
    Clear();
    records_.clear();
    SendTreeLayout();
    if (FileExists(InternalFile))
        FillFromFile();
    else
        FillFromPersonTable();
    FullExpand();
    if (GetCount() > 0 && GetItem(0)->GetCount() > 0)
        GetItem(0)->GetItem(0)->Select();
}

// A file without a signatories section leaves the tree empty. The others caption comes from the
// session constants, or from the dictionary when those are missing or empty, and is wrapped in
// angle brackets so IsOthersName still holds for the node text.
void TSignTree::FillFromFile() {
    TXMLManager xml(InternalFile);
    xmlNode* root = xml.Document ? xmlDocGetRootElement(xml.Document) : nullptr;
    xmlNode* section = FirstChild(root, "signatories");
    const std::string others = "<" +
                               (user_.Constants && !user_.Constants->OtherText.empty()
                                    ? user_.Constants->OtherText
                                    : user_.DictionaryWord("LibConst.Const.28", "other")) +
                               ">";
    // Groups without any person element are skipped and get no node.
    for (xmlNode* group = section ? section->children : nullptr; group; group = group->next) {
        if (!Named(group, "group") || !FirstChild(group, "person"))
            continue;
        Te3_TreeNodeServer* groupNode =
            AddChild(user_.TranslateText(Attribute(group, "name"), EnglishId, user_.Language));
        // The entry for signers not listed is its group's last child.
        std::vector<xmlNode*> persons, othersEntries;
        for (xmlNode* person = group->children; person; person = person->next)
            if (Named(person, "person"))
                (IsOthersName(Attribute(person, "name")) ? othersEntries : persons)
                    .push_back(person);
        // Others entries go to the end of the group in their file order, after the listed persons.
        persons.insert(persons.end(), othersEntries.begin(), othersEntries.end());
        for (xmlNode* person : persons) {
            const std::string name = Attribute(person, "name");
            // An others node gets the localized caption instead of the file's name, and saving
            // writes that caption back as the person name.
            Te3_TreeNodeServer* personNode =
                groupNode->AddChild(IsOthersName(name) ? others : name);
            SetRecord(*personNode, Template(personNode->Text, Attribute(person, "employee_name"),
                                            Attribute(person, "legal") == "1"));
            // Signatory elements without a name element are skipped.
            for (xmlNode* s = person->children; s; s = s->next) {
                if (!Named(s, "signatory") || !FirstChild(s, "name"))
                    continue;
                // Card signatures are made again at every signing: they are not kept.
                if (Trim(xml_nodes::Text(FirstChild(s, "type"))) == "0")
                    continue;
                auto record = std::make_unique<TSignPerson>();
                ReadInternalSignatory(s, *record);
                // SignatureKind is derived from the sign type after the element has been read.
                record->SignatureKind = SignatureKindOf(record->SignType);
                AddSignatureNode(*personNode, std::move(record));
            }
        }
    }
}

// The node is returned so the caller can add persons under it right away.
Te3_TreeNodeServer& TSignTree::AddGroup(const std::string& name, const std::string& caption) {
    Te3_TreeNodeServer* node = AddChild(caption);
    // The client shows the caption; the file and the rules use the untranslated name.
    node->Text = name;
    return *node;
}

void TSignTree::FillFromPersonTable() {
    // Without a database the tree gets no groups at all.
    if (!user_.Database)
        return;
    const TExecMainState& state = user_.ExecState;
    const int formKey = state.FormKey;
    const bool portuguese = SameText(state.FormLanguage, "pt");
    auto groupCaption = [&](const std::string& name) {
        const std::string translated = user_.TranslateText(name, EnglishId, user_.Language);
        // Only for form 301 in English does the representatives caption become "Agents / "
        // followed by the translated name.
        if (formKey == 301 && name == RepresentativesGroup && user_.Language == EnglishId)
            return user_.DictionaryWord("LibSign.Agents", "Agents") + " / " + translated;
        return translated;
    };
    AddGroup(ApplicantsGroup, groupCaption(ApplicantsGroup));
    AddGroup(RepresentativesGroup, groupCaption(RepresentativesGroup));

    auto q = user_.Database->NewQuery();
    q->SetSQL(IsAgentProcedure(formKey) ? FullTypeSelect : PartySelect);
    q->ParamByName("FormID").SetAsInteger(state.FormID);
    q->Open();
    for (; !q->Eof(); q->Next()) {
        const int persTyp = q->FieldByName("PersTyp").AsInteger();
        // Address-for-service rows are kept only when StateInc, trimmed and compared without case,
        // is "Other".
        if (persTyp == 3 && !SameText(Trim(q->FieldByName("StateInc").AsString()), "Other"))
            continue;
        const int nameType = q->FieldByName("NamTyp").AsInteger();
        // Only one procedure marks legal persons with 1; all others with 0.
        const bool legal = state.FormAppl == 17 ? nameType == 1 : nameType == 0;
        const std::string role = RoleOf(persTyp, formKey);
        const std::string groupName = role + "s";
        // FindChild finds the group by its untranslated name, because AddGroup stores that name as
        // the node text.
        Te3_TreeNodeServer* group = FindChild(groupName);
        if (!group)
            group = &AddGroup(groupName, groupCaption(groupName));
        const std::string display = DisplayName(*q, legal, portuguese);
        Te3_TreeNodeServer* personNode = group->AddChild(display);
        auto record = Template(display, "", legal);
        record->ForCompany = false;
        // Stores the person type as 0, 1 or 2.
        record->CapacityKind = static_cast<std::uint8_t>(persTyp - 1);
        record->NameType = nameType;
        record->Role = role;
        SetRecord(*personNode, std::move(record));
    }
}

// The base handler runs first so that Selected reflects the new choice.
void TSignTree::OnChangeNode() {
    Te3_TreeViewServer::OnChangeNode();
    Te3_TreeNodeServer* node = Selected;
    // A group with persons hands the selection to its first person and returns before any control
    // is updated.
    if (node && node->GetLevel() == 0 && node->GetCount() > 0) {
        node->GetItem(0)->Select();
        return;
    }
    UpdateControls();
    // Groups without persons and a missing selection only update the controls; a missing node is
    // logged at level 3 with the requested ID.
    if (!node || node->GetLevel() < 1) {
        if (!node)
            user_.Log(3, "Signatories tree: no node " + user_.GetInputStr("ID"), "");
        return;
    }
    TSignPerson* record = Record(*node);
    // A node without a record gets a fresh template that inherits only the parent record's Legal
    // flag.
    if (!record) {
        const TSignPerson* parent = node->Parent ? Record(*node->Parent) : nullptr;
        record = &SetRecord(*node, Template(node->Text, "", parent && parent->Legal));
        record->ForCompany = false;
    }
    ShowPerson(*record, *node);
    user_.AddOutput("Client._Callback", Variant("FMFrmSignApp_edtSignName_OnChange"));
}

// Levels are -1 for no selection, 0 for a group, 1 for a person and 2 for a signature. Signature
// nodes are display-only, so the sign-type buttons and inputs are disabled for them.
void TSignTree::UpdateControls() {
    const int level = Selected ? Selected->GetLevel() : -1;
    const bool signature = level == 2;
    user_.AddOutput("pnlCenter.Visible", Variant(level >= 1));
    user_.AddOutput("spbSign.Caption",
                    Variant(user_.DictionaryWord("LibSign.spbSign.Caption.1", "Sign")));
    const TUserOptions* options = user_.Options.get();
    const bool demo = IsDemoDatabasePath(user_.DatabasePath());
    // Each sign type is enabled by its demo or production flag, chosen by the database path;
    // without options every type is disabled.
    auto allowed = [&](bool demoFlag, bool prodFlag) {
        return !signature && options && (demo ? demoFlag : prodFlag);
    };
    user_.AddOutput("rbnSmart.Enabled",
                    Variant(allowed(options && options->DemoSmart, options && options->ProdSmart)));
    user_.AddOutput("rbnAlpha.Enabled",
                    Variant(allowed(options && options->DemoAlpha, options && options->ProdAlpha)));
    user_.AddOutput("rbnFax.Enabled",
                    Variant(allowed(options && options->DemoFax, options && options->ProdFax)));
    user_.AddOutput("rbnSoft.Enabled",
                    Variant(allowed(options && options->DemoSoft, options && options->ProdSoft)));
    for (const char* control :
         {"spbSignFile", "edtSignPin", "edtSignName", "edtSignature", "edtSignPlace"})
        user_.AddOutput(std::string(control) + ".Enabled", Variant(!signature));
    // Both fields start disabled here and are re-enabled by ShowPerson for person nodes.
    user_.AddOutput("edtAppName.Enabled", Variant(false));
    user_.AddOutput("edtCompany.Enabled", Variant(false));
}

void TSignTree::ShowPerson(TSignPerson& person, Te3_TreeNodeServer& node) {
    const bool others = IsOthersName(node.Text);
    user_.AddOutput("edtAppName.Text", Variant(IsOthersName(person.AppName) ? "" : person.AppName));
    user_.AddOutput("edtCompany.Text", Variant(person.Company));
    user_.AddOutput("cbxCompany.Checked", Variant(person.ForCompany));
    // Changes the stored record itself: outside a demo database a soft-certificate type becomes
    // smart card.
    if (person.SignType == SignSoftCertificate && !IsDemoDatabasePath(user_.DatabasePath()))
        person.SignType = SignSmartCard;
    static constexpr const char* Buttons[] = {"rbnSmart", "rbnAlpha", "rbnFax", "rbnSoft"};
    // Types outside 0 to 3 check no button.
    if (person.SignType >= 0 && person.SignType < 4)
        user_.AddOutput(std::string(Buttons[person.SignType]) + ".Checked", Variant(true));
    // The PIN stays on the server: the field is always sent empty.
    user_.AddOutput("edtSignPin.Text", Variant(std::string()));
    user_.AddOutput("edtSignName.Text", Variant(person.Name));
    user_.AddOutput("edtSignature.Text", Variant(person.Signature));
    user_.AddOutput("edtSignPlace.Text", Variant(person.Place));
    user_.AddOutput("lblSignNote1.Caption", Variant(person.Name));
    // Typed signatures hide the name field.
    const bool notTyped = person.SignType != SignTypedText;
    user_.AddOutput("lblSignName.Visible", Variant(notTyped));
    user_.AddOutput("edtSignName.Visible", Variant(notTyped));
    const bool isPerson = node.GetLevel() == 1;
    const bool legal = person.Legal;
    // The applicant name is editable only on an others person; the company is editable and visible
    // for others or legal persons.
    user_.AddOutput("edtAppName.Enabled", Variant(isPerson && others));
    user_.AddOutput("edtCompany.Enabled", Variant(isPerson && (others || legal)));
    user_.AddOutput("lblCompany.Visible", Variant(others || legal));
    user_.AddOutput("edtCompany.Visible", Variant(others || legal));

    // Chooses the role and labels: a legal person in the representatives group gets "Association"
    // with the labels "Association:" and "Representative Name:". An others entry there gets
    // "Representative" with the same labels, and any person outside that group keeps the applicant
    // captions.
    Te3_TreeNodeServer* group = GroupOf(&node);
    const bool representatives = group && IsRepresentativeGroup(group->Text);
    std::string role = Captions.Applicant;
    std::string appNameLabel = Captions.ApplicantName;
    std::string companyLabel = Captions.EmployeeName;
    if (representatives && others) {
        role = Captions.Representative;
        appNameLabel = Captions.AssociationName;
        companyLabel = Captions.RepresentativeName;
    } else if (representatives && legal) {
        role = Captions.Association;
        appNameLabel = Captions.AssociationName;
        companyLabel = Captions.RepresentativeName;
    } else if (representatives) {
        role = Captions.Representative;
        appNameLabel = Captions.RepresentativeName;
    }
    user_.AddOutput("lblAppName.Caption", Variant(appNameLabel));
    user_.AddOutput("lblCompany.Caption", Variant(companyLabel));
    // Outside German the role is lowercased, for example "Sign for applicant Silva:".
    if (user_.Language != LanguageIdByCode("de"))
        role = LowerCase(role);
    // Others entries have no applicant name, so they use the shorter one-argument text.
    const std::string center =
        others ? FormatDictionaryText(
                     user_.DictionaryWord("LibSign.lblCenter1.Caption.3", "Sign as/for %s:"),
                     {Variant(role)})
               : FormatDictionaryText(
                     user_.DictionaryWord("LibSign.lblCenter1.Caption.4", "Sign for %s %s:"),
                     {Variant(role), Variant(person.AppName)});
    user_.AddOutput("lblCenter1.Caption", Variant(center));
    ShowSignFile(person.File);
}

// The client is shown only the base name of the display name, or of the full name when the display
// name is empty.
void TSignTree::ShowSignFile(const std::string& fullName, const std::string& displayName) {
    user_.AddOutput("lblSignFull.Caption", Variant(fullName));
    if (!fullName.empty()) {
        const std::string shown = displayName.empty() ? fullName : displayName;
        user_.AddOutput("lblSignFile.Caption", Variant(ClientExtractFileName(shown)));
        user_.AddOutput("spbSignFile.Caption",
                        Variant(user_.DictionaryWord("LibSign.spbSignFile.Caption.2", "Remove")));
    } else {
        user_.AddOutput(
            "lblSignFile.Caption",
            Variant(user_.DictionaryWord("LibSign.lblSignFile.Caption", "No file selected")));
        user_.AddOutput(
            "spbSignFile.Caption",
            Variant(user_.DictionaryWord("LibSign.spbSignFile.Caption.1", "Choose File...")));
    }
}

} // namespace eqir
