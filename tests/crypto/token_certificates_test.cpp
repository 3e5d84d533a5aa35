/*
 * Tests the PKCS#11 certificate functions against softhsm tokens that TokenTest makes for each
 * test, plus the text helpers that feed the listing. Most tests follow the order the code needs:
 * set the module, call InitPkcs11, then ListTokenCertificates, then SelectTokenCertificate with a
 * 1-based index, then LoadTokenCertificate by key id. Pkcs11Errors() holds the error mode and
 * last-failure flags seen by the calling thread. A test turns RaisePkcs11Errors off to get
 * failures back as return values and flags instead of exceptions, and TearDown resets it. The last
 * tests run Pkcs11ErrorText, IsVendorModule, TokenText and TokenNameSummary directly on fixed
 * inputs.
 */
#include "crypto/token_certificates.h"

#include "crypto/token_names.h"
#include "token_fixture.h"

#include <dlfcn.h>

#include <barrier>
#include <cstdlib>
#include <thread>

namespace eqir {
namespace {

using test::SharedPki;
using test::TokenTest;

// Encodes the certificate as DER so a loaded certificate can be compared byte for byte with the
// PKI's file. i2d_X509 allocates the buffer, so it is freed once the bytes have been copied into
// the string.
std::string DerBytes(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

class TokenCertificatesTest : public TokenTest {};

// The three names cannot serve as a PKCS#11 library: a path that does not exist, the default
// module name, and a shared library that exists but is no PKCS#11 module. Each must fail the same
// way, with RV 1, in both the raising and the recording mode.
TEST_F(TokenCertificatesTest, AMissingModuleOrNoModuleGivesItsText) {
    const std::string missing = dir.File("none.so");
    for (const std::string& name :
         {missing, std::string("aetpkss1.dll"), std::string("libz.so.1")}) {
        SCOPED_TRACE(name);
        UseModule(name);
        // Resets the error state so the previous name leaves neither a set flag nor the recording
        // mode behind.
        Pkcs11Errors() = {};
        try {
            InitPkcs11();
            ADD_FAILURE() << "no error";
        } catch (const EPkcs11Error& e) {
            EXPECT_EQ(e.Message(), "PKCS11 library " + name + " initialisation failed.");
            EXPECT_EQ(e.RV, 1u);
        }
        // With raising off, the same failure comes back as false and lands in the flags, and
        // neither the loaded nor the initialised state stays set.
        Pkcs11Errors().RaisePkcs11Errors = false;
        EXPECT_FALSE(InitPkcs11());
        EXPECT_TRUE(Pkcs11Errors().Pkcs11Failed);
        EXPECT_EQ(Pkcs11Errors().Pkcs11LastRV, 1u);
        EXPECT_FALSE(Pkcs11Loaded());
        EXPECT_FALSE(Pkcs11Initialized());
    }
}

TEST_F(TokenCertificatesTest, AModuleLackingAFunctionIsNotLoaded) {
    UseModule(test::CountingModule());
    ::setenv("EQIR_COUNTING_PKCS11_INCOMPLETE", "1", 1);
    EXPECT_FALSE(LoadPkcs11Module());
    EXPECT_FALSE(Pkcs11Loaded());
    ::unsetenv("EQIR_COUNTING_PKCS11_INCOMPLETE");
    // A failed load is not remembered: once the variable is cleared, the next call loads.
    EXPECT_TRUE(LoadPkcs11Module());
    EXPECT_TRUE(Pkcs11Loaded());
}

TEST_F(TokenCertificatesTest, TheDefaultModuleIsTheVendorsName) {
    // The name can only change while the library is shut down; the next test shows other.so being
    // refused while initialised.
    ShutdownPkcs11();
    ASSERT_TRUE(SetPkcs11ModuleName(DefaultPkcs11ModuleName));
    EXPECT_EQ(Pkcs11ModuleName(), "aetpkss1.dll");
}

TEST_F(TokenCertificatesTest, ALibraryInitialisedElsewhereCountsAsInitialised) {
    hsm.InitToken("first", Pin);
    // Opens and initialises the same softhsm library through a second handle. InitPkcs11 then
    // meets a library this process has already initialised, and it must still report success.
    void* module = ::dlopen(test::SoftHsmModule().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(module);
    CK_FUNCTION_LIST* f = nullptr;
    reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"))(&f);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(InitPkcs11());
    EXPECT_TRUE(Pkcs11Initialized());
    EXPECT_TRUE(Pkcs11Loaded());
    // While the library is initialised, the module name is fixed.
    EXPECT_FALSE(SetPkcs11ModuleName("other.so"));
    EXPECT_TRUE(ListTokenCertificates(""));
    // The token code shuts down before dlclose drops this test's extra reference to the library.
    ShutdownPkcs11();
    ::dlclose(module);
}

TEST_F(TokenCertificatesTest, TwoSlotsAreListedInSlotOrderAndTheSecondSelected) {
    TokenWith("first", "signer", false);
    // The second token gets a different key id so the two entries can be told apart.
    TokenWith("second", "selfsigned", false, "4b455932");
    ASSERT_TRUE(InitPkcs11());
    ASSERT_TRUE(ListTokenCertificates(""));
    const auto listed = TokenCertificates();
    ASSERT_EQ(listed.size(), 2u);

    // The usual two-call slot query: the first call gets the count, the second fills the ids. The
    // vector is then resized in case the second call reports fewer.
    CK_ULONG count = 0;
    Pkcs11Functions()->C_GetSlotList(CK_TRUE, nullptr, &count);
    std::vector<CK_SLOT_ID> slots(count);
    Pkcs11Functions()->C_GetSlotList(CK_TRUE, slots.data(), &count);
    slots.resize(count);
    std::vector<CK_SLOT_ID> withCertificates;
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        Pkcs11Functions()->C_GetTokenInfo(slot, &info);
        // Only slots with an initialised token are kept, since the listing should match exactly
        // the two tokens made above.
        if (info.flags & CKF_TOKEN_INITIALIZED)
            withCertificates.push_back(slot);
    }
    ASSERT_EQ(withCertificates.size(), 2u);
    EXPECT_EQ(listed[0].Slot, withCertificates[0]);
    EXPECT_EQ(listed[1].Slot, withCertificates[1]);

    // Indexes are 1-based over the two listed entries. 0 and 3 are out of range and refused, and 2
    // picks the second slot.
    EXPECT_FALSE(SelectTokenCertificate(3, Pin));
    EXPECT_FALSE(SelectTokenCertificate(0, Pin));
    ASSERT_TRUE(SelectTokenCertificate(2, Pin));
    const TTokenSelection selected = SelectedToken();
    EXPECT_EQ(selected.Slot, listed[1].Slot);
    EXPECT_EQ(selected.KeyId, listed[1].KeyId);
    // The selection keeps the PIN, which Reveal reads back in plain.
    EXPECT_EQ(selected.Pin.Reveal(), Pin);
}

TEST_F(TokenCertificatesTest, EveryFieldOfAListedCertificate) {
    TokenWith("card", "signer", false);
    ASSERT_TRUE(InitPkcs11());
    ASSERT_TRUE(ListTokenCertificates(Pin));
    const auto listed = TokenCertificates();
    ASSERT_EQ(listed.size(), 1u);
    const CERT_INFO& info = listed[0];
    EXPECT_EQ(info.Label, "signer label");
    // The id was imported as the hex text in KeyId. It reads back as its four raw bytes, shown as
    // text.
    EXPECT_EQ(info.KeyId, "KEY1");
    EXPECT_EQ(info.KeyIdLength, 4u);
    // Subject and Issuer are comma-joined summaries in the form TokenNameSummary makes below,
    // while IssuerLine keeps the slash form of the issuer name.
    EXPECT_EQ(info.Subject, "PT, Lisboa, Filer Lda, Test Signer");
    EXPECT_EQ(info.Issuer, "PT, Test Intermediate CA");
    EXPECT_EQ(info.IssuerLine, "/C=PT/CN=Test Intermediate CA");
    EXPECT_TRUE(info.FixedDevice);
    // The signer's usage bits: the same 0x80 | 0x40 that KeyUsageOfEachKind expects for it.
    EXPECT_EQ(info.KeyUsage, 0xC0u);
}

TEST_F(TokenCertificatesTest, KeyUsageOfEachKind) {
    auto& pki = SharedPki().Pki;
    hsm.InitToken("card", Pin);
    // The expected KeyUsage keeps the first usage byte in the low eight bits and the second byte
    // above them. So usage-decipher's 0x08 + 256 * 0x80 comes to 0x8008.
    const struct {
        const char* Certificate;
        const char* Id;
        std::uint32_t KeyUsage;
    } cases[] = {
        {"signer", "01", 0x80 | 0x40},
        {"usage-client", "02", 0x80},
        {"usage-none", "03", 0},
        {"usage-decipher", "04", 0x08 + 256 * 0x80},
    };
    // All four certificates go onto one token, each with its own id and with its name as label.
    // Entries are therefore matched by label below, not by position.
    for (const auto& c : cases)
        hsm.ImportCertificate("card", Pin, pki.Der(c.Certificate), c.Id, c.Certificate);
    ASSERT_TRUE(InitPkcs11());
    ASSERT_TRUE(ListTokenCertificates(""));
    const auto listed = TokenCertificates();
    ASSERT_EQ(listed.size(), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Certificate);
        // seen catches a label missing from the listing, which the inner loop alone would let
        // pass.
        bool seen = false;
        for (const auto& info : listed) {
            if (info.Label == c.Certificate) {
                seen = true;
                EXPECT_EQ(info.KeyUsage, c.KeyUsage);
            }
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(TokenCertificatesTest, AWrongPinEndsTheListingWithTheLoginText) {
    TokenWith("card", "signer", false);
    ASSERT_TRUE(InitPkcs11());
    try {
        ListTokenCertificates("9999");
        ADD_FAILURE() << "no error";
    } catch (const EPkcs11Error& e) {
        // The hex in this text is the return value that the recording run below stores as
        // CKR_PIN_INCORRECT.
        EXPECT_EQ(e.Message(), "C_Login(hSession, CKU_USER, pin, len) failed (rv - A0h)");
    }
    Pkcs11Errors().RaisePkcs11Errors = false;
    EXPECT_FALSE(ListTokenCertificates("9999"));
    EXPECT_EQ(Pkcs11Errors().Pkcs11LastRV, CKR_PIN_INCORRECT);
    // A failed listing leaves no entries behind.
    EXPECT_TRUE(TokenCertificates().empty());
}

TEST_F(TokenCertificatesTest, TwoThreadsKeepTheirOwnErrorMode) {
    TokenWith("card", "signer", false);
    ASSERT_TRUE(InitPkcs11());
    // The barrier holds both threads until the recorder has switched its own mode, so the two
    // loops of five listings run side by side.
    std::barrier both(2);
    std::string raised;
    // Each result starts at the opposite of its expected value, so a check can only pass if the
    // thread actually wrote it.
    bool recordedResult = true;
    CK_RV recordedRV = 0;
    bool raiserFailedFlag = true;
    std::thread raiser([&] {
        both.arrive_and_wait();
        for (int i = 0; i < 5; ++i) {
            try {
                ListTokenCertificates("9999");
            } catch (const EPkcs11Error& e) {
                raised = e.Message();
            }
        }
        // In raising mode, a thrown failure leaves Pkcs11Failed unset for that thread.
        raiserFailedFlag = Pkcs11Errors().Pkcs11Failed;
    });
    std::thread recorder([&] {
        Pkcs11Errors().RaisePkcs11Errors = false;
        both.arrive_and_wait();
        for (int i = 0; i < 5; ++i)
            recordedResult = ListTokenCertificates("8888");
        recordedRV = Pkcs11Errors().Pkcs11LastRV;
    });
    raiser.join();
    recorder.join();
    EXPECT_EQ(raised, "C_Login(hSession, CKU_USER, pin, len) failed (rv - A0h)");
    EXPECT_FALSE(raiserFailedFlag);
    EXPECT_FALSE(recordedResult);
    EXPECT_EQ(recordedRV, CKR_PIN_INCORRECT);
    // Neither worker changed the main thread's mode or flag, which shows the error state is kept
    // per thread.
    EXPECT_TRUE(Pkcs11Errors().RaisePkcs11Errors);
    EXPECT_FALSE(Pkcs11Errors().Pkcs11Failed);
}

TEST_F(TokenCertificatesTest, ACommonNameAloneIsSummarisedAfterAComma) {
    TokenWith("card", "cn-only", false);
    ASSERT_TRUE(InitPkcs11());
    ASSERT_TRUE(ListTokenCertificates(""));
    ASSERT_EQ(TokenCertificates().size(), 1u);
    // A subject with only a common name still gets the comma before it.
    EXPECT_EQ(TokenCertificates()[0].Subject, ", Maria Silva");
    EXPECT_EQ(TokenCertificates()[0].Issuer, "PT, Test Office, Test Root CA");
}

TEST_F(TokenCertificatesTest, NonDerSubjectOrValueEmptiesTheNamesWithoutError) {
    hsm.InitToken("card", Pin);
    const std::string goodDer = test::ReadFileBytes(SharedPki().Pki.Der("signer"));
    // The first entry has a subject and a value that do not decode. The second has an undecodable
    // subject but the signer's real DER as its value.
    hsm.WriteRawCertificate("card", Pin, "junk value", "J1", "\x30\x03junk", "not a certificate");
    hsm.WriteRawCertificate("card", Pin, "junk subject", "J2", "junk", goodDer);
    ASSERT_TRUE(InitPkcs11());
    ASSERT_TRUE(ListTokenCertificates(""));
    const auto listed = TokenCertificates();
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& info : listed) {
        SCOPED_TRACE(info.Label);
        // Subject is read from the subject attribute, so it stays empty for both entries.
        // IssuerLine and KeyUsage come from the value, so only the undecodable value leaves them
        // empty and zero. None of this raises.
        if (info.Label == "junk value") {
            EXPECT_EQ(info.Subject, "");
            EXPECT_EQ(info.Issuer, "");
            EXPECT_EQ(info.IssuerLine, "");
            EXPECT_EQ(info.KeyUsage, 0u);
        } else {
            EXPECT_EQ(info.Subject, "");
            EXPECT_EQ(info.IssuerLine, "/C=PT/CN=Test Intermediate CA");
        }
    }
    // Loading the undecodable value by its key id raises a decoding error, unlike the listing,
    // which only empties the names.
    ASSERT_TRUE(SelectTokenCertificate(1, ""));
    try {
        LoadTokenCertificate("J1");
        ADD_FAILURE() << "no error";
    } catch (const EPkcs11Error& e) {
        EXPECT_EQ(e.Message(), "Certificate decoding error");
    }
}

TEST_F(TokenCertificatesTest, LoadingByKeyIdFindsTheCertificateOrNothing) {
    TokenWith("card", "signer", false);
    ASSERT_TRUE(InitPkcs11());
    ASSERT_TRUE(ListTokenCertificates(""));
    ASSERT_TRUE(SelectTokenCertificate(1, ""));
    // The key id is given as the text the listing reads back, not the hex form used to import it.
    const X509Ptr certificate = LoadTokenCertificate("KEY1");
    ASSERT_TRUE(certificate);
    EXPECT_EQ(DerBytes(certificate.get()), test::ReadFileBytes(SharedPki().Pki.Der("signer")));
    // An id with no certificate, or an empty id, gives a null result without marking a failure.
    EXPECT_FALSE(LoadTokenCertificate("KEY2"));
    EXPECT_FALSE(LoadTokenCertificate(""));
    EXPECT_FALSE(Pkcs11Errors().Pkcs11Failed);

    // An error no caller has cleared stops the next load before it starts.
    Pkcs11Errors().Pkcs11Failed = true;
    EXPECT_FALSE(LoadTokenCertificate("KEY1"));
}

TEST_F(TokenCertificatesTest, EachListingStartsEmptyAndClearsTheFailedFlag) {
    TokenWith("card", "signer", false);
    ASSERT_TRUE(InitPkcs11());
    ASSERT_TRUE(ListTokenCertificates(""));
    ASSERT_EQ(TokenCertificates().size(), 1u);
    // Deleting the only certificate before listing again shows that the list is rebuilt rather
    // than added to. The preset Failed flag shows that listing clears it instead of stopping.
    hsm.DeleteObject("card", Pin, "cert", KeyId);
    Pkcs11Errors().Pkcs11Failed = true;
    EXPECT_TRUE(ListTokenCertificates(""));
    EXPECT_TRUE(TokenCertificates().empty());
    // With the list empty, index 1 is out of range.
    EXPECT_FALSE(SelectTokenCertificate(1, Pin));
}

// The numbers replace each %d in order, and the return value replaces %x as upper-case hex without
// leading zeros, so 0x191 gives 191h. When no numbers are given, the %d in the last case stays as
// written.
TEST(Pkcs11ErrorText, ReplacesNumbersAndUpperCaseHex) {
    const struct {
        const char* Text;
        CK_RV RV;
        std::vector<unsigned long> Numbers;
        const char* Expected;
    } cases[] = {
        {"C_Login(hSession, CKU_USER, pin, len) failed (rv - %xh)",
         0xA0,
         {},
         "C_Login(hSession, CKU_USER, pin, len) failed (rv - A0h)"},
        {"C_Initialize(nil) failed (rv - %xh)", 0x191, {}, "C_Initialize(nil) failed (rv - 191h)"},
        {"C_GetSlotList(TRUE, nil, %d) failed (rv - %xh)",
         0x5,
         {0},
         "C_GetSlotList(TRUE, nil, 0) failed (rv - 5h)"},
        {"C_Sign(hSession, Source, %d, Dest, %d) failed (rv - %xh)",
         0x150,
         {51, 256},
         "C_Sign(hSession, Source, 51, Dest, 256) failed (rv - 150h)"},
        {"C_OpenSession(slot %d, CKF_SERIAL_SESSION, nil, nil, hSession) failed (rv - %xh)",
         0xE0,
         {1234567890},
         "C_OpenSession(slot 1234567890, CKF_SERIAL_SESSION, nil, nil, hSession) failed (rv - "
         "E0h)"},
        {"C_Sign(%d) (rv - %xh)", 0x80000001, {}, "C_Sign(%d) (rv - 80000001h)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // A braced list is written out for each size, because an initializer_list cannot be built
        // from a vector at run time.
        std::initializer_list<unsigned long> numbers = {};
        std::string text;
        if (c.Numbers.size() == 1)
            text = Pkcs11ErrorText(c.Text, c.RV, {c.Numbers[0]});
        else if (c.Numbers.size() == 2)
            text = Pkcs11ErrorText(c.Text, c.RV, {c.Numbers[0], c.Numbers[1]});
        else
            text = Pkcs11ErrorText(c.Text, c.RV, numbers);
        EXPECT_EQ(text, c.Expected);
    }
}

// The directory and every extension are dropped, so /usr/lib/gclib.so.1 compares as gclib. Case is
// ignored on both sides, but the whole base name must match, so libsettoki and settoki2 do not.
TEST(IsVendorModule, MatchesTheBaseNameWithoutExtensionInAnyCase) {
    const struct {
        const char* Module;
        const char* Vendor;
        bool Expected;
    } cases[] = {
        {"settoki.dll", "settoki", true},           {"/opt/card/SETTOKI.so", "settoki", true},
        {"C:\\card\\SetToki.DLL", "settoki", true}, {"libsettoki.so", "settoki", false},
        {"settoki2.so", "settoki", false},          {"CardOS_PKCS11.dll", "cardos_pkcs11", true},
        {"/usr/lib/gclib.so.1", "GCLIB", true},     {"", "gclib", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        EXPECT_EQ(IsVendorModule(c.Module, c.Vendor), c.Expected);
    }
}

// Max counts characters, not bytes: three two-byte characters cut to 2 keep four bytes. Input that
// is not valid UTF-8 is read as single-byte text and converted, so the lone byte E9 becomes C3 A9
// and 81 becomes C2 81.
TEST(TokenText, CutsAtZeroTrimsAndKeepsUtf8) {
    const struct {
        const char* Name;
        std::string Bytes;
        std::size_t Max;
        std::string Expected;
    } cases[] = {
        {"up to the first zero", std::string("abc\0def", 7), 100, "abc"},
        {"trimmed", "  label  ", 100, "label"},
        {"cut to the maximum", "abcdef", 3, "abc"},
        {"UTF-8 kept", "Jos\xc3\xa9", 100, "Jos\xc3\xa9"},
        {"UTF-8 cut by characters", "\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"legacy bytes converted", "Jos\xe9", 100, "Jos\xc3\xa9"},
        {"bytes the code page leaves undefined", "a\x81", 100, "a\xc2\x81"},
        {"empty", "", 100, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TokenText(c.Bytes, c.Max), c.Expected);
    }
}

TEST(TokenNameSummary, JoinsTheKnownPartsInOrder) {
    // Builds a DER name from slash text. at starts past the leading slash, each part is split at
    // '=', and when no further slash is found the loop ends at the end of the string.
    const auto der = [](const char* text) {
        X509NamePtr name(X509_NAME_new());
        std::string all(text);
        std::size_t at = 1;
        while (at < all.size()) {
            const std::size_t next = all.find('/', at);
            const std::string part = all.substr(at, next - at);
            const std::size_t eq = part.find('=');
            X509_NAME_add_entry_by_txt(
                name.get(), part.substr(0, eq).c_str(), MBSTRING_UTF8,
                reinterpret_cast<const unsigned char*>(part.substr(eq + 1).c_str()), -1, -1, 0);
            at = next == std::string::npos ? all.size() : next + 1;
        }
        unsigned char* bytes = nullptr;
        const int length = i2d_X509_NAME(name.get(), &bytes);
        std::string out(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
        OPENSSL_free(bytes);
        return out;
    };
    // The summary takes C, L, O and CN in that order wherever they stand, drops other parts such
    // as OU, and trims values. CN always gets a comma before it, so a name with only CN starts
    // with one.
    const struct {
        const char* Name;
        const char* Expected;
    } cases[] = {
        {"/C=PT/L=Porto/O=Firm/CN=Ana", "PT, Porto, Firm, Ana"},
        {"/CN=Ana", ", Ana"},
        {"/O=Firm", "Firm"},
        {"/L=Porto/O=Firm", "Porto, Firm"},
        {"/C=PT", "PT"},
        {"/CN=Ana/C=PT/OU=Unit", "PT, Ana"},
        {"/O=  Firma Ção  /CN=  José ", "Firma Ção, José"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(TokenNameSummary(der(c.Name)), c.Expected);
    }
    // Empty or undecodable input gives an empty summary rather than an error.
    EXPECT_EQ(TokenNameSummary(""), "");
    EXPECT_EQ(TokenNameSummary("\x30\x05junk"), "");
}

} // namespace
} // namespace eqir
