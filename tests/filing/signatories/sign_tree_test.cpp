/*
 * Tests how the signatories tree is built and used through the SignatoriesTest fixture. The tree
 * comes from the Person rows of the selected form, or from the internal signatories XML once one
 * is written, which then takes the place of those rows. The tests also cover how choosing a node
 * fills the sign panel's controls. MakeTree records the control commands it sends in filled, Dump
 * flattens the tree into depth:text lines, and Choose returns the items sent for a node selection.
 * Tables vary the procedure number, filing language, demo versus production and node kind.
 */
#include "signatories_fixture.h"

#include "filing/signatories/signatory_edit.h"

namespace eqir::test {
namespace {

// Each added node is sent as parent<|>id<|>text<|> after this prefix.
const std::string AddChild = std::string(SignTreeControl) + "._AddChild=";

TEST_F(SignatoriesTest, TreeFromPersonRowsByProcedureAndLanguage) {
    struct Case {
        const char* Name;
        int FormAppl, FormTyp;
        const char* FilingLanguage;
        std::vector<std::string> Expected;
    };
    // In English the title follows a comma, while Portuguese drops the comma. Which NamTyp counts
    // as legal depends on FormAppl. Form 19 adds an Agents group and an address-for-service group.
    const std::vector<Case> cases = {
        {"comma order, NamTyp 0 legal, address for service left out",
         1,
         1,
         "en",
         {"0:Applicants", "1:Smith, Dr. John", "1:Acme Lda [legal]", "0:Representatives",
          "1:Silva, Eng. Ana"}},
        {"Portuguese filing language: no comma",
         1,
         1,
         "pt",
         {"0:Applicants", "1:Smith Dr. John", "1:Acme Lda [legal]", "0:Representatives",
          "1:Silva Eng. Ana"}},
        {"FormAppl 17: NamTyp 1 is legal",
         17,
         1,
         "en",
         {"0:Applicants", "1:Smith [legal]", "1:Acme Lda, Ltd. Acme", "0:Representatives",
          "1:Silva [legal]"}},
        {"1901: agents, and an address for service only as Other",
         19,
         1,
         "en",
         {"0:Applicants", "1:Smith, Dr. John", "1:Acme Lda [legal]", "0:Representatives",
          "0:Agents", "1:Silva, Eng. Ana", "0:Address for Services", "1:Service, Mr. Other"}},
    };
    for (const Case& c : cases) {
        // The table is emptied so each case builds from the same rows.
        Exec("DELETE FROM Person");
        AddPerson(1, 1, 1, "Smith", "Dr.", "John");
        AddPerson(2, 1, 0, "Acme Lda", "Ltd.", "Acme");
        AddPerson(3, 2, 1, "Silva", "Eng.", "Ana");
        // Only this row, with the value "oTHER", is listed under form 19, and the "Portugal" row
        // never appears.
        AddPerson(4, 3, 1, "Service", "Mr.", "Other", "oTHER");
        AddPerson(5, 3, 1, "Abroad", "Mr.", "Else", "Portugal");
        // Same person id but another form: this row must never show.
        AddPerson(1, 1, 0, "Another form", "", "", "", SignFormID + 1);
        SelectForm(c.FormAppl, c.FormTyp, c.FilingLanguage);
        MakeTree();
        EXPECT_EQ(Dump(), c.Expected) << c.Name;
    }
}

TEST_F(SignatoriesTest, GroupsShowTheirCaptionAndKeepTheEnglishName) {
    AddPerson(1, 2, 1, "Silva", "Eng.", "Ana");
    SelectForm(3, 1, "en");
    MakeTree();
    // For form 3 the English group caption sent to the client is "Agents / Representatives", while
    // the tree item keeps "Representatives", as Dump shows.
    EXPECT_TRUE(Has(filled, AddChild + "0<|>2<|>Agents / Representatives<|>"));
    EXPECT_EQ(Dump(),
              (std::vector<std::string>{"0:Applicants", "0:Representatives", "1:Silva, Eng. Ana"}));

    // The prefix is for English sessions only.
    dicts.OnTranslateKey = [](const std::string& key, const std::string& def, int, int to) {
        return to == 3 && key == "Representatives" ? std::string("Vertreter") : def;
    };
    user->SetLanguage(3);
    MakeTree();
    // In the German session the caption is the translation alone, with no prefix, and the item
    // text below stays English.
    EXPECT_TRUE(Has(filled, AddChild + "0<|>2<|>Vertreter<|>")) << filled.size();
    EXPECT_EQ(tree->GetItem(1)->Text, "Representatives");
}

TEST_F(SignatoriesTest, FillingLaysOutTheTreeAndSelectsTheFirstPerson) {
    AddPerson(1, 1, 1, "Smith", "Dr.", "John");
    MakeTree();
    const std::string c = SignTreeControl;
    // The last 14 commands: clear and style the tree, add the groups and the person, expand, then
    // move the selection from the first group to the person with id 3.
    const std::vector<std::string> tail(filled.end() - 14, filled.end());
    // The base selects the first group as it appears; the filling then selects the person.
    EXPECT_EQ(
        tail,
        (std::vector<std::string>{
            c + "._Clear=", c + "._BoldRoots=2", c + "._ShowImages=<|>3", c + "._ImageHeight=12",
            c + "._ImageWidth=12", c + "._CanCollapse=0", c + ".HideSelection=False",
            c + ".ReadOnly=True", AddChild + "0<|>1<|>Applicants<|>", c + "._SelectNode=1",
            AddChild + "0<|>2<|>Representatives<|>", AddChild + "1<|>3<|>Smith, Dr. John<|>",
            c + "._FullExpand=", c + "._SelectNode=3"}));
}

TEST_F(SignatoriesTest, TreeFromFileSkipsCardSignaturesAndPutsOthersLast) {
    AddPerson(1, 1, 1, "Not read", "", "");
    // Type 0 card signatories are left out, and an empty group gives no node. A fax shows its
    // signature, a soft certificate its name, and an unknown type shows as Alphabetical. A
    // signatory with neither name nor signature gives no node, and the "<outros>" person is shown
    // as "<other>" after the others.
    WriteInternal(R"(<?xml version="1.0"?>
<internal><localize>1</localize><signatories>
 <group name="Empty"/>
 <group name="Applicants">
  <person name="&lt;outros&gt;" employee_name="">
   <signatory><name>Guest</name><type>1</type><signature>/Guest/</signature></signatory>
  </person>
  <person name="Maria" employee_name="Acme" legal="1">
   <signatory><name>Card</name><type>0</type></signatory>
   <signatory><name>Maria</name><type>1</type><signature>/Maria/</signature></signatory>
   <signatory><name></name><type>2</type><signature>/Fax/</signature><file>../../etc/passwd</file></signatory>
   <signatory><name>Soft</name><type>3</type><file>cert.p12</file></signatory>
   <signatory><name>Odd</name><type>x</type><signature>/Odd/</signature></signatory>
   <signatory><type>1</type></signatory>
  </person>
 </group>
</signatories></internal>)");
    MakeTree();
    EXPECT_EQ(Dump(), (std::vector<std::string>{"0:Applicants", "1:Maria [legal]",
                                                "2:Maria (Alphabetical)", "2:/Fax/ (Facsimile)",
                                                "2:Soft (Soft Certificate)", "2:Odd (Alphabetical)",
                                                "1:<other>", "2:Guest (Alphabetical)"}));
    // employee_name becomes Company and legal="1" sets ForCompany.
    EXPECT_EQ(tree->Record(Node("Maria"))->Company, "Acme");
    EXPECT_TRUE(tree->Record(Node("Maria"))->ForCompany);
    // The facsimile record keeps no file even though its element names one, while the soft
    // certificate keeps cert.p12.
    EXPECT_EQ(tree->Record(Node("/Fax/ (Facsimile)"))->File, "");
    EXPECT_EQ(tree->Record(Node("Soft (Soft Certificate)"))->File, "cert.p12");
    // The first person node, id 2, ends up selected.
    EXPECT_TRUE(Has(filled, std::string(SignTreeControl) + "._SelectNode=2"));
}

TEST_F(SignatoriesTest, AnUnreadableFileLeavesTheTreeEmpty) {
    AddPerson(1, 1, 1, "Not read", "", "");
    // Malformed XML leaves the tree empty; the Person row is not used in its place.
    WriteInternal("<internal><signatories>");
    MakeTree();
    EXPECT_TRUE(Dump().empty());
    // A node-change for an id of no node changes nothing and logs.
    const auto items = Items(client->Send("FMFrmSignApp.trvSign_OnChangeNode", {{"ID", "99"}}));
    EXPECT_TRUE(Has(items, "pnlCenter.Visible=0"));
    EXPECT_FALSE(Has(items, "Client._Callback=FMFrmSignApp_edtSignName_OnChange"));
}

TEST_F(SignatoriesTest, SelectingAGroupPassesOnToItsFirstPerson) {
    AddPerson(1, 1, 1, "Smith", "Dr.", "John");
    MakeTree();
    // Choosing a group only re-selects its first person, id 3.
    EXPECT_EQ(Choose(Node("Applicants")),
              (std::vector<std::string>{std::string(SignTreeControl) + "._SelectNode=3"}));
}

TEST_F(SignatoriesTest, APersonIsShownWithoutItsPin) {
    AddPerson(1, 2, 1, "Silva", "Eng.", "Ana");
    Demo(false);
    user->Options->ProdAlpha = false;
    MakeTree();
    // A PIN and soft type are planted in the record. Choosing must show an empty PIN field.
    tree->Record(Node("Silva, Eng. Ana"))->Pin = "9999";
    tree->Record(Node("Silva, Eng. Ana"))->SignType = SignSoftCertificate;
    // With demo off and ProdAlpha false, the alpha option is disabled and the soft type is shown
    // as smart card checked.
    EXPECT_EQ(
        Choose(Node("Silva, Eng. Ana")),
        (std::vector<std::string>{"pnlCenter.Visible=1",
                                  "spbSign.Caption=Sign",
                                  "rbnSmart.Enabled=1",
                                  "rbnAlpha.Enabled=0",
                                  "rbnFax.Enabled=1",
                                  "rbnSoft.Enabled=1",
                                  "spbSignFile.Enabled=1",
                                  "edtSignPin.Enabled=1",
                                  "edtSignName.Enabled=1",
                                  "edtSignature.Enabled=1",
                                  "edtSignPlace.Enabled=1",
                                  "edtAppName.Enabled=0",
                                  "edtCompany.Enabled=0",
                                  "edtAppName.Text=Silva, Eng. Ana",
                                  "edtCompany.Text=",
                                  "cbxCompany.Checked=0",
                                  "rbnSmart.Checked=1",
                                  "edtSignPin.Text=",
                                  "edtSignName.Text=",
                                  "edtSignature.Text=//",
                                  "edtSignPlace.Text=",
                                  "lblSignNote1.Caption=",
                                  "lblSignName.Visible=1",
                                  "edtSignName.Visible=1",
                                  "edtAppName.Enabled=0",
                                  "edtCompany.Enabled=0",
                                  "lblCompany.Visible=0",
                                  "edtCompany.Visible=0",
                                  "lblAppName.Caption=Representative Name:",
                                  "lblCompany.Caption=Employee Name:",
                                  "lblCenter1.Caption=Sign for representative Silva, Eng. Ana:",
                                  "lblSignFull.Caption=",
                                  "lblSignFile.Caption=No file selected",
                                  "spbSignFile.Caption=Choose File...",
                                  "Client._Callback=FMFrmSignApp_edtSignName_OnChange"}));
    // Production shows a soft certificate as a smart card and keeps it so.
    EXPECT_EQ(tree->Record(Node("Silva, Eng. Ana"))->SignType, SignSmartCard);
}

TEST_F(SignatoriesTest, ControlsByNodeKindAndDatabase) {
    WriteInternal(R"(<internal><signatories>
 <group name="Requerentes"><person name="Maria" employee_name=""><signatory><name>Maria</name><type>2</type><file>fax.tif</file></signatory></person></group>
 <group name="Procuradores"><person name="Lex" employee_name="Lex Lda" legal="1"/><person name="&lt;outros&gt;" employee_name=""/></group>
</signatories></internal>)");
    struct Case {
        const char* Node;
        bool Demo;
        std::vector<std::string> Expected;
    };
    // Each case lists only items that must appear. Has checks membership, not order or
    // completeness.
    const std::vector<Case> cases = {
        {"Maria",
         true,
         {"rbnSmart.Enabled=1", "rbnAlpha.Enabled=0", "rbnSoft.Enabled=1",
          "lblAppName.Caption=Applicant Name:", "lblCenter1.Caption=Sign for applicant Maria:",
          "lblCompany.Visible=0"}},
        {"Maria", false, {"rbnAlpha.Enabled=1", "rbnFax.Enabled=1"}},
        {"Maria (Facsimile)",
         true,
         {"rbnSmart.Enabled=0", "edtSignName.Enabled=0", "lblSignFull.Caption=fax.tif",
          "lblSignFile.Caption=fax.tif", "spbSignFile.Caption=Remove", "edtAppName.Enabled=0",
          "lblSignName.Visible=1"}},
        {"Lex",
         false,
         {"lblAppName.Caption=Association:", "lblCompany.Caption=Representative Name:",
          "lblCenter1.Caption=Sign for association Lex:", "edtCompany.Enabled=1",
          "edtCompany.Visible=1", "edtCompany.Text=Lex Lda"}},
        {"<other>",
         false,
         {"edtAppName.Text=", "edtAppName.Enabled=1",
          "lblAppName.Caption=Association:", "lblCompany.Caption=Representative Name:",
          "lblCenter1.Caption=Sign as/for representative:"}},
    };
    for (const Case& c : cases) {
        Demo(c.Demo);
        MakeTree();
        const auto items = Choose(Node(c.Node));
        for (const std::string& item : c.Expected)
            EXPECT_TRUE(Has(items, item)) << c.Node << " demo " << c.Demo << ": " << item;
    }
}

TEST_F(SignatoriesTest, TheRoleWordKeepsItsCaseInGerman) {
    AddPerson(1, 1, 1, "Smith", "Dr.", "John");
    user->SetLanguage(3);
    MakeTree();
    // In the German session the role word keeps its capital, "Applicant", while English uses lower
    // case, as the applicant case above shows.
    EXPECT_TRUE(Has(Choose(Node("Smith, Dr. John")),
                    "lblCenter1.Caption=Sign for Applicant Smith, Dr. John:"));
}

} // namespace
} // namespace eqir::test
