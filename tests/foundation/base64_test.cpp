/*
 * Checks the Base64 helpers from every entry point. Strings encode and decode against the RFC 4648
 * vectors, and encoded text never holds line breaks. Decoding drops line breaks and lower control
 * characters, but refuses uneven lengths, characters outside the alphabet and misplaced fill, and
 * a refused input leaves the target stream or file as it was. Stream and file encoders are
 * compared with the string encoder around the read-block size, so a block edge must not change the
 * text.
 */
#include "foundation/base64.h"

#include "platform/exception.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace eqir {
namespace {

TEST(Base64Test, Rfc4648VectorsBothWays) {
    struct Case {
        std::string plain, encoded;
    };
    const Case cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeStringBase64(c.plain), c.encoded) << c.plain;
        EXPECT_EQ(DecodeStringBase64(c.encoded), c.plain) << c.encoded;
    }
}

TEST(Base64Test, AllByteValuesRoundTripOnOneLine) {
    std::string bytes;
    for (int rep = 0; rep < 3; ++rep)
        for (int i = 0; i < 256; ++i)
            bytes += static_cast<char>(i);
    // The string holds 768 bytes, a multiple of 3, so lengths 768, 767 and 766 end with a full
    // group, two bytes and one byte. That takes each padding path of the encoder.
    for (std::size_t len : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        std::string part = bytes.substr(0, len);
        std::string text = EncodeStringBase64(part);
        // Each three bytes, rounded up, become four characters: 767 bytes give (769 / 3) * 4 = 256
        // * 4 = 1024 characters.
        EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
        EXPECT_EQ(DecodeStringBase64(text), part);
    }
    // The alphabet's last two characters are "+" and "/".
    EXPECT_EQ(EncodeStringBase64("\xfb\xff"), "+/8=");
}

TEST(Base64Test, LineBreaksAndControlCharactersAreDropped) {
    EXPECT_EQ(DecodeStringBase64("Zm9v\r\nYmFy\r\n"), "foobar");
    EXPECT_EQ(DecodeStringBase64("\tZm9v\nYmE=\x1e"), "fooba");
}

TEST(Base64Test, BadInputRaisesAndWritesNothing) {
    struct Case {
        const char* name;
        std::string text;
        std::string message; // empty: any message
    };
    // Blanks and character 31 are kept, unlike line breaks. "Zm9v YmFy" stays 9 characters and
    // fails the size check, while "Zm9v    " keeps a length of 8 and fails later on the blanks.
    // Fill is only taken at the very end of the text.
    const Case cases[] = {
        {"five characters", "Zm9vY", "Uneven size in DecodeToStream."},
        {"five after line breaks", "Zm\r\n9vY\r\n", "Uneven size in DecodeToStream."},
        {"blank between groups", "Zm9v YmFy", "Uneven size in DecodeToStream."},
        {"blanks keeping the length", "Zm9v    ", ""},
        {"character 31 is kept and invalid", "Zm9\x1f", ""},
        {"outside the alphabet", "Zm9*", ""},
        {"high byte", "Zm9\xc3", ""},
        {"fill in the middle", "Zg==Zm9v", ""},
        {"fill before data", "Z=9v", ""},
        {"fill then data", "Zm=v", ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        try {
            // The stream is checked after the throw, so a decoder that wrote the good groups
            // before reaching the bad one would fail below.
            DecodeBase64ToStream(c.text, out);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Exception& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(e.Message(), c.message) << c.name;
            }
        }
        EXPECT_EQ(out.str(), "") << c.name;
    }
}

TEST(Base64Test, StreamsEncodeFromTheirPositionAndDecodeAtTheirs) {
    std::istringstream in("skipfoobar");
    // Encoding starts at the stream's read position, so the four skipped bytes are not part of the
    // text.
    in.seekg(4);
    EXPECT_EQ(EncodeStreamBase64(in), "Zm9vYmFy");

    std::ostringstream out;
    out << "head:";
    // Decoding appends at the stream's write position, after what it already holds.
    DecodeBase64ToStream("Zm9v", out);
    EXPECT_EQ(out.str(), "head:foo");
}

TEST(Base64Test, LargeStreamCrossesReadBlocks) {
    // 1000003 is not a multiple of 3, so the last group is cut and padded after more than five
    // read blocks.
    std::string bytes(1000003, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    std::istringstream in(bytes);
    std::string text = EncodeStreamBase64(in);
    EXPECT_EQ(text, EncodeStringBase64(bytes));
    EXPECT_EQ(DecodeStringBase64(text), bytes);
}

// Files and streams are read in blocks of 196608 bytes: sizes on each side of one and two
// blocks, and of a group cut by the end, encode as the same bytes held in memory.
TEST(Base64Test, FilesAndStreamsAroundReadBlocksEncodeAsTheirBytes) {
    test::TempDir dir;
    // 196608 is divisible by 3, so each full block encodes to exactly 262144 characters with no
    // fill. Fill at a block's end would show at block + 1 and block + 2.
    constexpr std::size_t block = 3 * 64 * 1024;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4},
                                   block - 1, block, block + 1, block + 2, 2 * block + 2}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>(i * 13 + i / 509);
        const std::string expected = EncodeStringBase64(bytes);
        EXPECT_EQ(expected.size(), (size + 2) / 3 * 4);
        const std::string path = dir.Write("block.bin", bytes);
        EXPECT_EQ(EncodeFileBase64(path), expected);
        std::istringstream in(bytes);
        EXPECT_EQ(EncodeStreamBase64(in), expected);
        EXPECT_EQ(DecodeStringBase64(expected), bytes);
    }
}

TEST(Base64Test, Files) {
    test::TempDir dir;
    // The length is given because the text holds a zero byte, which would end a C string.
    std::string binary("\x00\x01\xfe\xffPK\r\n", 8);
    std::string path = dir.Write("in.bin", binary);
    std::string text = EncodeFileBase64(path);
    EXPECT_EQ(text, "AAH+/1BLDQo=");
    // A file that cannot be opened encodes as the empty string rather than raising.
    EXPECT_EQ(EncodeFileBase64(dir.File("missing")), "");

    // The old content is longer than the decoded bytes, so the check below also shows the file is
    // cut to the new length.
    dir.Write("out.bin", "old content that is longer");
    DecodeBase64ToFile(dir.File("out.bin"), text);
    EXPECT_EQ(dir.Read("out.bin"), binary);

    // Bad input leaves an existing file as it was.
    EXPECT_THROW(DecodeBase64ToFile(dir.File("out.bin"), "Zm9vY"), Exception);
    EXPECT_EQ(dir.Read("out.bin"), binary);

    // A target in a folder that does not exist raises EInOutError.
    EXPECT_THROW(DecodeBase64ToFile(dir.File("no/such/folder/x"), "Zm9v"), EInOutError);
}

} // namespace
} // namespace eqir
