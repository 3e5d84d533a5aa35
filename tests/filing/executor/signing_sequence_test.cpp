/*
 * Drives the server's signing of filing packages from start to end against a scripted client whose
 * signing component is answered inside the test, either by openssl with a PEM key or by a softhsm2
 * token through the card component. Each form is signed in two passes: the header zip "P<form>.z"
 * becomes ".sg1", then the data zip ".zip" becomes ".zg1". The tests then check the component
 * items sent, the zips' entries, the SHA-1 digest carried in the header, the stored files and the
 * form's status. MassSigningTest plays the GUI engine for runs over several forms with previews
 * and modal dialogs.
 */
#include "filing/preparation/package_fixture.h"

#include "crypto/pkcs11_module.h"
#include "filing/screens/certificate_chooser.h"
#include "filing/screens/sign_app_form.h"
#include "filing/sign/sign_component.h"
#include "foundation/files.h"
#include "support/crypto/softhsm_tokens.h"
#include "support/crypto/test_pki.h"
#include "support/run_program.h"
#include "support/sign_dialog_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

// A client-side Windows path. ClientFile keeps only the part after the last backslash, so
// "C:\Users\filer\Temp\P5.z" lands as "P5.z" in the client disk folder.
constexpr const char* ClientTemp = "C:\\Users\\filer\\Temp";
// Compared as the whole box text, so the component-failure box, which carries more words, does not
// equal it.
constexpr const char* NotGeneratedText = "The signature could not be generated";

/// The work folder as the signatures and the silent run leave it: the package documents,
/// rendered PDFs and the files a data zip never carries.
PackageFiles SignedWorkFolder() {
    // The package documents sit beside keys, receipts, logs and an extra rendered PDF, so the zip
    // checks can show what the build leaves out; of all these, only the four WadEntries reach the
    // data zip.
    return {{"pkgheader.xml", ValidHeader},
            {"request.xml", ValidRequest},
            {"package-data.xml", "<package-data><d file=\"a.pdf\"/></package-data>"},
            {"a.pdf", "%PDF a"},
            {"Description.PDF", "%PDF description"},
            {"Application-Body.PDF", "%PDF body"},
            {"internal.xml", "<internal/>"},
            {"form_bo.xml", "<bo/>"},
            {"signer.p12", "p12"},
            {"signer.PFX", "pfx"},
            {"receipt.pdf", "%PDF receipt"},
            {"xmit-receipt.xml", "<x/>"},
            {"pagecount.xml", "<pages/>"},
            {"fop_low.log", "low"},
            {"FOP_HIGH.LOG", "high"},
            {"cmd_dump.log", "dump"}};
}
// Listed in sorted byte order, as ZipEntries returns them: the upper-case "D" of "Description.PDF"
// sorts before every lower-case name.
const std::vector<std::string> WadEntries = {"Description.PDF", "a.pdf", "package-data.xml",
                                             "request.xml"};

// Reads the whole file as bytes; if the file cannot be opened, the text stays empty.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// `sha1sum` of the file as 20 upper-case pairs joined by ":".
std::string Sha1sumColon(const std::string& path) {
    // sha1sum prints 40 hex digits followed by the file name. Only the first 40 characters are
    // taken, two at a time, so a full digest becomes 20 upper-case pairs and 19 colons: 59
    // characters, which the two-pass test asserts.
    std::string out;
    EXPECT_EQ(RunProgramOutput({"sha1sum", path}, out), 0);
    std::string digest;
    for (std::size_t i = 0; i < 40 && i < out.size(); i += 2) {
        if (!digest.empty())
            digest += ':';
        digest += static_cast<char>(std::toupper(static_cast<unsigned char>(out[i])));
        digest += static_cast<char>(std::toupper(static_cast<unsigned char>(out[i + 1])));
    }
    return digest;
}

/// Entry names of the zip as `unzip -Z1` lists them, sorted.
std::vector<std::string> ZipEntries(const std::string& zip) {
    // -Z1 prints one name per line. Blank lines are dropped and the names sorted, so comparisons
    // do not depend on the order in which entries were added.
    std::string out;
    EXPECT_EQ(RunProgramOutput({"unzip", "-Z1", zip}, out), 0) << out;
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

/// The "wad-message-digest" text of a header.
std::string DigestIn(const std::string& headerText) {
    const std::size_t open = headerText.find("<wad-message-digest>");
    const std::size_t close = headerText.find("</wad-message-digest>");
    if (open == std::string::npos || close == std::string::npos)
        return "<none>";
    return headerText.substr(open + 20, close - open - 20);
}

class SigningSequenceTest : public PackageTest {
protected:
    // A signer key and a certificate valid from yesterday for thirty days, so signing and
    // verification do not depend on the exact clock time.
    SigningSequenceTest() : pki(root.File("pki")) {
        pki.MakeKey("signer");
        pki.MakeCertificate("signer", "signer", "/CN=Filer", "", DaysFromNow(-1), DaysFromNow(30),
                            false);
        // The client's disk is a folder of its own; the component answer reaches it through
        // ClientFile.
        clientDisk = root.File("client");
        fs::create_directories(clientDisk);
        client->ClientDisk = clientDisk;
        // The client's signing component: signs the in file into the out file on its disk;
        // the data pass's output can be made to come back wrong.
        client->AnswerCommand("FMFrmMain.Sign._Sign", [this](const auto& properties) {
            // Counted for every call, even when the result is spoiled below, so tests can tell a
            // run that never asked (0) from one that asked twice and got a bad result (2).
            ++signings;
            if (beforeSigning)
                beforeSigning();
            const std::string in = ClientFile(properties.at("FMFrmMain.Sign.InFileName"));
            const std::string out = ClientFile(properties.at("FMFrmMain.Sign.OutFileName"));
            // The data pass is recognised by its ".zg1" output name. Only that pass takes the
            // chosen outcome and the header pass signs normally, except for ComponentError, which
            // spoils both passes.
            const bool dataPass = out.size() > 4 && out.substr(out.size() - 4) == ".zg1";
            const Returned how =
                dataPass || returned == Returned::ComponentError ? returned : Returned::Signed;
            // OtherContent gives a signature that verifies but covers a zip the server never
            // built.
            const std::string source =
                how == Returned::OtherContent ? root.Write("other.zip", "PK\x03\x04 other") : in;
            bool signedOk = false;
            // On the card, the certificate is picked by the CertIndex the server sent, and the PIN
            // is set here, not by a user.
            if (token) {
                // The card: the component keeps the header pass's certificate for the data pass.
                Te3Sign card;
                card.InFileName = source;
                card.OutFileName = out;
                card.SetCertIndex(std::stoi(properties.at("FMFrmMain.Sign.CertIndex")));
                card.SecurityPin.Assign(TokenPin);
                card.Sign();
                signedOk = !card.Error;
            } else {
                std::string log;
                signedOk =
                    RunOpenSslOutput({"cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform",
                                      "DER", "-in", source, "-out", out, "-signer",
                                      pki.Pem("signer"), "-inkey", pki.Key("signer")},
                                     log) == 0;
            }
            // The file was still signed; only the answer turns into an error.
            if (how == Returned::ComponentError)
                signedOk = false;
            // These outcomes replace, empty or remove the signed file after a successful signing,
            // while the answer still reports no error, so the server itself must notice the bad
            // result.
            if (how == Returned::Garbage)
                std::ofstream(out, std::ios::binary | std::ios::trunc) << "not a signature";
            else if (how == Returned::Empty)
                std::ofstream(out, std::ios::binary | std::ios::trunc).close();
            else if (how == Returned::Missing)
                fs::remove(out);
            // The server waits for this OnSign event; Error "True" makes it treat the pass as
            // failed.
            return TScriptedClient::TCommandAnswer{"FMFrmMain_Sign_OnSign",
                                                   {{"Error", signedOk ? "False" : "True"}}};
        });
        // Kind 3 is the online route, as the route cases at the end show;
        // DigestFileOnlyForOnlineAndCdrFiling changes it for each case.
        user->Options->FindFormItem(1, 1)->DefaultSender = 3;
    }

    // Keeps the part after the last backslash. With no backslash, rfind gives npos and npos + 1
    // wraps to 0, so the whole path is kept.
    std::string ClientFile(const std::string& clientPath) {
        return JoinPath(clientDisk, clientPath.substr(clientPath.rfind('\\') + 1));
    }

    /// Form `formId` loaded for signing with its work folder as the silent run leaves it.
    void Ready(int formId, const PackageFiles& work, int formAppl = 1, int operation = 2) {
        // The form is loaded with right 20324. The silent-run state ("-si", the locked form, the
        // operation) that the signing code expects is then set directly, without running the
        // earlier steps.
        AddPackage(formId, 'S', SoundPackage(), formAppl);
        Show(formId);
        Executor().LoadSelectedForm(*user, 20324);
        State().Operation = operation;
        State().Switch = "-si";
        State().LockedFormID = formId;
        State().ClientTempDir = ClientTemp;
        fs::create_directories(user->Options->WorkFolder);
        // Clears what earlier cases in the same test left behind, so each zip holds only this
        // case's files.
        DeleteFolderTree(user->Options->WorkFolder, false);
        for (const auto& [name, content] : work)
            std::ofstream(Work(name), std::ios::binary) << content;
    }

    /// Every OUTPUT item of the signing component sent so far, in order, as "name=value".
    std::vector<std::string> SignItems() {
        // Walks the whole client history, so items from earlier calls and cases are included;
        // callers that need only the new ones subtract a count taken beforehand. The 15 characters
        // cut off are "FMFrmMain.Sign.".
        std::vector<std::string> items;
        for (const auto& exchange : client->History())
            for (const auto& item : exchange.Output)
                if (item.Name.rfind("FMFrmMain.Sign.", 0) == 0)
                    items.push_back(item.Name.substr(15) + "=" + item.Value);
        return items;
    }
    std::vector<std::string> BoxTexts() {
        // Keeps the second field of each box, its text, for comparing whole strings.
        std::vector<std::string> texts;
        for (const auto& box : client->MessageBoxes())
            texts.push_back(SplitArray(box.Value)[1]);
        return texts;
    }
    /// openssl's verification of a signed file; its content written to `content`.
    bool Verifies(const std::string& signedFile, const std::string& content) {
        // -noverify skips the check of the signer's certificate, so this shows only that the CMS
        // structure is sound and writes out its content. StoredSignedData checks against the
        // signer's certificate instead.
        std::string log;
        return RunOpenSslOutput({"cms", "-verify", "-binary", "-inform", "DER", "-in", signedFile,
                                 "-noverify", "-out", content},
                                log) == 0;
    }

    /// The client's card on a softhsm2 token holding the signer's certificate and key.
    void UseToken() {
        // The same certificate and key as the openssl path, imported under one object id so the
        // card pairs them; both parameter values therefore sign as the same identity.
        hsm = std::make_unique<TSoftHsm>(root.File("hsm"));
        hsm->InitToken("card", TokenPin);
        hsm->ImportCertificate("card", TokenPin, pki.Der("signer"), "4b455931", "signer");
        hsm->ImportPrivateKey("card", TokenPin, pki.Key("signer"), "4b455931", "signer key");
        // TearDown shuts PKCS#11 down only when this has run.
        ASSERT_TRUE(SetPkcs11ModuleName(SoftHsmModule()));
        token = true;
    }
    void TearDown() override {
        if (token)
            ShutdownPkcs11();
    }

    // Signed is the normal outcome. The others spoil the data pass's result in the component
    // answer, except ComponentError, which also fails the header pass.
    enum class Returned { Signed, OtherContent, Garbage, Empty, Missing, ComponentError };

    /// The form's stored signed files of this run (".sg1", ".zg1", ".hsh").
    std::vector<std::string> SignedStored(int formId) {
        // StoredFiles entries read "name:kind", as in "P5.hsh:1005". Matching the extension
        // together with the colon catches only names that end in it, and the results keep
        // StoredFiles' order.
        std::vector<std::string> found;
        for (const std::string& file : StoredFiles(formId))
            for (const char* ext : {".sg1:", ".zg1:", ".hsh:"})
                if (file.find(ext) != std::string::npos)
                    found.push_back(file);
        return found;
    }

    static constexpr const char* TokenPin = "1234";
    TTestPki pki;
    std::string clientDisk;
    std::unique_ptr<TSoftHsm> hsm;
    // Set by UseToken: the component answer then signs through the card, and TearDown closes
    // PKCS#11.
    bool token = false;
    int signings = 0;
    // Tests set this before each send; it stays in force until changed.
    Returned returned = Returned::Signed;
    /// Runs as the component starts each signing.
    std::function<void()> beforeSigning;
};

// A parameter of false signs with openssl and the PEM key; true signs with the card on the
// softhsm2 token.
class SigningCardTest : public SigningSequenceTest, public ::testing::WithParamInterface<bool> {};

// With the silent-run state from Ready, the single dummy event carries out both passes, since the
// scripted component answers each _Sign at once.
TEST_P(SigningCardTest, NationalOnlinePackageIsBuiltDigestedAndSignedInTwoPasses) {
    if (GetParam())
        UseToken();
    Ready(5, SignedWorkFolder());
    State().CertificateIndex = 1;
    client->Send("FMFrmMain_Dummy");

    // Both passes set the component's properties in order, then sign.
    const std::string in = std::string(ClientTemp) + "\\P5";
    // The data pass sends neither SecurityPasswordLevel nor CertIndex, and it sets AtivaScard to
    // 0. The component therefore stays on the header pass's certificate, which the card answer
    // relies on.
    const std::vector<std::string> expected = {"SecurityPinLevel=0",
                                               "EnterSecurityPin=1",
                                               "SecurityPasswordLevel=0",
                                               "CertIndex=1",
                                               "InFileName=" + in + ".z",
                                               "OutFileName=" + in + ".sg1",
                                               "Base64FileName=",
                                               "Base64=0",
                                               "AtivaScard=1",
                                               "_Sign=0",
                                               "SecurityPinLevel=0",
                                               "EnterSecurityPin=1",
                                               "InFileName=" + in + ".zip",
                                               "OutFileName=" + in + ".zg1",
                                               "Base64FileName=",
                                               "Base64=0",
                                               "AtivaScard=0",
                                               "_Sign=0"};
    EXPECT_EQ(SignItems(), expected);
    EXPECT_EQ(signings, 2);
    EXPECT_EQ(State().SigningPass, 2);
    EXPECT_TRUE(user->Options->SigningActive);
    EXPECT_TRUE(BoxTexts().empty());
    // Stored and ready to send, as another connection sees it; the form is free again.
    EXPECT_EQ(SignedStored(5),
              (std::vector<std::string>{"P5.hsh:1005", "P5.sg1:1005", "P5.zg1:1005"}));
    // The row starts with status R: stored and ready to send.
    EXPECT_EQ(Row(5).substr(0, 4), "R 0 ");
    EXPECT_EQ(State().LockedFormID, -1);
    EXPECT_FALSE(user->Database->InTransaction());

    // The data zip carries the documents only; the header zip the header alone, whose digest
    // is the data zip's; the digest file says the same.
    const std::string zip = Work("P5.zip");
    EXPECT_EQ(ZipEntries(zip), WadEntries);
    EXPECT_EQ(ZipEntries(Work("P5.z")), std::vector<std::string>{"pkgheader.xml"});
    // 59 characters: 20 hex pairs joined by 19 colons.
    const std::string digest = Sha1sumColon(zip);
    ASSERT_EQ(digest.size(), 59u);
    EXPECT_EQ(DigestIn(ReadFile(Work("pkgheader.xml"))), digest);
    EXPECT_EQ(ReadFile(Work("P5.hsh")), "<wad-message-digest>" + digest + "</wad-message-digest>");
    // The client got exactly what the server built, and signed it.
    for (const char* name : {"P5.hsh", "P5.z", "P5.zip"})
        EXPECT_EQ(ReadFile(JoinPath(clientDisk, name)), ReadFile(Work(name))) << name;
    ASSERT_TRUE(Verifies(Work("P5.sg1"), Work("sg1.content")));
    EXPECT_EQ(ReadFile(Work("sg1.content")), ReadFile(Work("P5.z")));
    ASSERT_TRUE(Verifies(Work("P5.zg1"), Work("zg1.content")));
    EXPECT_EQ(ReadFile(Work("zg1.content")), ReadFile(zip));
    // Unpacking the signed header content shows that the digest reached the header that was
    // actually signed, not only the copy in the work folder.
    const std::string unpacked = root.File("unpacked");
    fs::create_directories(unpacked);
    ASSERT_EQ(RunProgram({"unzip", "-q", Work("sg1.content"), "-d", unpacked}), 0);
    EXPECT_EQ(DigestIn(ReadFile(JoinPath(unpacked, "pkgheader.xml"))), digest);
}

// A PKCS#12 key signed with openssl, and the card of a softhsm2 token through the signing
// component.
INSTANTIATE_TEST_SUITE_P(Cards, SigningCardTest, ::testing::Values(false, true));

/// A mass sign over selected forms as the GUI engine runs it: an answer's items in order, the
/// PDF preview and the signing dialog modal (the items after them wait until they close),
/// callbacks after the answer's items. The user signs in each dialog, or cancels one.
class MassSigningTest : public SigningSequenceTest {
protected:
    // Forms missing from actions get Sign. CloseDialog closes the dialog unsigned, and
    // CancelPreview answers the PDF preview with ModalResult False.
    enum class Action { Sign, CloseDialog, CancelPreview };

    // Registers the certificate chooser and the signing dialog so the server can create them as
    // modal screens.
    MassSigningTest() {
        host.AddScreen(std::make_unique<TFormCert>());
        host.AddScreen(std::make_unique<TFormSignApp>());
        // The work folder lies in the session's own folder, as the session makes it.
        user->Options->WorkFolder = JoinPath(user->TempDir, "work");
        ForceDirectories(user->Options->WorkFolder);
        State().ClientTempDir = ClientTemp;
        State().CertificateIndex = 1;
        // The main window's grid, as a shown main window has it.
        user->FileGrid = user->FormList.get();
        // The chain runs while the dialog still holds the run: its grid updates do not resume it.
        beforeSigning = [this] { heldAtSigning.push_back(State().ApplicationDialog ? 'H' : '-'); };
        // Plays the signing dialog's side over the same scripted client, so its events share the
        // history with everything else.
        dialog = std::make_unique<TSignDialogClient>(*client);
        // The smart card with the placeholder PIN.
        dialog->Controls = {{"rbnSmart.Checked", "True"},   {"rbnSoft.Checked", "False"},
                            {"rbnAlpha.Checked", "False"},  {"rbnFax.Checked", "False"},
                            {"cbxBottom.Checked", "False"}, {"cbxCompany.Checked", "False"},
                            {"edtAppName.Text", ""},        {"edtAppName.Enabled", "False"},
                            {"edtCompany.Text", ""},        {"edtCompany.Visible", "False"},
                            {"edtSignName.Text", ""},       {"edtSignature.Text", ""},
                            {"edtSignPin.Text", "kelb"},    {"edtSignPlace.Text", "Lisboa"},
                            {"lblSignFull.Caption", ""},    {"lblSignFile.Caption", ""},
                            {"pnlSign22.Visible", "True"}};
    }

    /// An online form ready to sign whose one signatory, an applicant, is named
    /// "Filer<form>".
    void AddSignable(int formId) {
        // The empty signatories element is where the signature will name the signatory;
        // StoredSignedData later looks for "Filer<form>" there.
        PackageFiles package = SoundPackage();
        package["package-data.xml"] =
            "<package-data><d file=\"a.pdf\"/><signatories/></package-data>";
        AddPackage(formId, 'S', package);
        // One person named after the form, so each dialog's tree has a distinct node, and a
        // signature that lands in the wrong form shows up.
        Exec("INSERT INTO Person (FormID, PersID, PersTyp, NamTyp, Name, NamFirst) "
             "VALUES (:F, 1, 1, 1, :Name, 'Ann')",
             {{"F", Variant(formId)}, {"Name", Variant(Signatory(formId))}});
        admin->Commit();
    }
    static std::string Signatory(int formId) { return "Filer" + std::to_string(formId); }

    /// Works through an answer as the GUI engine does.
    void Serve(const std::vector<TOutputItem>& output, int depth = 0) {
        // Stops with a failure beyond 32 nested round trips instead of recursing without end if
        // the server keeps queuing work.
        ASSERT_LT(depth, 32) << "the round trips do not end";
        // Callbacks whose value contains "<|>" are skipped; the others are held back and sent
        // after the answer's items, as the GUI engine does.
        std::vector<std::string> callbacks;
        for (const TOutputItem& item : output)
            if (item.Name == "Client._Callback" && item.Value.find("<|>") == std::string::npos)
                callbacks.push_back(item.Value);
        for (const TOutputItem& item : output) {
            // The preview is modal: its closing event, the last field of the item's value, is sent
            // at once, with ModalResult False only for CancelPreview.
            if (item.Name == "Client._ViewPDFExt") {
                previewed.push_back(State().FormID);
                const Action action = ActionFor(State().FormID);
                const std::vector<TOutputItem> closed = client->Send(
                    SplitArray(item.Value).back(),
                    {{"ModalResult", action == Action::CancelPreview ? "False" : "True"}});
                // When this is set, the held callbacks go out before the preview's own answer is
                // served; std::exchange empties the list, so the loop at the end does not send
                // them a second time.
                if (callbacksRightAfterPreview)
                    for (const std::string& event : std::exchange(callbacks, {}))
                        Serve(client->Send(event), depth + 1);
                Serve(closed, depth + 1);
            } else if (item.Name == "FMFrmSignApp._ShowModal") {
                const int form = State().FormID;
                dialogs.push_back(form);
                PlayDialog(form, ActionFor(form) == Action::Sign);
                // The steps the run queued meanwhile wait for the modal dialog.
                pendingWhileOpen.push_back(State().MassList);
                Serve(client->Send(item.Value, {{"ModalResult", "True"}}), depth + 1);
            }
        }
        for (const std::string& event : callbacks)
            Serve(client->Send(event), depth + 1);
    }

    /// The user's part in the signing dialog: sign for the form's signatory with the card
    /// (the dialog closes itself once the signature is added), or close at once.
    void PlayDialog(int form, bool sign) {
        // OnShow makes the server build SignTree; the signatory's node is then selected by its id
        // before the signature is made.
        dialog->Send("FMFrmSignApp_OnShow");
        if (sign) {
            ASSERT_NE(Executor().SignTree, nullptr);
            const Te3_TreeNodeServer* node = Find(*Executor().SignTree, Signatory(form));
            ASSERT_NE(node, nullptr) << form;
            dialog->Send("FMFrmSignApp.trvSign_OnChangeNode", {{"ID", std::to_string(node->Id)}});
            // Runs after the node is chosen and before the signature is made, which is where the
            // lock-release test sends its unlock.
            if (duringDialog)
                duringDialog();
            // The card holds one certificate, the signatory's.
            dialog->CertList =
                ClientCertificateEntry(1, 192, "CN=" + Signatory(form), "CN=Filer", "Reader A");
            dialog->Send("FMFrmSignApp_spbSign_OnClick", {{"Sender", "spbSign"}});
        } else {
            dialog->Send("FMFrmSignApp_OnClose");
        }
    }
    /// The first node whose text starts with `text`.
    static const Te3_TreeNodeServer* Find(Te3_TreeNodeServer& node, const std::string& text) {
        // Depth-first: each child's text is tested by prefix before its own subtree is searched,
        // so the first match in that order wins. Returns nullptr when nothing matches.
        for (int i = 0; i < node.GetCount(); ++i) {
            if (node.GetItem(i)->Text.rfind(text, 0) == 0)
                return node.GetItem(i);
            if (const Te3_TreeNodeServer* below = Find(*node.GetItem(i), text))
                return below;
        }
        return nullptr;
    }

    Action ActionFor(int form) const {
        const auto found = actions.find(form);
        return found == actions.end() ? Action::Sign : found->second;
    }

    /// The base names of the files the client's component signed, in order.
    std::vector<std::string> SignedInputs() {
        // Keeps the file name after the last backslash, for example "P111.z" from
        // "C:\Users\filer\Temp\P111.z".
        std::vector<std::string> inputs;
        for (const std::string& item : SignItems())
            if (item.rfind("InFileName=", 0) == 0)
                inputs.push_back(item.substr(item.rfind('\\') + 1));
        return inputs;
    }

    /// How often an event was queued by the server, and how often the client sent it.
    std::pair<int, int> QueuedAndSent(const std::string& event) {
        // Counts over the whole history, so equal totals mean that every queued callback was sent
        // back exactly as often as it was queued.
        int queued = 0, sent = 0;
        for (const auto& exchange : client->History()) {
            sent += exchange.Event == event ? 1 : 0;
            for (const TOutputItem& item : exchange.Output)
                queued += item.Name == "Client._Callback" && item.Value == event ? 1 : 0;
        }
        return {queued, sent};
    }

    /// The form's stored ".sg1" and ".zg1" verified against the signer's certificate; the
    /// signed header zip's and data zip's "package-data.xml" (or "<bad>").
    std::string StoredSignedData(int form) {
        // Extracts the form's files of kind 1005 into a folder of its own, after committing admin
        // first. It then verifies ".sg1" and ".zg1" with the signer's certificate as CA and
        // requires the header content to hold only "pkgheader.xml". Any failure returns a text
        // starting with "<".
        const std::string folder = root.File("stored/" + std::to_string(form));
        fs::create_directories(folder);
        admin->Commit();
        if (!DBExtractFilesOfType(*admin, folder, form, 1005, nullptr))
            return "<none>";
        const std::string base = JoinPath(folder, "P" + std::to_string(form));
        std::string log;
        for (const char* ext : {".sg1", ".zg1"})
            if (RunOpenSslOutput({"cms", "-verify", "-binary", "-inform", "DER", "-in", base + ext,
                                  "-CAfile", pki.Pem("signer"), "-out", base + ext + ".out"},
                                 log) != 0)
                return std::string("<bad ") + ext + "> " + log;
        std::string header, data;
        if (RunProgramOutput({"unzip", "-Z1", base + ".sg1.out"}, header) != 0 ||
            Trim(header) != "pkgheader.xml")
            return "<bad header zip> " + header;
        if (RunProgramOutput({"unzip", "-p", base + ".zg1.out", "package-data.xml"}, data) != 0)
            return "<bad data zip>";
        return data;
    }

    std::unique_ptr<TSignDialogClient> dialog;
    /// The callbacks the preview's answer queued go out as soon as the preview is closed,
    /// before the answer to its closing is worked through (a client may send them as soon as
    /// it has applied the answer that queued them).
    bool callbacksRightAfterPreview = false;
    /// Runs in the dialog once the signatory is selected.
    std::function<void()> duringDialog;
    std::map<int, Action> actions;
    std::vector<int> previewed;
    std::vector<int> dialogs;
    std::vector<std::string> pendingWhileOpen;
    std::string heldAtSigning;
};

// Three new forms per case: 111 to 113, then 121 to 123, then 131 to 133. Only the second form's
// action changes from case to case.
TEST_F(MassSigningTest, EachSelectedFormPausesTheRunAtItsDialogAndIsSignedInTurn) {
    struct Case {
        const char* name;
        Action second;
        std::vector<int> previewed;
        std::vector<int> dialogs;
        std::string statuses;
    };
    const Case cases[] = {
        {"every dialog signs", Action::Sign, {1, 2, 3}, {1, 2, 3}, "RRR"},
        // Closing the dialog without a signature leaves that form; the run goes on.
        {"the second dialog closed unsigned", Action::CloseDialog, {1, 2, 3}, {1, 2, 3}, "RSR"},
        // A preview not confirmed ends the run.
        {"the second preview cancelled", Action::CancelPreview, {1, 2}, {1}, "RSS"},
    };
    int first = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        first += 10;
        const std::vector<int> forms = {first + 1, first + 2, first + 3};
        for (int form : forms)
            AddSignable(form);
        actions = {{forms[1], c.second}};
        previewed.clear();
        dialogs.clear();
        pendingWhileOpen.clear();
        heldAtSigning.clear();
        // The history keeps items from earlier cases; this count is cut off from the front later.
        const int signedBefore = static_cast<int>(SignedInputs().size());
        Show(forms[0], forms);

        Serve(client->Send("FMFrmMain_mniWorkSign_OnClick"));

        // The case lists use positions 1 to 3; in the first case, position 1 maps to form 111.
        const auto relative = [&](const std::vector<int>& ids) {
            std::vector<int> formsOf;
            for (int id : ids)
                formsOf.push_back(forms[static_cast<std::size_t>(id - 1)]);
            return formsOf;
        };
        EXPECT_EQ(previewed, relative(c.previewed));
        EXPECT_EQ(dialogs, relative(c.dialogs));
        // While a dialog was open the forms after it were still waiting.
        std::vector<std::string> waiting;
        // A dialog at position id leaves the forms after it waiting, joined by commas. In the
        // first case, dialog 1 expects "112,113" and dialog 3 an empty string.
        for (int id : c.dialogs) {
            std::string rest;
            for (std::size_t i = static_cast<std::size_t>(id); i < forms.size(); ++i)
                rest += (rest.empty() ? "" : ",") + std::to_string(forms[i]);
            waiting.push_back(rest);
        }
        EXPECT_EQ(pendingWhileOpen, waiting);
        // Signed one after the other: header, then data zip of each signed form.
        std::vector<std::string> signedNow = SignedInputs();
        signedNow.erase(signedNow.begin(), signedNow.begin() + signedBefore);
        // Each form left in status R adds its header zip and then its data zip, so the signings
        // alternate per form rather than all headers coming first.
        std::vector<std::string> expectedSigned;
        for (std::size_t i = 0; i < forms.size(); ++i)
            if (c.statuses[i] == 'R')
                for (const char* ext : {".z", ".zip"})
                    expectedSigned.push_back("P" + std::to_string(forms[i]) + ext);
        EXPECT_EQ(signedNow, expectedSigned);
        // One 'H' per signing: every pass ran while the dialog still held the run.
        EXPECT_EQ(heldAtSigning, std::string(expectedSigned.size(), 'H'));

        for (std::size_t i = 0; i < forms.size(); ++i) {
            const int form = forms[i];
            SCOPED_TRACE(form);
            EXPECT_EQ(Row(form).substr(0, 1), std::string(1, c.statuses[i]));
            if (c.statuses[i] == 'R') {
                EXPECT_EQ(SignedStored(form).size(), 3u);
                // The data each form's signature covers names its own signatory's certificate.
                const std::string data = StoredSignedData(form);
                EXPECT_NE(data.find(Signatory(form)), std::string::npos) << data;
                // Another form's signatory in this form's signed data would mean a dialog signed
                // the wrong package.
                for (int otherForm : forms)
                    if (otherForm != form) {
                        EXPECT_EQ(data.find(Signatory(otherForm)), std::string::npos) << data;
                    }
            } else {
                // Nothing of the run was kept.
                for (const std::string& file : StoredFiles(form))
                    EXPECT_EQ(file.find(":1005"), std::string::npos) << file;
            }
        }
        // The run is over; no step was queued twice or lost.
        EXPECT_TRUE(State().MassStop);
        EXPECT_EQ(State().MassList, "");
        EXPECT_EQ(State().LockedFormID, -1);
        EXPECT_FALSE(State().ApplicationDialog);
        EXPECT_FALSE(user->Database->InTransaction());
        // Equal counts: every mass-step callback the server queued was sent back, so none was lost
        // or doubled.
        const auto [queued, sent] = QueuedAndSent("FMFrmMain_ExecMain_ExecMassCommand");
        EXPECT_EQ(queued, sent);
        EXPECT_TRUE(BoxTexts().empty());
    }
}

// An unlock at three points inside a run must leave the run's files and open transaction alone, so
// the signature still completes and is committed; only after the run does an unlock clear the
// work.
TEST_F(MassSigningTest, TheFormLockReleaseLeavesAnOpenSigningRunItsPackageAndItsWork) {
    enum class Unlock { AfterPreview, DuringDialog, BetweenPasses };
    struct Case {
        const char* name;
        Unlock when;
    };
    const Case cases[] = {
        {"the preview's unlock sent as soon as the preview closes", Unlock::AfterPreview},
        {"an unlock sent while the dialog is open", Unlock::DuringDialog},
        {"an unlock sent between the header and the data pass", Unlock::BetweenPasses},
    };
    // One new form per case: 201, 202 and 203.
    int form = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AddSignable(++form);
        dialogs.clear();
        callbacksRightAfterPreview = c.when == Unlock::AfterPreview;
        std::vector<bool> workKeptAfterUnlock;
        // Sends the unlock and records whether the run's files survived it; finding either the
        // package data or the header zip counts as kept.
        const auto unlock = [&] {
            client->Send("FMFrmMain_UnlockForm");
            workKeptAfterUnlock.push_back(fs::exists(Work("package-data.xml")) ||
                                          fs::exists(Work("P" + std::to_string(form) + ".z")));
        };
        duringDialog = c.when == Unlock::DuringDialog ? std::function<void()>(unlock) : nullptr;
        std::vector<bool> chainOpenAfterUnlock;
        // Fires only on the data pass, once the header is signed and the data not yet.
        beforeSigning = [&] {
            if (c.when == Unlock::BetweenPasses && State().SigningPass == 2) {
                unlock();
                chainOpenAfterUnlock.push_back(user->Database->InTransaction());
            }
        };
        Show(form, {form});

        Serve(client->Send("FMFrmMain_mniWorkSign_OnClick"));

        EXPECT_EQ(dialogs, std::vector<int>{form});
        // The dialog listed the signatory; the signature was made, stored and committed.
        EXPECT_EQ(Row(form).substr(0, 1), "R");
        EXPECT_EQ(SignedStored(form).size(), 3u);
        const std::string data = StoredSignedData(form);
        EXPECT_NE(data.find(Signatory(form)), std::string::npos) << data;
        EXPECT_TRUE(BoxTexts().empty());
        EXPECT_FALSE(user->Database->InTransaction());
        // In AfterPreview the unlock arrives as a queued callback through Serve, not through this
        // lambda, so nothing is recorded there.
        if (c.when != Unlock::AfterPreview) {
            EXPECT_EQ(workKeptAfterUnlock, std::vector<bool>{true});
        }
        if (c.when == Unlock::BetweenPasses) {
            // The chain's work was not committed by the callback.
            EXPECT_EQ(chainOpenAfterUnlock, std::vector<bool>{true});
        }
        // Once the run is over the release empties the folders again.
        client->Send("FMFrmMain_UnlockForm");
        EXPECT_FALSE(fs::exists(Work("P" + std::to_string(form) + ".zg1")));
    }
}

// Forms in status R that carry only an older signed file are reverted, prepared again and signed
// in two passes. Each mass-command event advances the run by one form.
TEST_F(SigningSequenceTest, SignAndSendSignsEachReadyToSendFormThatHasNoSignedDataYet) {
    // Ready to send on a route without a signature, now filed online: its package is signed.
    PackageFiles package = SoundPackage();
    package["package-data.xml"] =
        "<package-data><d file=\"a.pdf\"/><signatories><signatory><name>J. Smith</name>"
        "</signatory></signatories></package-data>";
    const std::vector<int> forms = {61, 62};
    for (int form : forms) {
        AddPackage(form, 'R', package);
        // Signed as the route wanted: the signatories kept, nothing signed for sending.
        Store(form, "package-data.xml", SignedFileKind, package["package-data.xml"]);
        Store(form, "old-signed.sg1", SignedFileKind);
    }
    State().ClientTempDir = ClientTemp;
    State().CertificateIndex = 1;
    Show(forms[0], forms);
    Executor().StartMassCommand(*user, ExecCode::SignAndSend);
    // MassStop false: the run found forms to work on.
    ASSERT_FALSE(State().MassStop);
    // The run's signing part, one form per step: the first pass holds for each of them.
    for (int form : forms) {
        SCOPED_TRACE(form);
        const int before = signings;
        client->Send(MassCommandEvent);
        EXPECT_EQ(signings - before, 2);
        EXPECT_TRUE(BoxTexts().empty());
        EXPECT_EQ(Row(form).substr(0, 1), "R");
        const std::string base = "P" + std::to_string(form);
        EXPECT_EQ(SignedStored(form), (std::vector<std::string>{base + ".hsh:1005",
                                                                base + ".sg1:1005",
                                                                base + ".zg1:1005"}));
        ASSERT_TRUE(Verifies(Work(base + ".zg1"), Work("zg1.content")));
        // The data zip carries the package's documents, prepared again after the revert.
        const std::vector<std::string> entries = ZipEntries(Work("zg1.content"));
        for (const char* document : {"a.pdf", "package-data.xml"})
            EXPECT_NE(std::find(entries.begin(), entries.end(), document), entries.end())
                << document;
        EXPECT_FALSE(user->Database->InTransaction());
        EXPECT_TRUE(State().FirstPass);
    }
}

// Another connection holds an uncommitted update on the application's row, so the session's revert
// cannot write the status and the run has to stop.
TEST_F(SigningSequenceTest, SignAndSendStopsWhenTheDatabaseRefusesTheRevert) {
    PackageFiles package = SoundPackage();
    package["package-data.xml"] =
        "<package-data><d file=\"a.pdf\"/><signatories><signatory><name>J. Smith</name>"
        "</signatory></signatories></package-data>";
    AddPackage(63, 'R', package);
    Store(63, "package-data.xml", SignedFileKind, package["package-data.xml"]);
    Store(63, "old-signed.sg1", SignedFileKind);
    // Another session holds the application's row: the revert cannot set its status.
    auto holder = ConnectTestDatabase(databasePath);
    holder->StartTransaction();
    ASSERT_TRUE(holder->ExecSQL("UPDATE PatAppl SET AppStatus = 'R' WHERE ApplSeqNo = "
                                "(SELECT ApplSeqNo FROM Forms WHERE FormID = 63)"));
    State().ClientTempDir = ClientTemp;
    State().CertificateIndex = 1;
    Show(63, {63});
    Executor().StartMassCommand(*user, ExecCode::SignAndSend);
    ASSERT_FALSE(State().MassStop);
    client->Send(MassCommandEvent);
    // Rolled back only after the step, so the row stayed held for the whole of it.
    holder->Rollback();
    EXPECT_EQ(signings, 0) << "nothing is prepared or signed";
    const std::vector<std::string> texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Database error: ", 0), 0u) << texts[0];
    // The old signed file is still there: the refused revert removed nothing.
    EXPECT_EQ(SignedStored(63), std::vector<std::string>{"old-signed.sg1:1005"});
    EXPECT_EQ(Row(63).substr(0, 1), "R");
    EXPECT_EQ(State().LockedFormID, -1);
    EXPECT_TRUE(State().MassStop);
    EXPECT_FALSE(user->Database->InTransaction());
}

// Kinds 3 and 4 write "P<form>.hsh" into the work folder, while kinds 0 and 1 do not, and no kind
// writes it to the database folder; the data zip and the digest in "P<form>.xml" are the same for
// every kind.
TEST_F(SigningSequenceTest, DigestFileOnlyForOnlineAndCdrFiling) {
    struct Case {
        int kind;
        bool digestFile;
    };
    for (const Case c : {Case{3, true}, Case{4, true}, Case{0, false}, Case{1, false}}) {
        // Forms 13, 14, 10 and 11, in the order of the cases.
        const int form = 10 + c.kind;
        user->Options->FindFormItem(1, 1)->DefaultSender = c.kind;
        Ready(form, SignedWorkFolder());
        ASSERT_TRUE(Executor().BuildWadPackage(*user)) << c.kind;
        const std::string base = "P" + std::to_string(form);
        EXPECT_EQ(FileExists(Work(base + ".hsh")), c.digestFile) << c.kind;
        EXPECT_FALSE(FileExists(JoinPath(user->Options->DatabaseFolder, base + ".hsh"))) << c.kind;
        EXPECT_EQ(ZipEntries(Work(base + ".zip")), WadEntries) << c.kind;
        EXPECT_EQ(DigestIn(ReadFile(Work(base + ".xml"))), Sha1sumColon(Work(base + ".zip")))
            << c.kind;
    }
}

// The stored copy "P30.zi_" is unpacked. Its "X-" files are split by the prefix from
// PctPackagePrefix: "X-pkgh.xml" goes into the header zip, the other two into the data zip with
// claims.pdf and the image stored beside the copy, and "PCT101.pdf" is left out. No digest file is
// stored on this route.
TEST_F(SigningSequenceTest, PctPackageIsSignedFromItsStoredCopy) {
    // The stored copy carries the signed documents; the images live in the db folder.
    const std::string copyFolder = root.File("zi");
    for (const auto& [name, content] : PackageFiles{{"X-pkgh.xml", "<pkgheader/>"},
                                                    {"X-pkda.xml", "<package-data signed=\"1\"/>"},
                                                    {"X-requ.xml", "<request signed=\"1\"/>"},
                                                    {"PCT101.pdf", "%PDF form"},
                                                    {"claims.pdf", "%PDF claims"}})
        root.Write("zi/" + name, content);
    Ready(30, {}, 3);
    const std::string stored = root.File("zips/30/P30.zi_");
    ASSERT_TRUE(ZipFolder(stored, copyFolder, "*.*"));
    const std::string image = root.Write("img/fig1.JPG", "jpeg");
    admin->StartTransaction();
    ASSERT_TRUE(DBStoreFile(*admin, stored, 30, 1001));
    ASSERT_TRUE(DBStoreFile(*admin, image, 30, 1001));
    admin->Commit();
    State().PctPackagePrefix = "X";

    client->Send("FMFrmMain_Dummy");

    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_EQ(ZipEntries(Work("P30.zip")),
              (std::vector<std::string>{"X-pkda.xml", "X-requ.xml", "claims.pdf", "fig1.JPG"}));
    EXPECT_EQ(ZipEntries(Work("P30.z")), std::vector<std::string>{"X-pkgh.xml"});
    EXPECT_EQ(DigestIn(ReadFile(Work("X-pkgh.xml"))), Sha1sumColon(Work("P30.zip")));
    EXPECT_EQ(signings, 2);
    EXPECT_EQ(SignedStored(30), (std::vector<std::string>{"P30.sg1:1005", "P30.zg1:1005"}));
    // The request of the package went with the form's signed files.
    bool requestStored = false;
    for (const std::string& file : StoredFiles(30))
        requestStored = requestStored || file == "request.xml:1005";
    EXPECT_TRUE(requestStored);
}

TEST_F(SigningSequenceTest, DamagedPctCopyFailsUnlessADataZipIsStoredBesideIt) {
    // A stored "*_WAD.zip" makes the data zip count as built whatever happened before (kept
    // as the procedure has it).
    struct Case {
        const char* name;
        bool wadZip;
        bool built;
    };
    // Forms 34 and 35.
    int form = 33;
    for (const Case c : {Case{"damaged copy", false, false}, Case{"with a data zip", true, true}}) {
        Ready(++form, {}, 3);
        // A file that starts like a zip but cannot be unpacked as one.
        const std::string damaged =
            root.Write("zips/" + std::to_string(form) + "/P" + std::to_string(form) + ".zi_",
                       "PK\x03\x04 damaged");
        admin->StartTransaction();
        ASSERT_TRUE(DBStoreFile(*admin, damaged, form, 1001));
        if (c.wadZip) {
            ASSERT_TRUE(DBStoreFile(*admin, root.Write("wad/X_WAD.zip", "PK\x03\x04"), form, 1001));
        }
        admin->Commit();
        EXPECT_EQ(Executor().BuildWadPackage(*user), c.built) << c.name;
    }
}

// Each case enters at a different point (event, pass, operation, client disk). It must end with
// exactly one new box, the form unlocked, no signed files of this run and no open transaction.
TEST_F(SigningSequenceTest, FailuresEndWithTheirMessageAndReleaseTheForm) {
    struct Case {
        const char* name;
        PackageFiles work;
        int formAppl;
        std::string event;
        TValues values;
        int pass;
        int operation;
        std::string clientDisk;
        std::string text;
        int signings;
        Returned returned = Returned::Signed;
    };
    PackageFiles noHeader = SignedWorkFolder();
    noHeader.erase("pkgheader.xml");
    // The digest element under a prefix that names no namespace: the digest is written
    // beside it, and a reader of the header still finds the old one.
    PackageFiles digestElsewhere = SignedWorkFolder();
    digestElsewhere["pkgheader.xml"] =
        "<?xml version=\"1.0\"?><pkgheader><h:wad-message-digest>old</h:wad-message-digest>"
        "</pkgheader>";
    const std::string missingDisk = root.File("no-such-client-folder");
    const Case cases[] = {
        {"PDFs missing for an older build",
         SignedWorkFolder(),
         2,
         "FMFrmMain_Dummy",
         {},
         0,
         2,
         "",
         "Error creating of PDF file",
         0},
        {"header copy missing", noHeader, 1, "FMFrmMain_Dummy", {}, 0, 2, "", NotGeneratedText, 0},
        {"hand-over to the client failed",
         SignedWorkFolder(),
         1,
         "FMFrmMain_Dummy",
         {},
         0,
         2,
         missingDisk,
         NotGeneratedText,
         0},
        {"another operation after the header pass",
         SignedWorkFolder(),
         1,
         "FMFrmMain_Sign_OnSign",
         {{"Error", "False"}},
         1,
         0,
         "",
         NotGeneratedText,
         0},
        {"the component failed",
         SignedWorkFolder(),
         1,
         "FMFrmMain_Sign_OnSign",
         {{"Error", "True"}},
         1,
         2,
         "",
         "The signature could not be generated. All signatures are removed.",
         0},
        {"the signed data did not come back",
         SignedWorkFolder(),
         1,
         "FMFrmMain_Dummy",
         {},
         0,
         2,
         "",
         NotGeneratedText,
         2,
         Returned::Missing},
        {"the signed data came back empty",
         SignedWorkFolder(),
         1,
         "FMFrmMain_Dummy",
         {},
         0,
         2,
         "",
         NotGeneratedText,
         2,
         Returned::Empty},
        {"the signed data came back as garbage",
         SignedWorkFolder(),
         1,
         "FMFrmMain_Dummy",
         {},
         0,
         2,
         "",
         NotGeneratedText,
         2,
         Returned::Garbage},
        {"the data came back signed over other content",
         SignedWorkFolder(),
         1,
         "FMFrmMain_Dummy",
         {},
         0,
         2,
         "",
         NotGeneratedText,
         2,
         Returned::OtherContent},
        {"the header did not take the digest", digestElsewhere, 1, "FMFrmMain_Dummy", {}, 0, 2, "",
         NotGeneratedText, 0},
    };
    int form = 40;
    for (const Case& c : cases) {
        Ready(++form, c.work, c.formAppl, c.operation);
        // An old signed file is stored first, so the check after the loop can show whether a
        // failure removed it.
        Store(form, "old-signed.sig", 1005);
        // With pass 1, an OnSign event is taken as the answer to the header pass.
        State().SigningPass = c.pass;
        // An empty value keeps the fixture's client folder; a folder that does not exist makes the
        // hand-over fail.
        client->ClientDisk = c.clientDisk.empty() ? clientDisk : c.clientDisk;
        returned = c.returned;
        const std::size_t boxes = client->MessageBoxes().size();
        const int before = signings;
        client->AnswerMessageBox({});
        client->Send(c.event, c.values);
        ASSERT_EQ(client->MessageBoxes().size(), boxes + 1) << c.name;
        EXPECT_EQ(SplitArray(client->MessageBoxes().back().Value)[1], c.text) << c.name;
        EXPECT_EQ(signings - before, c.signings) << c.name;
        EXPECT_EQ(State().LockedFormID, -1) << c.name;
        EXPECT_TRUE(SignedStored(form).empty()) << c.name;
        EXPECT_FALSE(user->Database->InTransaction()) << c.name;
        // Only the cases with exactly this text are checked for status S here; the component
        // failure's longer text is covered by the checks after the loop.
        if (std::string(c.text) == NotGeneratedText) {
            EXPECT_EQ(Row(form).substr(0, 1), "S") << c.name;
        }
    }
    // Only the component's failure reverts the form, which drops its signed files.
    EXPECT_EQ(Row(45).substr(0, 1), "S");
    for (const std::string& file : StoredFiles(45))
        EXPECT_EQ(file.find("old-signed.sig"), std::string::npos);
    EXPECT_FALSE(StoredFiles(44).empty());
}

// The signatories are written through WriteSignaturesAndReopen, after which signing runs. The
// signed data document and the three signed files are committed together or not at all, and a run
// without a data document stores nothing and shows no box.
TEST_F(SigningSequenceTest, SignaturesAreCommittedOnlyWithTheSignedFiles) {
    struct Case {
        const char* name;
        Returned returned;
        bool stored;
        std::string box;
        bool dataDocument = true;
    };
    const Case cases[] = {
        {"signed", Returned::Signed, true, ""},
        {"the component failed", Returned::ComponentError, false,
         "The signature could not be generated. All signatures are removed."},
        {"the data came back signed over other content", Returned::OtherContent, false,
         NotGeneratedText},
        {"no data document to sign", Returned::Signed, false, "", false},
    };
    // The signing dialog hands the signatories over; this event stands for its closing step.
    TSignPersonList persons;
    // One typed-text signature for "J. Smith", which a successful case's data zip must carry.
    auto person = std::make_unique<TSignPerson>();
    person->AppName = "a1";
    person->Name = "J. Smith";
    person->SignType = SignTypedText;
    person->SignatureKind = SignatureTextString;
    person->Signature = "/J. Smith/";
    persons.emplace_back("a1", std::move(person));
    // A test-only event calls WriteSignaturesAndReopen inside a client round trip, where the
    // dialog's closing step would run it.
    user->SetUserHandler("Test_SignatoriesSaved", [&](TServerUser&) {
        Executor().WriteSignaturesAndReopen(*user, persons);
    });
    PackageFiles work = SignedWorkFolder();
    work["package-data.xml"] = "<package-data><d file=\"a.pdf\"/><signatories/></package-data>";
    int form = 80;
    PackageFiles noData = work;
    noData.erase("package-data.xml");
    for (const Case& c : cases) {
        Ready(++form, c.dataDocument ? work : noData);
        // Switch is cleared, so this takes the interactive path, not the silent run; MassCode Sign
        // must come out of the run unchanged.
        State().Switch.clear();
        State().LockedFormID = form;
        State().MassCode = ExecCode::Sign;
        returned = c.returned;
        const std::size_t boxes = client->MessageBoxes().size();
        client->AnswerMessageBox({});
        client->Send("Test_SignatoriesSaved");

        std::vector<std::string> texts = BoxTexts();
        // Boxes left by earlier cases are dropped by their count.
        texts.erase(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(boxes));
        EXPECT_EQ(texts,
                  c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box})
            << c.name;
        EXPECT_FALSE(user->Database->InTransaction()) << c.name;
        EXPECT_EQ(State().LockedFormID, -1) << c.name;
        EXPECT_EQ(State().MassCode, ExecCode::Sign) << c.name;
        // Seen from another connection: the signed data document with the signed files, or
        // nothing of this run.
        const std::vector<std::string> stored = StoredFiles(form);
        const bool dataStored =
            std::find(stored.begin(), stored.end(), "package-data.xml:1005") != stored.end();
        EXPECT_EQ(dataStored, c.stored) << c.name;
        EXPECT_EQ(SignedStored(form).size(), c.stored ? 3u : 0u) << c.name;
        EXPECT_EQ(Row(form).substr(0, 1), c.stored ? "R" : "S") << c.name;
        if (c.stored) {
            std::string data;
            ASSERT_EQ(RunProgramOutput({"unzip", "-p", Work("P" + std::to_string(form) + ".zip"),
                                        "package-data.xml"},
                                       data),
                      0);
            EXPECT_NE(data.find("J. Smith"), std::string::npos) << data;
        }
    }
}

// With DirectSigning off, confirming the preview creates the signing dialog, shows it modally and
// frees it, in that order. With it on, Operation becomes 2 and both passes run at once with no
// dialog.
TEST_F(SigningSequenceTest, PreviewConfirmedOpensTheDialogOrSignsDirectly) {
    AddPackage(90, 'S', SoundPackage());
    Show(90);
    Executor().LoadSelectedForm(*user, 20324);
    State().DirectSigning = false;
    client->Send("FMFrmMain_ExecMain_ExitViewPDFList", {{"ModalResult", "True"}});
    const auto& out = client->History().back().Output;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (TOutputItem{"Client._CreateFormModal", "FMSignApp<|>FMFrmSignApp"}));
    EXPECT_EQ(out[1],
              (TOutputItem{"FMFrmSignApp._ShowModal", "FMFrmMain_ExecMain_ExitFormSignApp"}));
    EXPECT_EQ(out[2], (TOutputItem{"FMFrmSignApp._Free", ""}));

    // Sign-and-send signs without the dialog: the data zip is built at once.
    Ready(91, SignedWorkFolder());
    State().DirectSigning = true;
    State().FirstPass = false;
    // Starts at 0, so the 2 checked below can only come from the confirmation.
    State().Operation = 0;
    client->Send("FMFrmMain_ExecMain_ExitViewPDFList", {{"ModalResult", "True"}});
    EXPECT_EQ(State().Operation, 2);
    EXPECT_EQ(signings, 2);
    EXPECT_EQ(SignedStored(91).size(), 3u);
}

// With formAppl 2, the data zip takes the PDFs stored with the form as well as the usual four
// entries; the "PDFs missing" failure case is this route without such a PDF.
TEST_F(SigningSequenceTest, OlderBuildSignsWithItsStoredPdfs) {
    Ready(7, SignedWorkFolder(), 2);
    Store(7, "Rendered.PDF", 1005, "%PDF rendered");
    client->Send("FMFrmMain_Dummy");
    EXPECT_TRUE(BoxTexts().empty());
    EXPECT_EQ(signings, 2);
    std::vector<std::string> withStored = WadEntries;
    withStored.push_back("Rendered.PDF");
    std::sort(withStored.begin(), withStored.end());
    EXPECT_EQ(ZipEntries(Work("P7.zip")), withStored);
}

// Online (3) and CD-R (4) forms open the preview and keep the form locked, while diskette (0) and
// a kind-1 form with its own route go straight to R. A kind-1 form routed "CDR", in either letter
// case, gets the save-as-ready box, and a draft stays as it was.
TEST_F(SigningSequenceTest, SignCommandFollowsTheRouteOfTheForm) {
    struct Case {
        const char* name;
        char status;
        int kind;
        const char* sender;
        bool stored;
        std::string status_after;
        std::string box;
        bool preview;
    };
    const Case cases[] = {
        {"draft", 'F', 3, "", true, "F", "", false},
        {"online", 'S', 3, "", true, "S", "", true},
        {"CD-R", 'S', 4, "", true, "S", "", true},
        {"diskette", 'S', 0, "", true, "R", "", false},
        {"own route", 'S', 1, "Post", true, "R", "", false},
        {"another kind routed CDR", 'S', 1, "CDR", true, "S",
         "Please save as ready to sign in the form", false},
        {"another kind routed cdr", 'S', 1, "cdr", true, "S",
         "Please save as ready to sign in the form", false},
        {"no stored package", 'S', 3, "", false, "S",
         "The specified form cannot be loaded from the database", false},
    };
    int form = 60;
    for (const Case& c : cases) {
        ++form;
        user->Options->FindFormItem(1, 1)->DefaultSender = c.kind;
        // Without a stored package, the load fails with the cannot-load box and the status stays
        // S.
        if (c.stored)
            AddPackage(form, c.status, SoundPackage());
        else
            AddForm(form, c.status);
        Exec("UPDATE Forms SET Sender = :S WHERE FormID = :F",
             {{"S", Variant(std::string(c.sender))}, {"F", Variant(form)}});
        Show(form);
        // Unlocked before each command, so the check afterwards shows whether this command locked
        // the form.
        State().LockedFormID = -1;
        Executor().ExecCommand(*user, 20324);
        const std::vector<std::string> output = TakeOutput();
        const std::vector<std::string> boxes = Boxes(output);
        EXPECT_EQ(Row(form).substr(0, 1), c.status_after) << c.name;
        if (c.box.empty()) {
            EXPECT_TRUE(boxes.empty()) << c.name;
        } else {
            ASSERT_EQ(boxes.size(), 1u) << c.name;
            EXPECT_NE(boxes[0].find(c.box), std::string::npos) << c.name << boxes[0];
        }
        // The preview is recognised by the unlock callback it queues.
        const bool previewed = Has(output, "Client._Callback=FMFrmMain_UnlockForm");
        EXPECT_EQ(previewed, c.preview) << c.name;
        EXPECT_EQ(State().LockedFormID, c.preview ? form : -1) << c.name;
        // Ready to send at once: every session hears of it (this one included).
        const bool readyNow = c.status_after == "R";
        EXPECT_EQ(Has(output, "FMFrmMain.Cursor=0"), readyNow) << c.name;
        if (readyNow) {
            EXPECT_EQ(Value("SELECT Retry FROM Forms WHERE FormID = :F", form), "3") << c.name;
        }
    }
}

} // namespace
} // namespace eqir::test
