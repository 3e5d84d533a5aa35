/*
 * Tests server-user commands on ApplicationFixture: file copy sequences played by a scripted
 * client, the InitStr engine command, translated message boxes, the format function FormatText and
 * the client command vocabulary. FileListTest registers two screen handlers. One starts a copy of
 * the files Run was given, and the other records the ModalResult of the done event. Run then
 * answers each copy command in turn. MessageBoxTest builds a small dictionary with a German column
 * and reads the last output item back as its name and pipe-joined values.
 */
#include "application_fixture.h"
#include "multilang/dictionary_builder.h"
#include "output_item_print.h"

#include "foundation/base64.h"
#include "multilang/translation.h"
#include "platform/exception.h"
#include "server/session/client_commands.h"

namespace eqir::test {
namespace {

// ---------------------------------------------------------------- file lists

class FileListTest : public ApplicationFixture {
protected:
    FileListTest() {
        user = App().AddUser();
        user->IsLoggedIn = true;
        // A screen handler starts the copy; the done event records what it saw.
        user->SetUserHandler("Test_Start", [this](TServerUser& u) {
            TStringList files;
            for (const auto& f : files_)
                files.Add(f);
            // toServer_ picks the direction: into the user's temp "in" folder, or out to a fixed
            // client folder. Both name Test_Done as the event raised at the end.
            if (toServer_)
                u.ReceiveFilesFromClient(u.TempDir + "in", files, collect_, "Test_Done");
            else
                u.SendFilesToClient("C:\\out\\", files, collect_, "Test_Done");
        });
        user->SetUserHandler("Test_Done", [this](TServerUser& u) {
            doneResults.push_back(u.GetInputBool("ModalResult"));
        });
    }
    ~FileListTest() override { user.reset(); }

    /// Starts a copy and answers each copy command with the next result; returns the copy
    /// commands the engine was given, in order.
    std::vector<TOutputItem> Run(std::vector<std::string> files, bool collect, bool toServer,
                                 const std::vector<bool>& results) {
        files_ = std::move(files);
        collect_ = collect;
        toServer_ = toServer;
        TScriptedClient client(*user);
        std::vector<TOutputItem> commands;
        // Only copy commands are kept, and any other output of each round is dropped.
        auto take = [&](const std::vector<TOutputItem>& out) {
            for (const auto& item : out)
                if (item.Name == "Client._SendFile" || item.Name == "Client._ReceiveFile")
                    commands.push_back(item);
        };
        take(client.Send("Test_Start"));
        // Each result answers the latest copy command. The loop stops once Test_Done has run, so
        // results the engine never asked for are not sent.
        for (bool ok : results) {
            if (!doneResults.empty())
                break;
            // ModalResult "1" reports that the copy succeeded, and "0" that it failed.
            take(client.Send("ServerUser_OnSendFiles", {{"ModalResult", ok ? "1" : "0"}}));
        }
        return commands;
    }

    std::shared_ptr<TServerUser> user;
    std::vector<bool> doneResults;

private:
    std::vector<std::string> files_;
    bool collect_ = false;
    bool toServer_ = true;
};

TEST_F(FileListTest, CopySequence) {
    const std::vector<std::string> three = {"C:\\docs\\a.pdf", "C:\\docs\\b.pdf", "D:/x/c.pdf"};
    // Without collect, the sequence ends at the failed command. With collect, every file is still
    // tried and failure is reported at the end. In every case Test_Done runs exactly once.
    const struct {
        const char* name;
        bool collect;
        std::vector<bool> results;
        std::size_t commands;
        bool done;
    } cases[] = {
        {"all copied", false, {true, true, true}, 3, true},
        {"second fails, stop at once", false, {true, false, true}, 2, false},
        {"second fails, every file tried", true, {true, false, true}, 3, false},
        {"collected, all copied", true, {true, true, true}, 3, true},
        {"first fails, stop at once", false, {false}, 1, false},
    };
    for (const auto& c : cases) {
        doneResults.clear();
        const auto commands = Run(three, c.collect, true, c.results);
        EXPECT_EQ(commands.size(), c.commands) << c.name;
        EXPECT_EQ(doneResults, std::vector<bool>{c.done}) << c.name;
    }
}

// Each command is the client path, the server path and the answer event, joined by "<|>". The
// destination keeps only the file name, split off at either kind of slash.
TEST_F(FileListTest, CommandsNameTheClientFileFirst) {
    const std::string in = user->TempDir + "in/";
    EXPECT_EQ(
        Run({"C:\\docs\\a.pdf", "D:/x/c.pdf"}, false, true, {true, true}),
        (std::vector<TOutputItem>{
            {"Client._SendFile", "C:\\docs\\a.pdf<|>" + in + "a.pdf<|>ServerUser_OnSendFiles"},
            {"Client._SendFile", "D:/x/c.pdf<|>" + in + "c.pdf<|>ServerUser_OnSendFiles"}}));
    doneResults.clear();
    EXPECT_EQ(
        Run({"/srv/files/r.xml"}, false, false, {true}),
        (std::vector<TOutputItem>{{"Client._ReceiveFile",
                                   "C:\\out\\r.xml<|>/srv/files/r.xml<|>ServerUser_OnSendFiles"}}));
    EXPECT_EQ(doneResults, std::vector<bool>{true});
}

// With no files, nothing is sent and the done event runs at once with failure, even with collect
// set.
TEST_F(FileListTest, AnEmptyListEndsAtOnceWithoutSuccess) {
    EXPECT_TRUE(Run({}, true, true, {}).empty());
    EXPECT_EQ(doneResults, std::vector<bool>{false});
}

// ---------------------------------------------------------------- engine commands

using EngineCommandTest = ApplicationFixture;

TEST_F(EngineCommandTest, InitStrTakesLinesAndDecodesTheReferenceNumber) {
    auto user = App().AddUser();
    // InitStr splits its input on "||" into lines and returns an empty string. referencenumber_b64
    // is decoded into an added referencenumber line.
    EXPECT_EQ(user->ICommandGUIEngine("E", "a=1||referencenumber_b64=" + EncodeStringBase64("X"),
                                      "1", "initstr"),
              "");
    EXPECT_EQ(user->InitStr.Text(), "a=1\r\nreferencenumber_b64=WA==\r\nreferencenumber=X\r\n");
    EXPECT_EQ(user->LocalID, 0);

    // The decoded reference number replaces the existing referencenumber line rather than adding a
    // second one, so four lines remain. localid sets LocalID.
    user->ICommandGUIEngine("E",
                            "referencenumber=old||referencenumber_b64=" +
                                EncodeStringBase64("new") + "||localid=42||Password=pw",
                            "1", "InitStr");
    EXPECT_EQ(user->InitStr.Values("referencenumber"), "new");
    EXPECT_EQ(user->InitStr.Count(), 4);
    EXPECT_EQ(user->LocalID, 42);
    // The log entry keeps the input as given but masks the Password value with asterisks.
    EXPECT_EQ(ServerLog().back(), "L3 UID: " + user->UserID +
                                      " CommandGUIEngine   InitStr\n\nInput parameters: \n"
                                      "referencenumber=old||referencenumber_b64=" +
                                      EncodeStringBase64("new") +
                                      "||localid=42||Password=********");

    // Other commands do nothing; a local id that is no number reaches the transport.
    user->ICommandGUIEngine("E", "localid=7", "1", "Other");
    EXPECT_EQ(user->LocalID, 42);
    // A localid that is not a number throws EConvertError out of the call instead of being
    // ignored.
    EXPECT_THROW(user->ICommandGUIEngine("E", "localid=abc", "1", "InitStr"), EConvertError);
}

// ---------------------------------------------------------------- message boxes

class MessageBoxTest : public ApplicationFixture {
protected:
    MessageBoxTest() {
        // Keys carry the SRC.MSG. prefix. Titles sit under Title. and buttons under Button. with
        // their & kept, and a .Check suffix holds the check box text.
        const std::string file = root.Write(
            "config/test.lgf",
            DictionaryBuilder({{"Unilang:", "Un"}, {"Unitext:", "Ut"}, {"German:", "Ge"}})
                .Add({"SRC.MSG.Title.Warning", "Warning", "Warnung"})
                .Add({"SRC.MSG.Unit1.ShowMessage.1", "Text", "Übersetzter Text"})
                .Add({"SRC.MSG.Unit1.ShowMessage.1.Check", "Check", "Nicht mehr zeigen"})
                .Add({"SRC.MSG.Unit1.ShowMessage.2", "Text", "Datei %s hat %d Seiten"})
                .Add({"SRC.MSG.Button.&Yes", "Yes", "&Ja"})
                .Add({"SRC.MSG.Button.&No", "No", "&Nein"})
                .Bytes());
        // Translation is started before the dictionary is set. The destructor ends it only after
        // releasing the user.
        App().InitTranslation();
        App().SetDictionaryFile(file);
        user = App().AddUser();
        user->SetLanguage(3); // German; keys are written in language 0
    }
    ~MessageBoxTest() override {
        user.reset();
        App().DoneTranslation();
    }
    // An empty trailing value, such as a missing event name, shows as a final '|'.
    std::string Last() const {
        const auto& item = user->Output.Objects(user->Output.Count() - 1);
        std::string joined;
        for (const Variant& v : item.Value.AsArray())
            joined += (joined.empty() ? "" : "|") + v.AsString();
        return user->Output.Names(user->Output.Count() - 1) + ":" + joined;
    }

    std::shared_ptr<TServerUser> user;
};

TEST_F(MessageBoxTest, FlagsChooseWhatIsTranslated) {
    // With flags 9 the title and buttons are translated but the given text stays. With 15 the text
    // is translated too, and the event name is the last value.
    user->ShowMessage("Unit1.ShowMessage.1", "Warning", 9, "", "&Yes,&No", "0", "Original");
    EXPECT_EQ(Last(), "Client._ShowMessage:Warnung|Original|0|&Ja,&Nein|");

    user->ShowMessage("Unit1.ShowMessage.1", "Warning", 15, "Cb_Event", "&Yes,&No", "0",
                      "Original");
    EXPECT_EQ(Last(), "Client._ShowMessage:Warnung|Übersetzter Text|0|&Ja,&Nein|Cb_Event");

    // Under 15 the check box text is also taken from the key with .Check added. Under 9 the given
    // check text stays.
    user->ShowMessageCheck("Unit1.ShowMessage.1", "Warning", 15, "Cb", "&Yes,&No", "0",
                           "Do not show again", "Original");
    EXPECT_EQ(Last(),
              "Client._ShowMessageCheck:Warnung|Übersetzter Text|Nicht mehr zeigen|0|&Ja,&Nein|Cb");

    user->ShowMessageCheck("Unit1.ShowMessage.1", "Warning", 9, "", "&Yes", "0",
                           "Do not show again", "Original");
    EXPECT_EQ(Last(), "Client._ShowMessageCheck:Warnung|Original|Do not show again|0|&Ja|");
}

TEST_F(MessageBoxTest, FormattedMessagesAreTranslatedFirst) {
    // The format is looked up first and then filled, so the German word order carries the
    // arguments: "Datei a.pdf hat 3 Seiten".
    user->ShowMessageFmt("Unit1.ShowMessage.2", "Warning", 2, "", {Variant("a.pdf"), Variant(3)},
                         "&Yes", "0", "File %s has %d pages");
    EXPECT_EQ(Last(), "Client._ShowMessage:Warnung|Datei a.pdf hat 3 Seiten|0|&Ja|");
}

TEST_F(MessageBoxTest, WithoutADictionaryTheTextsStay) {
    // Without translation every text passes through unchanged. Translation is started again so the
    // destructor's DoneTranslation has a match.
    App().DoneTranslation();
    user->ShowMessage("Unit1.ShowMessage.1", "Warning", 15, "", "&Yes,&No", "0", "Original");
    EXPECT_EQ(Last(), "Client._ShowMessage:Warning|Original|0|&Yes,&No|");
    App().InitTranslation();
}

// Covered: width, left alignment, an explicit argument index as in "%1:s", precision on integers
// as zero padding, uppercase hex and fixed decimals.
TEST(FormatTextTest, FormatsLikeTheProgramsFormat) {
    const struct {
        const char* format;
        std::vector<Variant> args;
        const char* result;
    } cases[] = {
        {"%s has %d", {Variant("a"), Variant(3)}, "a has 3"},
        {"100%%", {}, "100%"},
        {"[%5s][%-3d]", {Variant("ab"), Variant(7)}, "[   ab][7  ]"},
        {"%1:s %0:s", {Variant("x"), Variant("y")}, "y x"},
        {"%.3d|%x", {Variant(7), Variant(255)}, "007|FF"},
        {"%.2f", {Variant(2.5)}, "2.50"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatText(c.format, c.args), c.result) << c.format;
    // Too few arguments, an argument of the wrong type, or a lone trailing % throws EConvertError.
    EXPECT_THROW(FormatText("%s %s", {Variant("only one")}), EConvertError);
    EXPECT_THROW(FormatText("%d", {Variant("text")}), EConvertError);
    EXPECT_THROW(FormatText("50%", {}), EConvertError);
}

TEST(ClientCommandTest, TheVocabularyIsKnownInAnyCase) {
    EXPECT_TRUE(IsClientCommand("Client._ShowMessage"));
    EXPECT_TRUE(IsClientCommand("Client._CallBack"));
    // A dotted property name and an unknown name under Client._ are not commands.
    EXPECT_FALSE(IsClientCommand("mniOpen.Enabled"));
    EXPECT_FALSE(IsClientCommand("Client._Unknown"));
}

} // namespace
} // namespace eqir::test
