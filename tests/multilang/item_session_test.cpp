/*
 * Tests TItemSession on three kinds of input: a dictionary fixture written by Free Pascal, files
 * built with DictionaryBuilder, and hand-made byte streams. It checks how a file loads, how words
 * translate between language columns, where a file is searched for, and how broken or oversized
 * input is refused with ELangException. ErrorOf turns a failed load into its message. Translated
 * sets a sentinel flag and result first, so each case shows what Translate wrote.
 */
#include "multilang/item_session.h"

#include "dictionary_builder.h"
#include "foundation/config.h"
#include "platform/encoding.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unistd.h>

namespace eqir {
namespace {

using test::DictionaryBuilder;
using test::TempDir;

std::string FixturePath() {
    return std::string(EQIR_FIXTURES_DIR) + "/multilang/fpc_dictionary.lgf";
}

// Returns the message of the ELangException that LoadFromFile throws. The bool result is ignored,
// so a load that returns false without throwing also gives "no error".
std::string ErrorOf(TItemSession& session, const std::string& path) {
    try {
        session.LoadFromFile(path);
    } catch (const ELangException& e) {
        return e.what();
    }
    return "no error";
}

// The flag starts at 9 and the result at "unset". A case therefore fails if Translate leaves
// either one unwritten. notFound is optional and receives the flag.
std::string Translated(const TItemSession& session, const std::string& word, std::string_view from,
                       std::string_view to, std::uint8_t* notFound = nullptr) {
    std::uint8_t flag = 9;
    std::string result = "unset";
    session.Translate(word, flag, from, to, result);
    if (notFound)
        *notFound = flag;
    return result;
}

TEST(ItemSession, LoadsAFileWrittenByFreePascalAndDropsTheRemarkColumn) {
    SetLegacyCodePage("WINDOWS-1252");
    TItemSession session;
    ASSERT_TRUE(session.LoadFromFile(FixturePath()));
    EXPECT_FALSE(session.Modified);
    // The fixture holds a remark column as well; only five columns remain after loading.
    ASSERT_EQ(session.LanguageCount(), 5);
    const char* names[] = {"Unilang:", "Unitext:", "English:", "German:", "Russian:"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(session.Languages(i).Name, names[i]);
        EXPECT_EQ(session.Languages(i).Index, i);
        EXPECT_EQ(session.Languages(i).Title, std::string("Title ") + names[i]);
    }
    EXPECT_EQ(session.Languages(3).LogName, "Ge");
    EXPECT_EQ(session.IndexOfLanguage("REMARK:"), -1);
    // Language lookup ignores letter case, but the dropped remark column cannot be found at all.
    EXPECT_EQ(session.IndexOfLanguage("german:"), 3);
    EXPECT_EQ(session.ItemCount(), 8);
    EXPECT_EQ(session.WordLists(0).Count(), 8);
    // Only five of the eight items have a Russian text, so word lists differ in length per column.
    EXPECT_EQ(session.WordLists(4).Count(), 5);
    // Every item's index list holds one entry per kept column, the remark one left out.
    EXPECT_THROW(session.ItemIndex(1, 5), EListError);
    EXPECT_EQ(session.ItemIndex(1, 2), 1);
    // -1 in an item's index list means the item has no text in that column.
    EXPECT_EQ(session.ItemIndex(1, 4), -1);
}

TEST(ItemSession, TranslatesBetweenTwoColumnsOfTheFreePascalFile) {
    // The expected results are UTF-8. The legacy code page decides how the fixture's single-byte
    // texts are converted, which is what the "Groß" case checks.
    SetLegacyCodePage("WINDOWS-1252");
    TItemSession session;
    ASSERT_TRUE(session.LoadFromFile(FixturePath()));
    struct Case {
        const char* name;
        std::string word;
        const char* from;
        const char* to;
        std::string result;
        int notFound;
    };
    // A missing word, an empty or absent target text, and anything that reads as a number all
    // return the word unchanged with flag 1. The empty word and a same-column request return it
    // with flag 0. "English:" to "english:" counts as the same column, because lookup ignores
    // case.
    const Case cases[] = {
        {"found", "FM3Main.ShowMessage.1", "Unilang:", "German:", "Hallo Welt", 0},
        {"wide string text", "FM3Main.ShowMessage.1", "Unilang:", "Russian:",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80", 0},
        {"legacy code page text", "Case", "Unilang:", "German:", "Gro\xC3\x9F", 0},
        {"the first of two equal texts wins", "FM3Main.ShowMessage.1",
         "Unilang:", "English:", "Hello world", 0},
        {"letter case tells words apart", "case", "Unilang:", "English:", "Lower case", 0},
        {"empty target text", "SRC.Save", "Unilang:", "German:", "SRC.Save", 1},
        {"no target text", "SRC.Save", "Unilang:", "Russian:", "SRC.Save", 1},
        {"missing word", "SRC.Nothing", "Unilang:", "English:", "SRC.Nothing", 1},
        {"reverse direction", "Hallo Welt", "German:", "Unilang:", "FM3Main.ShowMessage.1", 0},
        {"number", "123", "Unilang:", "English:", "123", 1},
        {"signed number after blanks", "  -5", "Unilang:", "English:", "  -5", 1},
        {"hex number", "$1F", "Unilang:", "English:", "$1F", 1},
        {"0x hex number", "0x1f", "Unilang:", "English:", "0x1f", 1},
        {"number with a trailing blank is a word", "123 ", "Unilang:", "English:", "123 ", 1},
        {"empty word", "", "Unilang:", "English:", "", 0},
        {"same column", "anything", "English:", "english:", "anything", 0},
        {"lone dash", "-", "Unilang:", "English:", "-", 1},
    };
    for (const auto& c : cases) {
        std::uint8_t notFound = 9;
        EXPECT_EQ(Translated(session, c.word, c.from, c.to, &notFound), c.result) << c.name;
        EXPECT_EQ(notFound, c.notFound) << c.name;
    }
    // An unregistered language name throws ELangException instead of setting the flag.
    try {
        Translated(session, "x", "Unilang:", "Klingon:");
        FAIL() << "no error";
    } catch (const ELangException& e) {
        EXPECT_STREQ(e.what(), "Language \"Klingon:\" is not registered.");
    }
}

// LoadFromFile tries the given path first. After that it tries the bare file name in the folder of
// the program path set by OverrideProgramPath.
TEST(ItemSession, FindsAFileByPathThenInTheProgramFolderButNotInTheCurrentFolder) {
    TempDir dir;
    const std::string bytes =
        DictionaryBuilder(test::KeyBaseEnglish()).Add({"k", "b", "e"}).Bytes();
    dir.Write("bin/prog.lgf", bytes);
    dir.Write("elsewhere/other.lgf", bytes);
    dir.Write("cwd/cwd.lgf", bytes);
    OverrideProgramPath(dir.File("bin/eqir3-server"));
    TItemSession session;
    EXPECT_TRUE(session.LoadFromFile(dir.File("elsewhere/other.lgf")));
    EXPECT_EQ(session.ItemCount(), 1);
    EXPECT_TRUE(session.LoadFromFile("prog.lgf"));
    // The folder "missing" does not exist, but prog.lgf is in bin, so the fallback finds it.
    EXPECT_TRUE(session.LoadFromFile(dir.File("missing/prog.lgf"))); // falls back on the bare name
    // A file found nowhere gives false rather than an exception.
    EXPECT_FALSE(session.LoadFromFile(dir.File("missing/none.lgf")));

    // getcwd with a null buffer returns storage the caller must free, hence the std::free below.
    char* saved = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.File("cwd").c_str()), 0);
    const bool fromCurrentFolder = session.LoadFromFile("cwd.lgf");
    // The old folder and the program path are restored before the check, so later tests do not run
    // from "cwd" or with the overridden path.
    ASSERT_EQ(::chdir(saved), 0);
    std::free(saved);
    OverrideProgramPath("");
    EXPECT_FALSE(fromCurrentFolder);
}

// Every broken case must give the same message and leave no items and no words behind.
TEST(ItemSession, RejectsBrokenFilesWithItsMessageAndKeepsNoWord) {
    SetLegacyCodePage("WINDOWS-1252");
    const auto columns = test::KeyBaseEnglish();
    const std::string good =
        DictionaryBuilder(columns).Add({"k1", "b1", "e1"}).Add({"k2", "b2", "e2"}).Bytes();

    // Hand-made item lists with a bad index.
    auto withItems = [&](std::string items) {
        TValueWriter w;
        w.WriteString("MLstream");
        w.WriteListBegin();
        for (const auto& c : columns) {
            w.WriteString(c.Name), w.WriteString(""), w.WriteString(c.LogName);
            w.WriteInteger(0), w.WriteBoolean(true), w.WriteBoolean(false);
            w.WriteInteger(140), w.WriteBoolean(false);
        }
        w.WriteListEnd();
        w.WriteRaw(items);
        for (int c = 0; c < 3; ++c) {
            w.WriteListBegin();
            w.WriteString("only");
            w.WriteListEnd();
        }
        return w.Release();
    };
    std::string oversized = good;
    // The first text list entry "k1" (06 02 'k' '1') turned into a long string claiming 2 GB.
    const std::size_t at = oversized.find(std::string("\x06\x02k1", 4));
    ASSERT_NE(at, std::string::npos);
    oversized.replace(at, 4, std::string("\x0C\xFF\xFF\xFF\x7F", 5));

    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"bad signature", "\x06\x08MLstreaX" + good.substr(10)},
        {"signature in another case", "\x06\x08mlstream" + good.substr(10)},
        {"empty file", ""},
        {"truncated in the texts", good.substr(0, good.size() - 3)},
        {"truncated in the items", good.substr(0, good.size() / 2)},
        {"oversized length", oversized},
        {"index beyond the word list",
         withItems(std::string("\x01\x01\x02\x00\x02\x00\x02\x01\x00\x00", 10))},
        {"negative index other than -1",
         withItems(std::string("\x01\x01\x02\x00\x02\x00\x02\xFB\x00\x00", 10))},
        {"string where an index belongs", withItems(std::string("\x01\x01\x06\x01x\x00\x00", 7))},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.Write("broken.lgf", c.bytes);
        TItemSession session;
        EXPECT_EQ(ErrorOf(session, path), "File " + path + " is not MultiLanguage dictinary.")
            << c.name;
        EXPECT_EQ(session.ItemCount(), 0) << c.name;
        for (int i = 0; i < session.LanguageCount(); ++i)
            EXPECT_EQ(session.WordLists(i).Count(), 0) << c.name;
    }
    // Every cut of a good file is refused, never read beyond its end.
    for (std::size_t size = 0; size < good.size(); ++size) {
        TItemSession session;
        // A stream load reports a cut by throwing, not by returning false.
        EXPECT_ANY_THROW(session.LoadFromStream(good.substr(0, size))) << "cut at " << size;
    }
    // The columns read before a failure stay.
    TempDir dir;
    TItemSession session;
    const std::string path = dir.Write("cut.lgf", good.substr(0, good.size() - 3));
    ErrorOf(session, path);
    // The cut lies 3 bytes before the end, inside the texts, so the three columns were read
    // already.
    EXPECT_EQ(session.LanguageCount(), 3);
}

TEST(ItemSession, BadSignatureFromAStreamNamesNoFile) {
    TItemSession session;
    try {
        session.LoadFromStream(std::string("\x06\x02no", 4));
        FAIL() << "no error";
    } catch (const ELangException& e) {
        // A stream has no path, so the message has an empty name, hence the two blanks after
        // "File".
        EXPECT_STREQ(e.what(), "File  is not MultiLanguage dictinary.");
    }
}

// 2000 columns times 200000 items would need 400 million indexes, yet each empty item list costs
// only a begin and an end marker in the stream. The load must throw instead of allocating them.
TEST(ItemSession, RefusesItemListsThatWouldCostFarMoreMemoryThanTheFile) {
    // Many columns and many empty item lists: each item needs an index per column.
    TValueWriter w;
    w.WriteString("MLstream");
    w.WriteListBegin();
    for (int c = 0; c < 2000; ++c) {
        w.WriteString("C" + std::to_string(c)), w.WriteString(""), w.WriteString("");
        w.WriteInteger(0), w.WriteBoolean(true), w.WriteBoolean(false);
        w.WriteInteger(0), w.WriteBoolean(false);
    }
    w.WriteListEnd();
    w.WriteListBegin();
    for (int i = 0; i < 200000; ++i)
        w.WriteListBegin(), w.WriteListEnd();
    w.WriteListEnd();
    TItemSession session;
    EXPECT_THROW(session.LoadFromStream(w.Bytes()), ELangException);
}

} // namespace
} // namespace eqir
