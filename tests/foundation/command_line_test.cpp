/*
 * Checks how SplitCommandLine cuts a command text into words. Blanks and tabs separate words, and
 * double quotes group text and join with text next to them. An open quote runs to the end, and
 * shell characters and backslashes pass through as written.
 */
#include "foundation/command_line.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

struct SplitCase {
    const char* Name;
    const char* Text;
    std::vector<std::string> Words;
};

TEST(SplitCommandLineTest, WordsAndQuotes) {
    const SplitCase cases[] = {
        {"empty", "", {}},
        {"blanks only", " \t ", {}},
        {"plain words", "java -jar fop.jar", {"java", "-jar", "fop.jar"}},
        {"quoted path with blanks",
         "\"/opt/my java/bin/java\" -cp a.jar",
         {"/opt/my java/bin/java", "-cp", "a.jar"}},
        {"quotes inside a word join", "-Dx=\"a b\"c", {"-Dx=a bc"}},
        {"empty quotes are an empty word", "a \"\" b", {"a", "", "b"}},
        {"runs of blanks and tabs", "  a\t\tb  ", {"a", "b"}},
        {"unterminated quote runs to the end", "a \"b c", {"a", "b c"}},
        {"nothing is expanded",
         "$HOME `id` *.jar ; x > y",
         {"$HOME", "`id`", "*.jar", ";", "x", ">", "y"}},
        {"backslashes are literal",
         "C:\\Java\\bin\\java.exe \\\"x",
         {"C:\\Java\\bin\\java.exe", "\\x"}},
    };
    // Each case's name goes into the failure message, so the broken rule is named.
    for (const auto& c : cases)
        EXPECT_EQ(SplitCommandLine(c.Text), c.Words) << c.Name;
}

} // namespace
} // namespace eqir
