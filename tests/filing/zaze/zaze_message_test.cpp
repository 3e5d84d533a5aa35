/*
 * Tests the zaze message code: the 432-byte header layout, its number and code fields, and request
 * building. Requests are compared byte for byte with messages assembled here and hashed with the
 * separate reference SHA-1. Answer reading is checked for status, error number and text, block
 * size and receipt-division hashing. Server-side request reading and sealing are checked by
 * feeding their output back to the client side. Type names are converted in both directions.
 */
#include "filing/zaze/zaze_message.h"

#include "filing/zaze/reference_sha1.h"
#include "platform/exception.h"

#include <gtest/gtest.h>

#include <functional>

namespace eqir {
namespace {

std::string Zeros(std::size_t n) {
    return std::string(n, '0');
}

// The 392 bytes after the hash, written out field by field as they go on the wire.
std::string Hashed(std::string_view type, std::string_view total, std::string_view length,
                   std::string_view offset, std::string_view divisionRC,
                   std::string_view applicationRC, std::string transactionId = Zeros(36),
                   std::string message = Zeros(256)) {
    // The widths add up to 392: version 4, type 4, id 36, reserved 32, three 16-digit numbers 48,
    // two codes 8, charset 4 and message 256. With the 40-character hash this makes the 432-byte
    // header.
    return "0100" + std::string(type) + transactionId + Zeros(32) + std::string(total) +
           std::string(length) + std::string(offset) + std::string(divisionRC) +
           std::string(applicationRC) + "UTF8" + message;
}

// A whole message: reference hash, the hashed header part, the data.
std::string Message(const std::string& hashed, std::string_view data = {}) {
    // The hash covers both the hashed header part and the data, so changing any data byte changes
    // the first 40 characters.
    return test::ReferenceSha1Hex(hashed + std::string(data)) + hashed + std::string(data);
}

// 36 characters wide, matching the transaction_id field, so it fills that field with no padding or
// cut.
constexpr std::string_view TxIdText = "TX-2026-000123-ABCDEFGHIJKLMNOPQRSTU";
static_assert(TxIdText.size() == 36);
const std::string TxId(TxIdText);

TEST(ZazeHeaderTest, NewHeaderFieldsAndNames) {
    TZazeHeader header;
    // A fresh header is 432 '0' characters.
    EXPECT_EQ(header.Bytes(), Zeros(432));
    std::size_t next = 0;
    // Walks the fields in enum order up to Message. Each field must start where the previous one
    // ended, so the layout has no gaps or overlaps and ends at 432.
    for (int f = 0; f <= static_cast<int>(TZazeField::Message); ++f) {
        const auto place = ZazeFieldPlace(static_cast<TZazeField>(f));
        EXPECT_EQ(place.Offset, next) << f;
        next += place.Width;
    }
    EXPECT_EQ(next, 432u);
    // Ten names, from division_hash through application_RC; charset and message have none.
    const std::vector<std::string> names(ZazeFieldNames.begin(), ZazeFieldNames.end());
    EXPECT_EQ(names, (std::vector<std::string>{"division_hash", "protocol_version",
                                               "transaction_type", "transaction_id", "reserved_use",
                                               "total_bytes", "division_length", "division_offset",
                                               "division_RC", "application_RC"}));
}

TEST(ZazeHeaderTest, NumbersAndCodes) {
    TZazeHeader header;
    header.SetNumber(TZazeField::TotalBytes, 1234);
    EXPECT_EQ(header.Text(TZazeField::TotalBytes), "0000000000001234");
    header.SetNumber(TZazeField::DivisionLength, TZazeHeader::MaxNumber);
    EXPECT_EQ(header.Text(TZazeField::DivisionLength), "9999999999999999");
    // MaxNumber + 1 needs 17 digits, so the setter throws and leaves the field as it was.
    EXPECT_THROW(header.SetNumber(TZazeField::DivisionOffset, TZazeHeader::MaxNumber + 1),
                 EConvertError);
    EXPECT_EQ(header.Text(TZazeField::DivisionOffset), Zeros(16)); // untouched by the refusal
    EXPECT_EQ(header.Number(TZazeField::TotalBytes), 1234u);

    // Codes are written as 4 upper-case hex digits, zero-padded: 0x000F becomes "000F".
    header.SetCode(TZazeField::DivisionRC, 0xABCD);
    header.SetCode(TZazeField::ApplicationRC, 0x000F);
    EXPECT_EQ(header.Text(TZazeField::DivisionRC), "ABCD");
    EXPECT_EQ(header.Text(TZazeField::ApplicationRC), "000F");
    EXPECT_EQ(header.Code(TZazeField::DivisionRC), 0xABCD);

    header.SetText(TZazeField::DivisionRC, "8a0f"); // lower-case from a peer still decodes
    EXPECT_EQ(header.Code(TZazeField::DivisionRC), 0x8A0F);
    header.SetText(TZazeField::DivisionRC, "12G4");
    EXPECT_EQ(header.Code(TZazeField::DivisionRC), std::nullopt);
    // A blank inside the digits makes Number give nullopt rather than a partial value.
    header.SetText(TZazeField::TotalBytes, "12 4");
    EXPECT_EQ(header.Number(TZazeField::TotalBytes), std::nullopt);

    // Text longer than the field is cut to its width (4 here). Nothing spills into the message
    // field that follows.
    header.SetText(TZazeField::Charset, "UTF8-TOO-LONG");
    EXPECT_EQ(header.Text(TZazeField::Charset), "UTF8");
    EXPECT_EQ(header.Text(TZazeField::Message), Zeros(256));
}

struct GoldenCase {
    const char* Name;
    std::function<std::string(TZazeRequestBuilder&)> Build;
    std::string Hashed;
    std::string Data;
};

TEST(ZazeRequestTest, GoldenRequestsByteForByte) {
    // 100000 bytes, the same as the default block size, so division_length reads 0000000000100000.
    const std::string division(100000, 'x');
    const GoldenCase cases[] = {
        {"begin", [](TZazeRequestBuilder& b) { return b.BuildBegin(); },
         Hashed("pbeg", Zeros(16), Zeros(16), Zeros(16), "0000", "0000"), ""},
        {"header division",
         [](TZazeRequestBuilder& b) {
             // division_length comes from the data (8 bytes). Total and offset are written as
             // given.
             return b.BuildDivision(TZazeType::Header, 250000, 200000, "ABCDEFGH");
         },
         Hashed("phdr", "0000000000250000", "0000000000000008", "0000000000200000", "0000", "0000",
                TxId),
         "ABCDEFGH"},
        {"WASP division",
         [&](TZazeRequestBuilder& b) {
             return b.BuildDivision(TZazeType::Data, 1234567, 0, division);
         },
         Hashed("pdat", "0000000001234567", "0000000000100000", Zeros(16), "0000", "0000", TxId),
         division},
        {"first receipt request",
         [](TZazeRequestBuilder& b) { return b.BuildReceiptRequest(100000, 0, false); },
         Hashed("prct", Zeros(16), "0000000000100000", Zeros(16), "0000", "0000", TxId), ""},
        {"repeated receipt request",
         [](TZazeRequestBuilder& b) { return b.BuildReceiptRequest(4096, 8192, true); },
         Hashed("prct", Zeros(16), "0000000000004096", "0000000000008192", "FFFE", "0000", TxId),
         ""},
        {"end after success", [](TZazeRequestBuilder& b) { return b.BuildEnd(0); },
         Hashed("pend", Zeros(16), Zeros(16), Zeros(16), "0000", "0000", TxId), ""},
        {"end after -30016", [](TZazeRequestBuilder& b) { return b.BuildEnd(-30016); },
         Hashed("pend", Zeros(16), Zeros(16), Zeros(16), "0000", "8AC0", TxId), ""},
        {"end after -30007", [](TZazeRequestBuilder& b) { return b.BuildEnd(-30007); },
         Hashed("pend", Zeros(16), Zeros(16), Zeros(16), "0000", "8AC9", TxId), ""},
    };
    for (const auto& c : cases) {
        TZazeRequestBuilder builder;
        // Only begin is built without a transaction. Every other case first copies TxId from an
        // answer header, as a client does after the begin answer.
        if (std::string_view(c.Name) != "begin") {
            TZazeHeader answer;
            answer.SetText(TZazeField::TransactionId, TxId);
            builder.TakeTransactionId(answer);
        }
        EXPECT_EQ(c.Build(builder), Message(c.Hashed, c.Data)) << c.Name;
    }
}

TEST(ZazeRequestTest, StepsKeepTheTransactionsHeader) {
    TZazeRequestBuilder builder;
    TZazeHeader answer;
    answer.SetText(TZazeField::TransactionId, TxId);
    // Built before any transaction id is taken, so this request only sets the header's sizes.
    builder.BuildDivision(TZazeType::Header, 10, 0, "0123456789");
    // A repeated receipt request: division_RC is 0000 again in the next one, application_RC
    // keeps the 0000 it was given.
    builder.TakeTransactionId(answer);
    // Passing true marks the request as repeated, which writes FFFE into division_RC (see the
    // golden case).
    builder.BuildReceiptRequest(10, 0, true);
    // The FFFE is not kept: after the build the header's division_RC is back to 0000.
    EXPECT_EQ(builder.Header().Text(TZazeField::DivisionRC), "0000");
    EXPECT_EQ(builder.BuildReceiptRequest(10, 10, false),
              Message(Hashed("prct", Zeros(16), "0000000000000010", "0000000000000010", "0000",
                             "0000", TxId)));
    // A new begin forgets the transaction and the sizes; the end code stays until rewritten.
    builder.BuildEnd(-1);
    // BuildEnd(-1) wrote FFFF into application_RC, and the following begin still carries it.
    EXPECT_EQ(builder.BuildBegin(),
              Message(Hashed("pbeg", Zeros(16), Zeros(16), Zeros(16), "0000", "FFFF")));
    // Receipt is refused as a division type and throws.
    EXPECT_THROW(builder.BuildDivision(TZazeType::Receipt, 1, 0, "x"), EConvertError);
}

TEST(ZazeRequestTest, BeginHashCoversOnlyTheHeaderAfterTheHashField) {
    TZazeRequestBuilder builder;
    const std::string request = builder.BuildBegin();
    ASSERT_EQ(request.size(), 432u);
    EXPECT_EQ(request.substr(0, 40), test::ReferenceSha1Hex(request.substr(40)));
    // Hashing the whole request, hash field included, gives a different value. This proves the
    // first 40 bytes are left out of the hash.
    EXPECT_NE(request.substr(0, 40), test::ReferenceSha1Hex(request));
}

// ---- answers ----

std::string Answer(std::string_view type, std::string_view divisionRC,
                   std::string_view applicationRC, std::string_view data = {},
                   std::string message = Zeros(256), std::string_view length = Zeros(16)) {
    // Answers carry TxId and zero total and offset. Any block-size text or receipt goes in data,
    // and length fills division_length.
    return Message(
        Hashed(type, Zeros(16), length, Zeros(16), divisionRC, applicationRC, TxId, message), data);
}

std::string Padded(std::string text, std::size_t width) {
    // Pads with blanks to the field width, so the tests can check that the error text comes back
    // trimmed.
    text.resize(width, ' ');
    return text;
}

struct AnswerCase {
    const char* Name;
    TZazeType Request;
    std::string Bytes;
    TZazeStatus Status;
    // Defaults describe an answer that leaves the block size at its starting 100000 and carries no
    // error.
    std::uint64_t BlockSizeAfter = 100000;
    int ErrorNumber = 0;
    std::string ErrorText{};
    bool NoWasp = false;
};

TEST(ZazeAnswerTest, CodesSizesAndBadHeaders) {
    const std::string full = Answer("phdr", "0000", "0000");
    const std::string serverText = Padded("  Transaction refused by the office  ", 256);
    const AnswerCase cases[] = {
        {"432 bytes are a header", TZazeType::Header, full, TZazeStatus::Success},
        {"431 bytes are not", TZazeType::Header, full.substr(0, 431), TZazeStatus::BadHeader},
        {"empty answer", TZazeType::End, "", TZazeStatus::BadHeader},
        {"another type", TZazeType::Data, full, TZazeStatus::BadHeader},
        {"code that is not hex", TZazeType::Header, Answer("phdr", "00G0", "0000"),
         TZazeStatus::BadHeader},
        {"7FFF is success", TZazeType::Data, Answer("pdat", "7FFF", "0000"), TZazeStatus::Success},
        {"8000 is an error", TZazeType::Data, Answer("pdat", "8000", "0000"), TZazeStatus::Error,
         100000, -32768, Zeros(256)},
        {"8001 gives -32769 and the trimmed text", TZazeType::Data,
         Answer("pdat", "8001", "0000", {}, serverText), TZazeStatus::Error, 100000, -32769,
         "Transaction refused by the office"},
        {"FFFC is an error", TZazeType::End, Answer("pend", "FFFC", "0000", {}, serverText),
         TZazeStatus::Error, 100000, -65532, "Transaction refused by the office"},
        {"FFFF is an error", TZazeType::Begin, Answer("pbeg", "FFFF", "0000", {}, serverText),
         TZazeStatus::Error, 100000, -65535, "Transaction refused by the office"},
        {"FFFD 1000 on prct: not ready", TZazeType::Receipt, Answer("prct", "FFFD", "1000"),
         TZazeStatus::NotReady},
        {"FFFD 1000 elsewhere: not an error", TZazeType::Header, Answer("phdr", "FFFD", "1000"),
         TZazeStatus::NotAnError},
        {"FFFD other on prct: not an error", TZazeType::Receipt, Answer("prct", "FFFD", "0FFF"),
         TZazeStatus::NotAnError},
        {"FFFE: not an error", TZazeType::Receipt, Answer("prct", "FFFE", "0000"),
         TZazeStatus::NotAnError},
        {"phdr 0001: no WASP", TZazeType::Header, Answer("phdr", "0000", "0001"),
         TZazeStatus::Success, 100000, 0, "", true},
        {"phdr 0002: WASP", TZazeType::Header, Answer("phdr", "0000", "0002"),
         TZazeStatus::Success},
        {"pdat 0001 means nothing", TZazeType::Data, Answer("pdat", "0000", "0001"),
         TZazeStatus::Success},
        {"begin 50000 lowers 100000", TZazeType::Begin,
         Answer("pbeg", "0000", "0000", "0000000000050000"), TZazeStatus::Success, 50000},
        {"begin 200000 keeps 100000", TZazeType::Begin,
         Answer("pbeg", "0000", "0000", "0000000000200000"), TZazeStatus::Success, 100000},
        {"begin 99999 lowers", TZazeType::Begin, Answer("pbeg", "0000", "0000", "0000000000099999"),
         TZazeStatus::Success, 99999},
        {"begin 100000 keeps", TZazeType::Begin, Answer("pbeg", "0000", "0000", "0000000000100000"),
         TZazeStatus::Success, 100000},
        {"begin with blanks around the number", TZazeType::Begin,
         Answer("pbeg", "0000", "0000", "           50000"), TZazeStatus::Success, 50000},
        {"begin text that is not a number", TZazeType::Begin,
         Answer("pbeg", "0000", "0000", "00000000000-5000"), TZazeStatus::Success},
        {"begin zero is ignored", TZazeType::Begin, Answer("pbeg", "0000", "0000", Zeros(16)),
         TZazeStatus::Success},
        {"begin with 15 bytes", TZazeType::Begin, Answer("pbeg", "0000", "0000", Zeros(15)),
         TZazeStatus::BadBeginHeader},
        {"begin with none", TZazeType::Begin, Answer("pbeg", "0000", "0000"),
         TZazeStatus::BadBeginHeader},
        {"begin error needs no block size", TZazeType::Begin,
         Answer("pbeg", "8AC9", "0000", {}, serverText), TZazeStatus::Error, 100000, -35529,
         "Transaction refused by the office"},
    };
    for (const auto& c : cases) {
        // Reset for each case, because ReadZazeAnswer may lower it in place.
        std::uint64_t blockSize = 100000;
        const TZazeAnswer answer = ReadZazeAnswer(c.Request, c.Bytes, blockSize);
        EXPECT_EQ(answer.Status, c.Status) << c.Name;
        EXPECT_EQ(blockSize, c.BlockSizeAfter) << c.Name;
        EXPECT_EQ(answer.ErrorNumber, c.ErrorNumber) << c.Name;
        EXPECT_EQ(answer.ErrorText, c.ErrorText) << c.Name;
        EXPECT_EQ(answer.NoWaspNeeded, c.NoWasp) << c.Name;
    }
}

TEST(ZazeAnswerTest, ReceiptDivisionIsCheckedAgainstItsHash) {
    const std::string division = "receipt-bytes-0123456789";
    // "receipt-bytes-0123456789" is 8 + 6 + 10 = 24 bytes, so division_length is 24.
    const std::string length = "0000000000000024";
    std::uint64_t blockSize = 100000;

    const std::string good = Answer("prct", "0000", "0000", division, Zeros(256), length);
    TZazeAnswer answer = ReadZazeAnswer(TZazeType::Receipt, good, blockSize);
    EXPECT_EQ(answer.Status, TZazeStatus::Success);
    EXPECT_EQ(answer.Division, division);

    std::string tampered = good;
    // Flipping one bit of the last division byte breaks the match with the hash, which covers the
    // data.
    tampered.back() ^= 1;
    EXPECT_EQ(ReadZazeAnswer(TZazeType::Receipt, tampered, blockSize).Status,
              TZazeStatus::BadDivision);

    // Fewer bytes than announced: only what is there is taken, and it does not match.
    // The answer's views point into the bytes read: those stay alive while it is used.
    const std::string shorter = good.substr(0, good.size() - 4);
    answer = ReadZazeAnswer(TZazeType::Receipt, shorter, blockSize);
    EXPECT_EQ(answer.Status, TZazeStatus::BadDivision);
    EXPECT_EQ(answer.Division, division.substr(0, division.size() - 4));

    // Bytes after the announced division are not part of it.
    const std::string longer = good + "trailing";
    answer = ReadZazeAnswer(TZazeType::Receipt, longer, blockSize);
    EXPECT_EQ(answer.Status, TZazeStatus::Success);
    EXPECT_EQ(answer.Division, division);

    // A division_length that is not a number: everything after the header is the division.
    const std::string unnumbered =
        Answer("prct", "0000", "0000", division, Zeros(256), "00000000000000x5");
    answer = ReadZazeAnswer(TZazeType::Receipt, unnumbered, blockSize);
    EXPECT_EQ(answer.Status, TZazeStatus::Success);
    EXPECT_EQ(answer.Division, division);

    // A header that answers "not ready" carries no division to check.
    const std::string notReady = Answer("prct", "FFFD", "1000", "junk");
    answer = ReadZazeAnswer(TZazeType::Receipt, notReady, blockSize);
    EXPECT_EQ(answer.Status, TZazeStatus::NotReady);
    EXPECT_TRUE(answer.Division.empty());
}

// ---- server side ----

TEST(ZazeServerTest, ReadsRequestsAndAnswersThatTheClientAccepts) {
    TZazeRequestBuilder client;
    const std::string beginRequest = client.BuildBegin();
    auto request = ReadZazeRequest(beginRequest);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Type, TZazeType::Begin);
    EXPECT_TRUE(request->HashMatches);

    // Starts from the request's header. The server then writes the transaction id and the block
    // size before sealing.
    TZazeHeader header = ZazeAnswerHeader(*request);
    header.SetText(TZazeField::TransactionId, TxId);
    // SealZazeMessage writes the hash over the header part and the data. ReadZazeAnswer accepts
    // it, and 65536 is below 100000, so it lowers the block size.
    const std::string begin = SealZazeMessage(header, ZazeBlockSizeText(65536));
    std::uint64_t blockSize = 100000;
    TZazeAnswer answer = ReadZazeAnswer(TZazeType::Begin, begin, blockSize);
    ASSERT_EQ(answer.Status, TZazeStatus::Success);
    EXPECT_EQ(blockSize, 65536u);
    // Takes the id from the parsed answer header, so later requests carry TxId.
    client.TakeTransactionId(answer.Header);

    const std::string sent = client.BuildDivision(TZazeType::Data, 9, 3, "WASP!");
    request = ReadZazeRequest(sent);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Type, TZazeType::Data);
    EXPECT_EQ(request->Data, "WASP!");
    EXPECT_EQ(request->Header.Text(TZazeField::TransactionId), TxId);
    EXPECT_EQ(request->Header.Number(TZazeField::DivisionOffset), 3u);
    EXPECT_TRUE(request->HashMatches);

    std::string tampered = sent;
    // Byte 432 is the first data byte ('W'). The request still parses, but its hash no longer
    // matches.
    tampered[TZazeHeader::Size] = 'w';
    EXPECT_FALSE(ReadZazeRequest(tampered)->HashMatches);
    // One byte short of a header means no request at all.
    EXPECT_FALSE(ReadZazeRequest(sent.substr(0, 431)));
    std::string unknown = sent;
    // Offset 44 is the type field (40 hash + 4 version). Type texts are matched by case, so "PDAT"
    // is unknown and the request is rejected.
    unknown.replace(44, 4, "PDAT");
    EXPECT_FALSE(ReadZazeRequest(unknown));

    const std::string receiptRequest = client.BuildReceiptRequest(5, 0, false);
    // The receipt answer is built from the receipt request's header. Total and length are set to
    // the 5 data bytes, so the client takes exactly "p7m!!" as the division.
    TZazeHeader receipt = ZazeAnswerHeader(*ReadZazeRequest(receiptRequest));
    receipt.SetNumber(TZazeField::TotalBytes, 5);
    receipt.SetNumber(TZazeField::DivisionLength, 5);
    const std::string sealed = SealZazeMessage(receipt, "p7m!!");
    answer = ReadZazeAnswer(TZazeType::Receipt, sealed, blockSize);
    EXPECT_EQ(answer.Status, TZazeStatus::Success);
    EXPECT_EQ(answer.Division, "p7m!!");
    EXPECT_EQ(ZazeBlockSizeText(50000), "0000000000050000");
}

TEST(ZazeTypeTest, TextsBothWays) {
    const std::pair<TZazeType, const char*> types[] = {{TZazeType::Begin, "pbeg"},
                                                       {TZazeType::Header, "phdr"},
                                                       {TZazeType::Data, "pdat"},
                                                       {TZazeType::Receipt, "prct"},
                                                       {TZazeType::End, "pend"}};
    for (const auto& [type, text] : types) {
        EXPECT_EQ(ZazeTypeText(type), text);
        EXPECT_EQ(ZazeTypeFromText(text), type);
    }
    // Matching is by exact case and length: upper case and a 3-letter text give nullopt.
    EXPECT_EQ(ZazeTypeFromText("PBEG"), std::nullopt);
    EXPECT_EQ(ZazeTypeFromText("pbe"), std::nullopt);
}

} // namespace
} // namespace eqir
