/*
 * Tests how a session reads the values text of an event into INPUT, runs the event's handler and
 * writes OUTPUT back as answer text. The text is a "{" line and a ";" line, then name, value and
 * separator lines in turn, ended by "}" where a name is due. In it, "||" stands for a line break,
 * "snil" for empty text, and names are upper-cased. Events go in as text or as a memory stream
 * whose line table is parsed the same way, and the Probe handler records what INPUT held. Other
 * tests cover storage reused between events, text that ends early, how OUTPUT values are written,
 * and what is logged when reading or writing fails.
 */
#include "session_fixture.h"

#include "platform/datetime.h"
#include "platform/exception.h"

#include <algorithm>

namespace eqir::test {
namespace {

using TokenItems = std::vector<std::pair<std::string, std::string>>;

class TokenTextTest : public SessionFixture {
protected:
    TokenTextTest() {
        user = NewLoggedInSession();
        // Counts runs and copies INPUT as name and text pairs, so a test sees exactly what the
        // handler was given.
        user->SetUserHandler("Probe", [this](TServerUser& u) {
            ++probeRuns;
            seen.clear();
            for (const auto& e : u.Input)
                seen.emplace_back(e.Name, e.Object.Value.AsString());
        });
    }

    std::unique_ptr<TServerUser> user;
    TokenItems seen;
    int probeRuns = 0;
};

TEST_F(TokenTextTest, TheNineLineExampleParsesAndIsWrittenBackLineForLine) {
    const std::string nine = "{\r\n;\r\nA\r\nx\r\n;\r\nB\r\nsnil\r\n;\r\n}\r\n";
    user->SetUserHandler("Echo", [](TServerUser& u) {
        for (const auto& e : u.Input)
            u.AddOutput(e.Name, e.Object.Value);
    });
    // Echo writes INPUT back as OUTPUT and gives back the same nine lines, with B's empty value
    // returning as snil.
    EXPECT_EQ(user->IExecuteEvent("", "", "", "Echo", nine), nine);
    user->IExecuteEvent("", "", "", "Probe", nine);
    EXPECT_EQ(seen, (TokenItems{{"A", "x"}, {"B", ""}}));
}

TEST_F(TokenTextTest, ValuesTextsParseIntoInputInOrder) {
    const struct {
        const char* name;
        const char* text;
        TokenItems expected;
    } cases[] = {
        {"breaks and empty text", "{\r\n;\r\nname\r\na||b\r\n;\r\nempty\r\nsnil\r\n;\r\n}",
         {{"NAME", "a\r\nb"}, {"EMPTY", ""}}},
        {"a value line } is a value", "{\r\n;\r\nN\r\n}\r\n;\r\n}", {{"N", "}"}}},
        {"names upper-cased, values kept", "{\r\n;\r\nmiXed\r\n  v  \r\n;\r\n}",
         {{"MIXED", "  v  "}}},
        {"duplicates kept", "{\r\n;\r\nA\r\n1\r\n;\r\na\r\n2\r\n;\r\n}", {{"A", "1"}, {"A", "2"}}},
        {"LF and CR separate lines too", "{\n;\rA\n1\n;\n}", {{"A", "1"}}},
        {"the end marker is trimmed", "{\r\n;\r\nA\r\n1\r\n;\r\n }\t", {{"A", "1"}}},
        {"no items", "{\r\n;\r\n}", {}},
        {"first two lines are not checked", "x\r\ny\r\nA\r\n1\r\n;\r\n}", {{"A", "1"}}},
        {"separator line is not checked", "{\r\n;\r\nA\r\n1\r\nzz\r\nB\r\n2\r\n;\r\n}",
         {{"A", "1"}, {"B", "2"}}},
        {"empty values text", "", {}},
    };
    // The end marker is looked for only where a name is due, so a value "}" is kept. The first two
    // lines and every separator line are skipped unchecked, and empty text still runs the handler
    // with no items.
    for (const auto& c : cases) {
        // Preset so that a handler that did not run leaves a visible stale item.
        seen = {{"stale", "stale"}};
        probeRuns = 0;
        // A run with no output answers the empty answer plus a final CR LF.
        EXPECT_EQ(user->IExecuteEvent("", "", "", "Probe", c.text), EmptyAnswer.data() + std::string("\r\n"))
            << c.name;
        EXPECT_EQ(probeRuns, 1) << c.name;
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST_F(TokenTextTest, MixedLineBreaksAndLongLinesReachTheHandlerAsTheLineTableReadsThem) {
    // Lines of 5,000 bytes, halves joined by bars, and lines of 16, 17 and 21 bytes test how lines
    // are split at CR, LF and CR LF.
    const std::string longValue(5000, 'v');
    const std::string halfA(2500, 'a'), halfB(2500, 'b');
    const std::string sixteen = "0123456789abcdef", seventeen = sixteen + "g",
                      twentyOne = sixteen + "ghijk";
    const struct {
        const char* name;
        std::string text;
        TokenItems expected;
    } cases[] = {
        {"lone CRs only", "{\r;\rA\rx\r;\r}", {{"A", "x"}}},
        {"bars beside every kind of break", "{\r\n;\r\nA\r\nx||y\n;\rB\r\n||\r\n;\n}",
         {{"A", "x\r\ny"}, {"B", "\r\n"}}},
        {"5,000-byte lines ended by CR and by LF",
         "{\r;\rLONG\r" + longValue + "\r;\rMID\n" + halfA + "||" + halfB + "\n;\n}",
         {{"LONG", longValue}, {"MID", halfA + "\r\n" + halfB}}},
        {"a name with bars and an empty name", "{\r\n;\r\na||b\r\nv\r\n;\r\nsnil\r\nw\r\n;\r\n}",
         {{"A\r\nB", "v"}, {"", "w"}}},
        {"only snil itself is the empty text",
         "{\r\n;\r\nA\r\nSNIL\r\n;\r\nB\r\nsnilx\r\n;\r\nC\r\n snil\r\n;\r\n}",
         {{"A", "SNIL"}, {"B", "snilx"}, {"C", " snil"}}},
        {"lines of 16, 17 and 21 bytes, lone CR after the 17th byte, LF after the 21st",
         "{\r\n;\r\nA\r\n" + sixteen + "\r\n;\r\nB\r\n" + seventeen + "\r;\nC\r\n" + twentyOne +
             "\n;\r}",
         {{"A", sixteen}, {"B", seventeen}, {"C", twentyOne}}},
        {"a CR inside the first 16 bytes of a long line",
         "{\r\n;\r\nA\r\nab\r" + longValue + "\r\n}", {{"A", "ab"}}},
        {"the text ends without a break", "{\r\n;\r\nA\r\n" + longValue + "\r\n;\r\n}",
         {{"A", longValue}}},
    };
    // In the case with a CR inside the first 16 bytes, "ab" is A's value, the long line is taken
    // as the separator, and the "}" line ends the text.
    for (const auto& c : cases) {
        seen = {{"stale", "stale"}};
        probeRuns = 0;
        EXPECT_EQ(user->IExecuteEvent("", "", "", "Probe", c.text),
                  std::string(EmptyAnswer) + "\r\n")
            << c.name;
        EXPECT_EQ(probeRuns, 1) << c.name;
        EXPECT_EQ(seen, c.expected) << c.name;
        // The stream form, through its line table, reads the same.
        TMemoryTextStream stream;
        // The same text loaded into a stream's line table must parse to the same items.
        stream.Lines.SetText(c.text);
        // INPUT is cleared first because the stream parse is called directly.
        user->Input.Clear();
        user->ParsingStream(stream);
        TokenItems fromStream;
        for (const auto& e : user->Input)
            fromStream.emplace_back(e.Name, e.Object.Value.AsString());
        EXPECT_EQ(fromStream, c.expected) << c.name;
    }
}

TEST_F(TokenTextTest, ValuesWhoseBreaksFallAroundEveryBlockEdgeReachTheHandlerAsSent) {
    // The values are looked at 64 bytes at a time: a value of every length from 0 to 140 puts
    // the breaks after it (CR LF, CR or LF) on each side of the edges at 64 and 128, a CR LF
    // split by one among them; names past 127, with bars, empty; a value of 70,000 bytes.
    const std::string nonAscii = "n\xc3\xa4m\xe2\x82\xac";
    // Each length from 0 to 140 is sent with each kind of break, and an empty value is sent as
    // snil.
    const char* const breaks[] = {"\r\n", "\r", "\n"};
    int texts = 0;
    for (std::size_t length = 0; length <= 140; ++length) {
        for (const char* lineBreak : breaks) {
            const std::string value(length, static_cast<char>('a' + length % 26));
            const std::string br = lineBreak;
            // The second name's non-ASCII bytes stay as they are, and the third value ends in a
            // single bar, which is kept.
            const std::string text = "{" + br + ";" + br + "first" + br +
                                     (value.empty() ? "snil" : value) + br + ";" + br +
                                     nonAscii + br + "x||y" + br + ";" + br + "b||c" + br +
                                     value + "|" + br + ";" + br + "}" + br;
            seen = {{"stale", "stale"}};
            probeRuns = 0;
            user->IExecuteEvent("", "", "", "Probe", text);
            EXPECT_EQ(probeRuns, 1) << length;
            EXPECT_EQ(seen, (TokenItems{{"FIRST", value},
                                        {"N\xc3\xa4M\xe2\x82\xac", "x\r\ny"},
                                        {"B\r\nC", value + "|"}}))
                << length << " "
                << (br == "\r\n" ? "CR LF"
                    : br == "\r" ? "CR"
                                 : "LF");
            ++texts;
        }
    }
    // 141 lengths times 3 kinds of break.
    EXPECT_EQ(texts, 141 * 3);
    const std::string huge(70000, 'h');
    // A value of 70,000 bytes, then a snil name with a snil value, which gives an empty name with
    // empty text.
    user->IExecuteEvent("", "", "", "Probe", "{\r\n;\r\nH\r\n" + huge + "\r\n;\r\nsnil\r\nsnil\r\n;\r\n}");
    EXPECT_EQ(seen, (TokenItems{{"H", huge}, {"", ""}}));
}

TEST_F(TokenTextTest, NamesReachTheHandlerWithTheirBarsAsBreaksAndOnlyAsciiLettersUpperCased) {
    const std::string forty(40, 'q'), fortyUpper(40, 'Q');
    const struct {
        std::string line;
        std::string name;
    } cases[] = {
        {"mIxEd_09-z{}`@[", "MIXED_09-Z{}`@["}, // the bytes just past 'z' and before 'a' kept
        {"snil", ""},
        {"Snil", "SNIL"},
        {"snil ", "SNIL "},
        {"a||b", "A\r\nB"},
        {"||", "\r\n"},
        {"|a|", "|A|"},
        {"a|||b", "A\r\n|B"},
        {"x||", "X\r\n"},
        {"\xc3\xa4\xc3\x9f\xe2\x82\xac-e", "\xc3\xa4\xc3\x9f\xe2\x82\xac-E"},
        {forty, fortyUpper},
        {forty + "||" + forty, fortyUpper + "\r\n" + fortyUpper},
        {forty + "|", fortyUpper + "|"},
    };
    // Each name after one longer and one with bars, so what a kept name held before is gone.
    const std::string before = "{\r\n;\r\n" + forty + forty + "\r\n1\r\n;\r\n}";
    // Bars are paired from the left, so "a|||b" gives a break and then a single bar. Only the
    // exact lower-case "snil" is the empty name, and only a to z are upper-cased.
    for (const auto& c : cases) {
        // An 80-character name and then a name with bars come first, so a short name cannot show
        // leftovers of either.
        user->IExecuteEvent("", "", "", "Probe", before);
        user->IExecuteEvent("", "", "", "Probe", "{\r\n;\r\nb||ar\r\n1\r\n;\r\n}");
        seen.clear();
        user->IExecuteEvent("", "", "", "Probe",
                            "{\r\n;\r\n" + c.line + "\r\nv\r\n;\r\nlast\r\nw\r\n;\r\n}");
        EXPECT_EQ(seen, (TokenItems{{c.name, "v"}, {"LAST", "w"}})) << c.line;
    }
    // An empty name line is a name of its own, not the end.
    user->IExecuteEvent("", "", "", "Probe", "{\r\n;\r\n\r\nv\r\n;\r\n}");
    EXPECT_EQ(seen, (TokenItems{{"", "v"}}));
}

TEST_F(TokenTextTest, EventsAfterOneAnotherReachTheHandlerExactlyAsSentWithNothingLeftOver) {
    // Each event's INPUT is filled in the storage of the one before: fewer, more, longer,
    // shorter and differently named values, and a handler that changes INPUT, must each show
    // the handler exactly its own event's values.
    const std::string a40(40, 'a'), b300(300, 'b'), g5000(5000, 'g'), c20(20, 'c');
    const std::string longName = "ANAMEOFTWENTYLETTERS";
    const auto text = [](const std::vector<std::pair<std::string, std::string>>& lines) {
        std::string t = "{\r\n;\r\n";
        for (const auto& [name, line] : lines)
            t += name + "\r\n" + line + "\r\n;\r\n";
        return t + "}\r\n";
    };
    // These are the names the Look handler fetches with GetVar. ARR appears only if the Change
    // handler's additions survive.
    const std::vector<std::string> lookedUp = {"A", "B", "C", "D", "E", longName, "ARR"};
    std::vector<std::string> found;
    user->SetUserHandler("Look", [&](TServerUser& u) {
        ++probeRuns;
        seen.clear();
        for (const auto& e : u.Input)
            seen.emplace_back(e.Name, e.Object.Value.AsString());
        found.clear();
        for (const std::string& name : lookedUp) {
            const Variant v = u.Input.GetVar(name);
            found.push_back(v.IsUnassigned() ? "<none>" : v.IsArray() ? "<array>" : v.AsString());
        }
    });
    user->SetUserHandler("Change", [](TServerUser& u) {
        u.Input.AddVar("ARR", Variant::Array({1, 2}));
        u.Input.AddVar("E", 5);
        // Change deletes the first item and replaces B with an array, so the next event would show
        // any storage left over from it.
        u.Input.Delete(0);
        u.Input.SetVar("B", Variant::Array({3}));
    });
    enum class Form { Text, Stream };
    const struct {
        const char* name;
        const char* event;
        Form form;
        std::string values;
        TokenItems expected; // empty with runs false: the handler does not run
        bool runs;
    } events[] = {
        {"three long values", "Look", Form::Text,
         text({{"a", a40}, {"B", b300}, {longName, a40}}),
         {{"A", a40}, {"B", b300}, {longName, a40}}, true},
        {"fewer, another name", "Look", Form::Text, text({{"c", "x"}}), {{"C", "x"}}, true},
        {"more, shorter and longer, repeated, empty, with bars", "Look", Form::Text,
         text({{"x||y", "v"}, {"B", "1||2"}, {"A", "snil"}, {"b", c20}, {"D", g5000}, {"e", "y"}}),
         {{"X\r\nY", "v"}, {"B", "1\r\n2"}, {"A", ""}, {"B", c20}, {"D", g5000}, {"E", "y"}},
         true},
        {"none", "Look", Form::Text, text({}), {}, true},
        {"the empty values text", "Look", Form::Text, "", {}, true},
        {"a handler changes INPUT", "Change", Form::Text, text({{"A", a40}, {"B", b300}}), {},
         false},
        {"one value after the change", "Look", Form::Text, text({{"D", "d"}}), {{"D", "d"}},
         true},
        {"the stream form after kept storage", "Look", Form::Stream,
         text({{"C", b300}, {"A", "z"}, {longName, "q"}}),
         {{"C", b300}, {"A", "z"}, {longName, "q"}}, true},
        {"a text that ends early", "Look", Form::Text, "{\r\n;\r\nA\r\n" + a40, {}, false},
        {"two values after it", "Look", Form::Text, text({{"E", g5000}, {"c", ""}}),
         {{"E", g5000}, {"C", ""}}, true},
    };
    for (const auto& e : events) {
        probeRuns = 0;
        seen = {{"stale", "stale"}};
        if (e.form == Form::Text) {
            user->IExecuteEvent("", "", "", e.event, e.values);
        } else {
            TMemoryTextStream stream;
            stream.Lines.SetText(e.values);
            // The stream form must give back an answer for the test to go on.
            ASSERT_TRUE(user->ExecuteEvent(e.event, stream)) << e.name;
        }
        // The events whose handler does not run, Change and the text that ends early, are checked
        // only for not having run.
        if (!e.runs) {
            EXPECT_EQ(probeRuns, 0) << e.name;
            continue;
        }
        EXPECT_EQ(probeRuns, 1) << e.name;
        EXPECT_EQ(seen, e.expected) << e.name;
        std::vector<std::string> expectedFound;
        for (const std::string& name : lookedUp) {
            // GetVar is expected to give the first item of a name, so the expected value is taken
            // from the first match as well.
            const auto at = std::find_if(e.expected.begin(), e.expected.end(),
                                         [&](const auto& item) { return item.first == name; });
            expectedFound.push_back(at == e.expected.end() ? "<none>" : at->second);
        }
        EXPECT_EQ(found, expectedFound) << e.name;
        // The item count must match too, so nothing from an earlier event stays behind.
        EXPECT_EQ(user->Input.Count(), static_cast<int>(e.expected.size())) << e.name;
    }
}

TEST_F(TokenTextTest, ValuesTextsEndingEarlyAreLoggedWithTheirLinesAndRunNoHandler) {
    const struct {
        const char* name;
        const char* text;
        int missingLine;
        const char* lines; // as the log shows them
    } cases[] = {
        {"one line", "{", 1, "{\n"},
        {"one empty line", "\r\n", 1, "\n"},
        {"a name without its value", "{\r\n;\r\nA", 3, "{\n;\nA\n"},
        {"a value without its separator", "{\n;\nA\nx", 4, "{\n;\nA\nx\n"},
        {"CR CR LF makes an empty line and shifts the rest", "{\r\n;\r\nA\r\r\nB\r\n;\r\n}", 7,
         "{\n;\nA\n\nB\n;\n}\n"},
    };
    for (const auto& c : cases) {
        probeRuns = 0;
        const std::size_t before = DefaultLog().size();
        // A failed read answers the empty answer without its final CR LF and does not run the
        // handler.
        EXPECT_EQ(user->IExecuteEvent("", "", "", "Probe", c.text), EmptyAnswer) << c.name;
        EXPECT_EQ(probeRuns, 0) << c.name;
        const auto log = DefaultLog();
        ASSERT_EQ(log.size(), before + 2) << c.name;
        const std::string bounds = "List index out of bounds (" + std::to_string(c.missingLine) + ")";
        // The first entry quotes the lines read, joined by LF, between stream markers.
        EXPECT_EQ(log[before], "L1 An error occured in TServerUser.ParsingStream. Message: " +
                                   bounds + "\n-stream-begin-\n" + c.lines + "-stream-end-\n \n")
            << c.name;
        EXPECT_EQ(log[before + 1], "L1 An error occured in TServerUser.ExecuteEvent (event: "
                                   "Probe). Message: " +
                                       bounds + " \n")
            << c.name;
    }
    // The next whole text is read as ever.
    EXPECT_EQ(user->IExecuteEvent("", "", "", "Probe", "{\r\n;\r\nA\r\nx\r\n;\r\n}"),
              std::string(EmptyAnswer) + "\r\n");
    EXPECT_EQ(seen, (TokenItems{{"A", "x"}}));
}

TEST_F(TokenTextTest, AnswerLinesHoldNoBreakWhateverTheNamesAndValuesHold) {
    const std::string longValue = std::string(3000, 'w') + "\r" + std::string(3000, 'z');
    user->SetUserHandler("Out", [&](TServerUser& u) {
        // CR LF, LF and CR all become bars in the answer, and an empty name and value each become
        // snil.
        u.AddOutput("a\r\nb", "1\n2");
        u.AddOutput("c\rd", longValue);
        u.AddOutput("", "");
    });
    const std::string expected = "{\r\n;\r\na||b\r\n1||2\r\n;\r\nc||d\r\n" +
                                 std::string(3000, 'w') + "||" + std::string(3000, 'z') +
                                 "\r\n;\r\nsnil\r\nsnil\r\n;\r\n}\r\n";
    EXPECT_EQ(user->IExecuteEvent("", "", "", "Out", ""), expected);
    // The stream form holds the same lines and stands after them.
    TMemoryTextStream values;
    const auto answer = user->ExecuteEvent("Out", values);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Lines.Text(), expected);
    EXPECT_EQ(answer->Position, 12);
    EXPECT_EQ(answer->Lines[6], std::string(3000, 'w') + "||" + std::string(3000, 'z'));
}

TEST_F(TokenTextTest, OutputValuesAreWrittenByTheirKind) {
    const struct {
        const char* name;
        Variant value;
        const char* line;
    } cases[] = {
        {"true", true, "1"},
        {"false", false, "0"},
        {"empty text", "", "snil"},
        {"text with breaks", "a\r\nb\nc", "a||b||c"},
        {"array", Variant::Array({1, "a", true}), "1<|>a<|>1"},
        {"empty array", Variant::Array({}), "snil"},
        {"array with a double and a break", Variant::Array({2.5, "x\r\ny", false}),
         "2.5<|>x||y<|>0"},
        {"integer", 42, "42"},
        {"negative integer", -7, "-7"},
        {"large 64-bit integer keeps all digits", std::int64_t{5000000000}, "5000000000"},
        {"double", 1.5, "1.5"},
        {"date", Variant::FromDateTime(EncodeDate(2024, 3, 1)), "01.03.2024"},
        {"unassigned", Variant(), "snil"},
        {"null", Variant::Null(), "snil"},
    };
    // Booleans give 1 and 0, and arrays join their items with <|>. A date is written as
    // day.month.year. Empty text, an empty array, unassigned and null all give snil.
    for (const auto& c : cases) {
        user->SetUserHandler("Out", [&c](TServerUser& u) { u.AddOutput("N.Prop", c.value); });
        EXPECT_EQ(user->IExecuteEvent("", "", "", "Out", ""),
                  std::string("{\r\n;\r\nN.Prop\r\n") + c.line + "\r\n;\r\n}\r\n")
            << c.name;
    }
}

TEST_F(TokenTextTest, OutputItemsKeepTheirOrderAndRepeatedNames) {
    user->SetUserHandler("Out", [](TServerUser& u) {
        u.AddOutput("b.Visible", true);
        u.AddOutput("a.Caption", "x");
        u.AddOutput("b.Visible", false);
    });
    TScriptedClient client(*user);
    EXPECT_EQ(client.Send("Out"), (std::vector<TOutputItem>{
                                      {"b.Visible", "1"}, {"a.Caption", "x"}, {"b.Visible", "0"}}));
    // OUTPUT is emptied after each answer.
    EXPECT_EQ(user->IExecuteEvent("", "", "", "Probe", ""), "{\r\n;\r\n}\r\n");
}

TEST_F(TokenTextTest, AValuesTextWithoutItsEndIsLoggedAndAnsweredEmptyWithoutRunningTheHandler) {
    const std::string text = "{\r\n;\r\nA\r\nx\r\n;";
    EXPECT_EQ(user->IExecuteEvent("", "", "", "Probe", text), EmptyAnswer);
    EXPECT_EQ(probeRuns, 0);
    const auto log = DefaultLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "L1 An error occured in TServerUser.ParsingStream. Message: List index out "
                      "of bounds (5)\n-stream-begin-\n{\n;\nA\nx\n;\n-stream-end-\n \n");
    EXPECT_EQ(log[1], "L1 An error occured in TServerUser.ExecuteEvent (event: Probe). Message: "
                      "List index out of bounds (5) \n");
}

TEST_F(TokenTextTest, AValueThatCannotBeWrittenIsLoggedWithTheTextSoFarAndAnsweredEmpty) {
    user->SetUserHandler("Bad", [](TServerUser& u) {
        u.AddOutput("ok", 1);
        // An array inside an array cannot be turned into text, so writing the answer fails after
        // "ok" was written.
        u.AddOutput("bad", Variant::Array({Variant::Array({1})}));
    });
    EXPECT_EQ(user->IExecuteEvent("", "", "", "Bad", ""), EmptyAnswer);
    const auto log = DefaultLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "L1 An error occured in TServerUser.StoreOutputList. Message: Could not "
                      "convert variant of type (Array) into type (String)\n-stream-begin-\n{\n;"
                      "\nok\n1\n;\nbad\n}\n-stream-end-\n \n");
    // The second entry lists the OUTPUT names.
    EXPECT_EQ(log[1], "L1 \n-outputlist-begin-\nok\nbad\n-outputlist-end- \n");
    EXPECT_EQ(log[2].rfind("L1 An error occured in TServerUser.ExecuteEvent (event: Bad).", 0), 0u);
    // The failed answer leaves nothing behind for the next event.
    EXPECT_EQ(user->IExecuteEvent("", "", "", "Probe", ""), "{\r\n;\r\n}\r\n");
}

TEST_F(TokenTextTest, AnEmptyEventNameAnswersEmptyAndLogsInputAndOutput) {
    // Debug level 3, set before the session is made, makes the session log its input and output
    // lists.
    host.DebugLevel = 3;
    auto logged = NewLoggedInSession();
    const std::string values = "{\r\n;\r\nA\r\nx\r\n;\r\n}";
    // An empty event name runs nothing and answers empty, but the input and output are still
    // logged.
    EXPECT_EQ(logged->IExecuteEvent("", "", "", "", values), EmptyAnswer);
    const auto log = SessionLogOf(*logged);
    ASSERT_EQ(log.size(), 2u);
    const std::string uid = "UID: " + logged->UserID + " ";
    // The lines inside an entry end with LF alone in the log.
    EXPECT_EQ(log[0], "L3 " + uid + "Executed procedure \nInput parameters \n{\n;\nA\nx\n;\n} \n");
    EXPECT_EQ(log.back(), "L3 " + uid + "Output parameters \n{\n;\n} \n");
    const auto server = host.ServerLog();
    ASSERT_FALSE(server.empty());
    // The server log gets only the first line of the entry.
    EXPECT_EQ(server.back(), "L3 " + uid + "Executed procedure ");
}

TEST_F(TokenTextTest, WithoutAnApplicationObjectNothingRuns) {
    // A session made with no host object.
    TServerUser orphan(nullptr);
    orphan.IsLoggedIn = true;
    bool ran = false;
    orphan.SetUserHandler("X", [&](TServerUser&) { ran = true; });
    // Answers an empty string rather than the empty answer, and the handler is not run.
    EXPECT_EQ(orphan.IExecuteEvent("", "", "", "X", "{\r\n;\r\n}"), "");
    EXPECT_FALSE(ran);
}

TEST_F(TokenTextTest, TheScriptedClientEncodesValuesTheWayTheStreamReadsThem) {
    // The values ";" and "}" come through because the reader checks for the end only where a name
    // is due.
    const TValues values = {{"Plain", "v"}, {"Empty", ""}, {"Multi", "a\r\nb"}, {"Semi", ";"},
                            {"End", "}"}};
    user->IExecuteEvent("", "", "", "Probe", EncodeEventValues(values));
    EXPECT_EQ(
        seen,
        (TokenItems{
            {"PLAIN", "v"}, {"EMPTY", ""}, {"MULTI", "a\r\nb"}, {"SEMI", ";"}, {"END", "}"}}));
    // An answer without its end raises an exception.
    EXPECT_THROW(ParseAnswer("{\r\n;\r\nA\r\n"), eqir::Exception);
}

} // namespace
} // namespace eqir::test
