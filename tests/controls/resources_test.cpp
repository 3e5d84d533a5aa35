/*
 * Tests resource lookup: program resources are found by name in any case, loaded as text or copied
 * into a stream at its current write position, and module resources are read from a named shared
 * library. On a miss every loader returns false and leaves its output string or stream as it was.
 * The last test checks the translatable registry's life cycle: it answers false once torn down,
 * and builds its list again after being freed.
 */
#include "controls/resources.h"
#include "controls/translatable_registry.h"

#include <gtest/gtest.h>

#include <sstream>

namespace eqir {
namespace {

TEST(ResourcesTest, ResourceTextIsFoundInAnyCaseWithCrLfLines) {
    std::string text = "unchanged";
    ASSERT_TRUE(LoadResourceText("frmsplash_tfm", text));
    // The first 21 bytes are the four CRLF-ended lines: 3 for the brace, 9 for Version, 6 for 0.80
    // and 3 for the closing brace.
    EXPECT_EQ(text.substr(0, 21), "{\r\nVersion\r\n0.80\r\n}\r\n");
    std::string upper;
    ASSERT_TRUE(LoadResourceText("FRMSPLASH_TFM", upper));
    EXPECT_EQ(upper, text);
}

TEST(ResourcesTest, MissingResourceLeavesTheTextAlone) {
    std::string text = "unchanged";
    EXPECT_FALSE(LoadResourceText("NOSUCH_TFM", text));
    // A name without the _TFM suffix does not match, so the full resource name is needed.
    EXPECT_FALSE(LoadResourceText("FRMSPLASH", text));
    EXPECT_FALSE(LoadResourceText("", text));
    EXPECT_EQ(text, "unchanged");
}

TEST(ResourcesTest, BytesAreWrittenAtTheStreamPosition) {
    const std::string_view bytes = *FindProgramResource("FrmSplash_Tfm");
    std::stringstream stream;
    stream << "0123456789";
    // With the put pointer at 4, the resource overwrites from the fifth character on. The resource
    // is longer than the six characters left, so the result is the first four characters followed
    // by the whole resource.
    stream.seekp(4);
    ASSERT_TRUE(LoadProgramResource("frmsplash_tfm", stream));
    EXPECT_EQ(stream.str(), "0123" + std::string(bytes));
    EXPECT_EQ(static_cast<std::size_t>(stream.tellp()), 4 + bytes.size());
}

TEST(ResourcesTest, StreamIsUntouchedWhenNothingIsFound) {
    std::stringstream stream;
    stream << "abc";
    EXPECT_FALSE(LoadProgramResource("NOSUCH_PNG", stream));
    EXPECT_FALSE(LoadResourceToStream("/nonexistent/libnothing.so", "FRMSPLASH_TFM", stream));
    // a library that loads but carries no resource table
    EXPECT_FALSE(LoadResourceToStream("libc.so.6", "FRMSPLASH_TFM", stream));
    EXPECT_EQ(stream.str(), "abc");
}

TEST(ResourcesTest, ModuleResourcesAreReadFromTheNamedLibrary) {
    std::ostringstream stream;
    ASSERT_TRUE(LoadResourceToStream(EQIR_TEST_RESOURCE_MODULE, "sample_BIN", stream));
    // The length 20 is given because the expected bytes hold a NUL: 13 for the text line, 3 binary
    // bytes and 4 for the closing word.
    EXPECT_EQ(stream.str(), std::string("Module bytes\n\x00\x01\xff end", 20));
    EXPECT_FALSE(LoadResourceToStream(EQIR_TEST_RESOURCE_MODULE, "FRMSPLASH_TFM", stream));
    // Module resources are not visible through the program's own lookup.
    EXPECT_FALSE(FindProgramResource("SAMPLE_BIN").has_value());
}

TEST(ResourcesTest, EmptyModuleNameMeansTheProgram) {
    std::ostringstream stream;
    ASSERT_TRUE(LoadResourceToStream("", "frmsplash_tfm", stream));
    EXPECT_EQ(stream.str(), std::string(*FindProgramResource("FRMSPLASH_TFM")));
}

TEST(TranslatableRegistryLifeTest, QuestionsBeforeStartUpAnswerFalse) {
    DoneTranslatableRegistry();
    EXPECT_FALSE(IsTranslatable("Te3_Label", "Caption"));
    InitTranslatableRegistry();
    EXPECT_TRUE(IsTranslatable("Te3_Label", "Caption"));
    FreeTranslatableRegistry();
    EXPECT_TRUE(IsTranslatable("Te3_Label", "Caption")); // the list comes back on demand
}

} // namespace
} // namespace eqir
