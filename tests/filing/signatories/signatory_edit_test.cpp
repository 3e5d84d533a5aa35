/*
 * Tests the signing dialog's edits, then the internal-signatories functions. Most tests write
 * `TwoGroups`, build the tree, select a node, set the controls and call `AddSignatory`. They then
 * check what was sent (`TakeOutput`), the node's children and their records. Covered are:
 * validation by sign type, a certificate signature, signing with no selection, capacities,
 * removal, save and reload through `internal.xml` and the Directory table, an unreadable file and
 * the executor's busy flag. The free functions are tested on files in a temporary folder: merging
 * records into `internal.xml`, its refusals, copying signatories from a request document and
 * `IndexOfPiece`.
 */
#include "signatories_fixture.h"

#include "filing/executor/exec_main.h"
#include "filing/executor/filing_services.h"
#include "filing/package/signature_elements.h"
#include "filing/signatories/internal_signatories.h"
#include "filing/signatories/signatory_edit.h"
#include "foundation/xml_manager.h"
#include "multilang/language_table.h"
#include "support/temp_dir.h"

namespace eqir::test {
namespace {

// Three groups. The capacity test shows that Requerentes signers get "(Applicant)", Procuradores
// signers get "(Representative)" and Others signers get "(Unknown)".
const std::string TwoGroups = R"(<?xml version="1.0"?>
<internal><localize>1</localize><signatories>
 <group name="Requerentes"><person name="Maria" employee_name=""/><person name="Joao" employee_name=""/></group>
 <group name="Procuradores"><person name="Lex" employee_name=""/></group>
 <group name="Others"><person name="Zed" employee_name=""/></group>
</signatories></internal>)";

// Each case checks how many children "Maria" gains, the first message box and the
// `edtSignature.Text` value sent back to the client, if any.
TEST_F(SignatoriesTest, ValidationBySignType) {
    WriteInternal(TwoGroups);
    MakeTree();
    tree->Selected = &Node("Maria");
    struct Case {
        const char* Name;
        int SignType;
        std::string Signature, File;
        int PinResult;
        bool Added;
        std::string Box, SignatureSent;
    };
    // A box's parts are joined by "<|>": title, text, a number and the button caption.
    const std::string typedBox = "Warning<|>Signature text missing - please type your signature "
                                 "in (e.g. /J. Smith/).<|>0<|>&OK<|>";
    // The first case is refused yet sends "/J. Smith/" back: typed text without slashes is wrapped
    // for the user but not added.
    const std::vector<Case> cases = {
        {"plain text is wrapped", SignTypedText, "J. Smith", "", 0, false, typedBox, "/J. Smith/"},
        {"wrapped text passes", SignTypedText, "/J. Smith/", "", 0, true, "", "<none>"},
        {"a slash alone", SignTypedText, "/", "", 0, false, typedBox, "<none>"},
        {"the template's empty signature", SignTypedText, "//", "", 0, false, typedBox, "<none>"},
        {"blank between slashes", SignTypedText, "/ /", "", 0, false, typedBox, "<none>"},
        {"nothing typed", SignTypedText, "", "", 0, false, typedBox, "<none>"},
        {"facsimile without file", SignFacsimile, "", "", 0, false,
         "Warning<|>Signature image file not attached - please attach file.<|>0<|>&OK<|>",
         "<none>"},
        {"facsimile with file", SignFacsimile, "", "fax.tif", 0, true, "", "<none>"},
        {"card refused by its PIN check", SignSmartCard, "", "", 1001, false, "", "<none>"},
        {"soft certificate without file", SignSoftCertificate, "", "", 0, false,
         "Warning<|>Certificate file not chosen - please choose file.<|>0<|>&OK<|>", "<none>"},
    };
    // The cases share one tree and `Modified` is never reset, so after the first case the check
    // only shows it is not cleared.
    for (const Case& c : cases) {
        const int before = Node("Maria").GetCount();
        // A non-zero PIN result (1001 here) refuses the card with no message box.
        user->ExecState.PinResult = c.PinResult;
        Controls(c.SignType, "", c.Signature, c.File);
        AddSignatory(*tree);
        const auto items = TakeOutput();
        EXPECT_EQ(Node("Maria").GetCount() - before, c.Added ? 1 : 0) << c.Name;
        const auto boxes = Boxes(items);
        EXPECT_EQ(boxes.empty() ? "" : boxes.front(), c.Box) << c.Name;
        std::string sent = "<none>";
        for (const std::string& item : items)
            if (item.rfind("edtSignature.Text=", 0) == 0)
                sent = item.substr(18);
        EXPECT_EQ(sent, c.SignatureSent) << c.Name;
        EXPECT_TRUE(tree->Modified) << c.Name;
    }
    // No case closes the dialog, unlike the certificate test, which leaves `Operation` at 2.
    EXPECT_EQ(user->ExecState.Operation, 0);
}

TEST_F(SignatoriesTest, ACertificateSignatureTakesTheHolderAndClosesTheDialog) {
    WriteInternal(TwoGroups);
    MakeTree();
    tree->Selected = &Node("Lex");
    TExecMainState& state = user->ExecState;
    state.PinResult = 0;
    state.CertificateSubject = "Ana Silva";
    state.CertificateIssuer = "Test CA \xe9"; // legacy bytes become UTF-8
    // The typed name is ignored: the child's text takes the certificate subject ("Ana Silva (Smart
    // Card)").
    Controls(SignSmartCard, "typed name", "");
    AddSignatory(*tree);
    const auto items = TakeOutput();
    EXPECT_TRUE(Has(items, "spbClose._Click="));
    // The `_AddChild` payload is the parent's Id, the new node's Id, its text and its icon, joined
    // by "<|>".
    EXPECT_TRUE(Has(items, std::string(SignTreeControl) +
                               "._AddChild=" + std::to_string(Node("Lex").Id) + "<|>" +
                               std::to_string(Node("Lex").GetItem(0)->Id) +
                               "<|>Ana Silva (Smart Card)<|>Checkmark"));
    EXPECT_EQ(state.Operation, 2);
    const TSignPerson& record = *tree->Record(*Node("Lex").GetItem(0));
    // The record's `Signature` holds the certificate issuer, not the typed signature.
    EXPECT_EQ(record.Signature, "Test CA \xc3\xa9");
    EXPECT_EQ(record.Pin, "1234");
    EXPECT_EQ(record.Place, "Lisboa");
    // The PIN reached the record only: no OUTPUT carries it.
    for (const std::string& item : items)
        EXPECT_EQ(item.find("1234"), std::string::npos) << item;
}

TEST_F(SignatoriesTest, WithoutSelectionTheFirstGroupsFirstPersonSigns) {
    WriteInternal(TwoGroups);
    MakeTree();
    // With nothing selected, the signature goes under the first person of the first group,
    // "Maria".
    tree->Selected = nullptr;
    Controls(SignTypedText, "Maria", "/Maria/");
    AddSignatory(*tree);
    EXPECT_EQ(Node("Maria").GetCount(), 1);
    EXPECT_EQ(Node("Maria").GetItem(0)->Text, "Maria (Alphabetical)");
}

TEST_F(SignatoriesTest, CapacitiesByGroupAndNumberOfSigningPersons) {
    WriteInternal(TwoGroups);
    MakeTree();
    // Each signer types their own name as the signature, wrapped in slashes.
    auto sign = [&](const std::string& person) {
        tree->Selected = &Node(person);
        Controls(SignTypedText, person, "/" + person + "/");
        AddSignatory(*tree);
    };
    sign("Maria");
    sign("Lex");
    sign("Zed");
    FillCapacities(*tree, *tree);
    auto capacity = [&](const std::string& person) {
        return tree->Record(*Node(person).GetItem(0))->Capacity;
    };
    // A lone signer in a group gets no number; once "Joao" also signs in Requerentes, the two are
    // numbered 1 and 2 in tree order.
    EXPECT_EQ(capacity("Maria"), "(Applicant)");
    EXPECT_EQ(capacity("Lex"), "(Representative)");
    EXPECT_EQ(capacity("Zed"), "(Unknown)");
    sign("Joao");
    FillCapacities(*tree, *tree);
    EXPECT_EQ(capacity("Maria"), "(Applicant 1)");
    EXPECT_EQ(capacity("Joao"), "(Applicant 2)");

    // In the application's filing language; the session's language comes back.
    dicts.OnTranslateKey = [](const std::string& key, const std::string& def, int, int to) {
        return to == 28 && key == "SRC.LibSign.Capacity.Name.1" ? std::string("_Requerente") : def;
    };
    dicts.Codes[28] = "pt";
    user->ExecState.FormLanguage = "pt";
    FillCapacities(*tree, *tree);
    // The leading underscore of "_Requerente" does not appear in the capacity.
    EXPECT_EQ(capacity("Joao"), "(Requerente 2)");
    EXPECT_EQ(user->Language, EnglishId);
}

TEST_F(SignatoriesTest, RemovingTakesOnlyASignature) {
    WriteInternal(TwoGroups);
    MakeTree();
    tree->Selected = &Node("Maria");
    Controls(SignTypedText, "Maria", "/Maria/");
    AddSignatory(*tree);
    // Cleared so that the first removal, which targets a person, can be seen to change nothing.
    tree->Modified = false;
    RemoveSelectedSignatory(*tree); // a person is selected
    EXPECT_EQ(Node("Maria").GetCount(), 1);
    EXPECT_FALSE(tree->Modified);
    tree->Selected = Node("Maria").GetItem(0);
    RemoveSelectedSignatory(*tree);
    EXPECT_EQ(Node("Maria").GetCount(), 0);
    EXPECT_TRUE(tree->Modified);
}

TEST_F(SignatoriesTest, SaveStoresTheFileAndReloadKeepsAllButCardSignatures) {
    // PersTyp 1 lists under Applicants and PersTyp 2 under Representatives; NamTyp 1 with title
    // and first name gives "Smith, Dr. John", and NamTyp 0 shows the name alone and is marked
    // legal.
    AddPerson(1, 1, 1, "Smith", "Dr.", "John");
    AddPerson(2, 2, 0, "Lex Lda");
    // Appl 3 is what the saved file's `localize` tag is later expected to hold ("3").
    SelectForm(3, 1, "en");
    MakeTree();
    std::vector<std::string> handedOver;
    auto handOver = [&](const std::string& file) { handedOver.push_back(file); };
    // An unmodified tree saves successfully without handing any file over.
    EXPECT_TRUE(SaveSignatories(*tree, handOver));
    EXPECT_TRUE(handedOver.empty()); // nothing changed, nothing saved

    auto sign = [&](const std::string& person, int type, const std::string& name,
                    const std::string& signature, const std::string& file = "") {
        tree->Selected = &Node(person);
        Controls(type, name, signature, file);
        AddSignatory(*tree);
    };
    sign("Smith, Dr. John", SignTypedText, "Maria", "/Maria/");
    sign("Smith, Dr. John", SignFacsimile, "Fax", "", "fax.tif");
    user->ExecState.CertificateSubject = "Card Holder";
    sign("Lex Lda", SignSmartCard, "", "");
    ASSERT_TRUE(SaveSignatories(*tree, handOver));
    EXPECT_EQ(handedOver, std::vector<std::string>{InternalFile()});
    EXPECT_FALSE(tree->Modified);
    EXPECT_EQ(ReadXmlTagText(InternalFile(), "localize"), "3");
    // One Directory row, of file type 1005, for the saved file.
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{"internal.xml:1005"});
    EXPECT_EQ(ReadXmlTagText(InternalFile(), "signatories||group||person", "legal"), "");

    // Rendering reads every signature, the card's too, with the signer after the capacity.
    TSignPersonList rendered;
    // Each rendered capacity carries "|" and the signer's name, and the date is 8 characters long.
    ReadInternalSignatories(InternalFile(), rendered);
    ASSERT_EQ(rendered.size(), 3u);
    EXPECT_EQ(rendered[0].second->Capacity, "(Applicant)|Maria");
    EXPECT_EQ(rendered[0].second->Date.size(), 8u);
    EXPECT_EQ(rendered[1].second->File, "fax.tif");
    EXPECT_EQ(rendered[2].second->Capacity, "(Representative)|Card Holder");

    // The dialog again: from the file, without the card signature.
    MakeTree();
    EXPECT_EQ(Dump(), (std::vector<std::string>{"0:Applicants", "1:Smith, Dr. John",
                                                "2:Maria (Alphabetical)", "2:Fax (Facsimile)",
                                                "0:Representatives", "1:Lex Lda [legal]"}));
    // A second save replaces the stored file.
    tree->Selected = Node("Smith, Dr. John").GetItem(0);
    RemoveSelectedSignatory(*tree);
    ASSERT_TRUE(SaveSignatories(*tree, handOver));
    // Still one row after the second save, so the stored file was replaced, not added.
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{"internal.xml:1005"});
    rendered.clear();
    ReadInternalSignatories(InternalFile(), rendered);
    // Only the facsimile is left: Maria was removed, and the card signature was dropped at reload.
    EXPECT_EQ(rendered.size(), 1u);
}

TEST_F(SignatoriesTest, SavingOverAnUnreadableFileStartsANewDocument) {
    WriteInternal(TwoGroups);
    MakeTree();
    // The file is spoiled after the tree was read, so the save cannot merge into it.
    WriteInternal("not xml at all");
    tree->Selected = &Node("Maria");
    Controls(SignTypedText, "Maria", "/Maria/");
    AddSignatory(*tree);
    ASSERT_TRUE(SaveSignatories(*tree, {}));
    TSignPersonList rendered;
    ReadInternalSignatories(InternalFile(), rendered);
    ASSERT_EQ(rendered.size(), 1u);
    EXPECT_EQ(rendered[0].second->Signature, "/Maria/");
    // The capacity still comes from the tree's groups, which were read before the file was
    // spoiled.
    EXPECT_EQ(rendered[0].second->Capacity, "(Applicant)");
}

TEST_F(SignatoriesTest, TheExecutorAnswersTheTreesBusyFlag) {
    // A separate session whose executor starts without a sign tree, so it reports not busy.
    RegisterFilingServices(fakes.Services);
    auto session =
        std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
    session->Options->WorkFolder = user->Options->WorkFolder;
    auto& executor = static_cast<TExecMain&>(*session->Executor);
    EXPECT_FALSE(executor.SignatoriesBusy(*session));
    executor.SignTree = Te3_TreeViewServer::Create<TSignTree>(*session, "");
    SetSigningBusy(*executor.SignTree, true);
    EXPECT_TRUE(executor.SignatoriesBusy(*session));
    // Setting busy also sends the dialog's `Enabled=False`.
    EXPECT_EQ(LastOutput(*session, "FMFrmSignApp.Enabled"), "False");
    SetSigningBusy(*executor.SignTree, false);
    EXPECT_FALSE(executor.SignatoriesBusy(*session));
}

TEST(InternalSignatoriesTest, MergePlacesRecordsByCapacityUnderOthers) {
    TempDir dir;
    const std::string file = dir.Write("internal.xml", TwoGroups);
    TSignPersonList records;
    auto add = [&](const std::string& name, const std::string& capacity) {
        auto p = std::make_unique<TSignPerson>();
        p->Name = p->AppName = name;
        p->SignType = SignTypedText;
        p->Signature = "/" + name + "/";
        p->Capacity = capacity;
        p->Date = "20240102";
        records.emplace_back(name, std::move(p));
    };
    // "(Representative) 2" still lands in Procuradores, while "(Applicant)|Pct" is treated as
    // unknown and goes to Others.
    add("Rep", "(Representative) 2");
    add("App", "(Applicant)");
    add("Who", "(Nobody)");
    add("Pct", "(Applicant)|Pct");
    ASSERT_TRUE(MergeSignatoriesIntoInternal(file, records));
    const std::string saved = dir.Read("internal.xml");
    // The record is appended after Lex as a person named "<outros>", written escaped, holding one
    // signatory element.
    const std::string rep = "<person name=\"&lt;outros&gt;\" employee_name=\"\"><signatory>"
                            "<name>Rep</name><type>1</type><appname>Rep</appname><company/>"
                            "<bcompany/><blegal/><signature>/Rep/</signature><place/><file/>"
                            "<capacity>(Representative) 2</capacity><date>20240102</date>"
                            "</signatory></person></group>";
    EXPECT_NE(saved.find("<person name=\"Lex\" employee_name=\"\"/>" + rep), std::string::npos)
        << saved;
    // Unknown capacities go to the first group that is neither, under one "<outros>".
    const std::size_t others = saved.find("<group name=\"Others\">");
    ASSERT_NE(others, std::string::npos);
    EXPECT_NE(saved.find("<name>Who</name>", others), std::string::npos);
    EXPECT_NE(saved.find("<name>Pct</name>", others), std::string::npos);
    // The first "<outros>" after Others is also the last in the file, so the unknown records share
    // a single "<outros>" person there.
    EXPECT_EQ(saved.find("&lt;outros&gt;", others), saved.rfind("&lt;outros&gt;"));
    const std::size_t applicants = saved.find("<group name=\"Requerentes\">");
    EXPECT_LT(saved.find("<name>App</name>", applicants),
              saved.find("<group name=\"Procuradores\">"));
}

// Three refusals: a missing file, a file with no signatories, and one with no group for a
// representative. A refused file is left byte for byte as it was.
TEST(InternalSignatoriesTest, MergeRefusesWhatHasNoPlace) {
    TempDir dir;
    TSignPersonList records;
    auto p = std::make_unique<TSignPerson>();
    p->Capacity = "(Representative)";
    records.emplace_back("", std::move(p));
    EXPECT_FALSE(MergeSignatoriesIntoInternal(dir.File("missing.xml"), records));
    const std::string bare = "<internal><other/></internal>";
    dir.Write("bare.xml", bare);
    EXPECT_FALSE(MergeSignatoriesIntoInternal(dir.File("bare.xml"), records));
    EXPECT_EQ(dir.Read("bare.xml"), bare);
    const std::string onlyApplicants =
        "<internal><signatories><group name=\"Applicants\"/></signatories></internal>";
    dir.Write("applicants.xml", onlyApplicants);
    EXPECT_FALSE(MergeSignatoriesIntoInternal(dir.File("applicants.xml"), records));
    EXPECT_EQ(dir.Read("applicants.xml"), onlyApplicants);
}

TEST(InternalSignatoriesTest, CopySignatoriesFromARequestDocument) {
    TempDir dir;
    const std::string file = dir.Write("internal.xml", TwoGroups);
    const std::string request = dir.Write(
        "request.xml", "<request><signatories><signatory><name name-type=\"natural\">Ana</name>"
                       "<electronic-signature date=\"20240101\" place-signed=\" Porto "
                       "(Certificado por: Ana)\"><basic-signature><text-string>/Ana/"
                       "</text-string></basic-signature></electronic-signature>"
                       "<signatory-capacity>(Representative)</signatory-capacity></signatory>"
                       "</signatories></request>");
    ASSERT_TRUE(CopySignatoriesToForm(file, request));
    TSignPersonList merged;
    ReadInternalSignatories(file, merged);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].second->Signature, "/Ana/");
    // The place-signed text " Porto (Certificado por: Ana)" comes back trimmed and without its
    // parenthesised suffix, as "Porto".
    EXPECT_EQ(merged[0].second->Place, "Porto");
    EXPECT_EQ(merged[0].second->Capacity, "(Representative)");
}

TEST(InternalSignatoriesTest, IndexOfPiece) {
    struct Case {
        const char* Text;
        const char* Separated;
        const char* Separator;
        int Expected;
    };
    // Matching ignores case; an empty text finds the empty piece of "a;;b" at index 1, and an
    // empty separator gives -1.
    const Case cases[] = {
        {"(Applicant)", "(Applicant)||(Representative)", "||", 0},
        {"(representative)", "(Applicant)||(Representative)", "||", 1},
        {"(Unknown)", "(Applicant)||(Representative)", "||", -1},
        {"", "a;;b", ";", 1},
        {"b", "a;b", "", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IndexOfPiece(c.Text, c.Separated, c.Separator), c.Expected)
            << c.Text << " in " << c.Separated;
}

} // namespace
} // namespace eqir::test
