/*
 * Checks that TextExcerpt keeps a text within the byte bound whole. A longer text is cut at the
 * bound, with the cut moved back to the start of a UTF-8 character, and "..." is added.
 */
#include "foundation/text_excerpt.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir {
namespace {

TEST(TextExcerpt, KeepsShortTextsAndCutsLongOnesAtACharacter) {
    const std::string a60(60, 'a');
    // With a bound of 4, the cut falls two bytes into the four-byte character, so only "ab" is
    // kept. The last case shows MaxPathExcerptBytes as 260, and the check after the loop shows the
    // default bound is 60.
    const struct {
        const char* name;
        std::string text;
        std::size_t max;
        std::string excerpt;
    } cases[] = {
        {"empty", "", 60, ""},
        {"one byte under", std::string(59, 'a'), 60, std::string(59, 'a')},
        {"exactly the bound", a60, 60, a60},
        {"one byte over", a60 + "b", 60, a60 + "..."},
        {"20 MB", std::string(20 * 1024 * 1024, 'x'), 60, std::string(60, 'x') + "..."},
        {"cut inside a two-byte character", std::string(59, 'a') + "\xC3\xA9", 60,
         std::string(59, 'a') + "..."},
        {"cut after a two-byte character", std::string(58, 'a') + "\xC3\xA9z", 60,
         std::string(58, 'a') + "\xC3\xA9..."},
        {"cut inside a four-byte character", "ab\xF0\x9F\x98\x80", 4, "ab..."},
        {"line breaks stay as they are", "a\r\nb", 60, "a\r\nb"},
        {"a bound of its own", std::string(300, 'p'), MaxPathExcerptBytes,
         std::string(260, 'p') + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextExcerpt(c.text, c.max), c.excerpt) << c.name;
    EXPECT_EQ(TextExcerpt(a60 + a60), a60 + "..."); // the default bound
}

} // namespace
} // namespace eqir
