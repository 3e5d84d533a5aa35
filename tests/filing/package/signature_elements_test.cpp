/*
 * Checks how signers are written into request XML and read back. WriteSignaturesToXml puts one
 * signatory per person into every signatories element, and picks the name-type, the signature
 * element and the place-signed text from each person's kind and flags. ReadSignatoriesXml turns
 * such elements back into a TSignPersonList, and ReadInternalSignatories reads the grouped
 * internal layout. Person fills every field, so each test varies only what it checks, and each
 * test keeps its files in its own TempDir.
 */
#include "filing/package/signature_elements.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace eqir::test {
namespace {

// Builds a fully filled person. SignatureKind is derived from signType so type and kind agree, and
// Name becomes "Signer of " plus appName, which a smart-card signatory shows in place of its
// place. Place, Capacity and Date are fixed so the expected XML can be spelled out literally.
std::unique_ptr<TSignPerson> Person(int signType, const std::string& appName,
                                    const std::string& signature, const std::string& file = "") {
    auto p = std::make_unique<TSignPerson>();
    p->SignType = signType;
    p->SignatureKind = SignatureKindOf(signType);
    p->AppName = appName;
    p->Name = "Signer of " + appName;
    p->Signature = signature;
    p->File = file;
    p->Place = "Lisboa";
    p->Capacity = "Applicant";
    p->Date = "20240506";
    return p;
}

// Puts the sections between a fixed <a>keep</a> child and the closing tag, so whole-file equality
// also proves that the declaration, untouched siblings and the trailing newline survive the
// rewrite.
std::string Request(const std::string& sections) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<request><a>keep</a>" + sections +
           "</request>\n";
}

TEST(SignatureElementsTest, EachKindIsWrittenIntoEverySignatoriesElement) {
    TempDir dir;
    // There are two signatories elements, one nested under <b>. Both must end up with the same
    // three signatories, and the <old/> child is replaced rather than kept.
    const std::string file =
        dir.Write("request.xml", Request("<signatories><old/></signatories><b><signatories/></b>"));
    TSignPersonList persons;
    persons.emplace_back("Acme", Person(SignTypedText, "Acme", "/J. Smith/"));
    // Only this person is legal and gets name-type "legal"; the other two get "natural".
    persons.back().second->Legal = true;
    // The fax file is given with a folder, yet the written fax-image attribute holds only its base
    // name.
    persons.emplace_back("Fax", Person(SignFacsimile, "Fax", "", "/tmp/x/fax.tif"));
    persons.emplace_back("Card", Person(SignSmartCard, "Card", "Test CA"));
    ASSERT_TRUE(WriteSignaturesToXml(file, persons, false));
    // Typed text goes into basic-signature/text-string, a facsimile into
    // basic-signature/fax-image, and a smart card into enhanced-signature with an empty pkcs7.
    // place-signed is a space, then Place (Name for the card), then a parenthesis holding AppName,
    // or for the card the Signature, its issuer.
    const std::string signatory =
        "<signatory><name name-type=\"legal\">Acme</name><electronic-signature date=\"20240506\" "
        "place-signed=\" Lisboa (Certificado por: Acme)\"><basic-signature><text-string>/J. "
        "Smith/</text-string></basic-signature></electronic-signature><signatory-capacity>"
        "Applicant</signatory-capacity></signatory><signatory><name name-type=\"natural\">Fax"
        "</name><electronic-signature date=\"20240506\" place-signed=\" Lisboa (Certificado por: "
        "Fax)\"><basic-signature><fax-image file=\"fax.tif\"/></basic-signature>"
        "</electronic-signature><signatory-capacity>Applicant</signatory-capacity></signatory>"
        "<signatory><name name-type=\"natural\">Card</name><electronic-signature "
        "date=\"20240506\" place-signed=\" Signer of Card (Certificado por: Test CA)\">"
        "<enhanced-signature><pkcs7/></enhanced-signature></electronic-signature>"
        "<signatory-capacity>Applicant</signatory-capacity></signatory>";
    EXPECT_EQ(dir.Read("request.xml"),
              Request("<signatories>" + signatory + "</signatories><b><signatories>" + signatory +
                      "</signatories></b>"));
}

TEST(SignatureElementsTest, PlaceholderSkippingAndTheLegalNameType) {
    struct Case {
        const char* name;
        const char* file;
        bool legal;
        bool skip;
        std::string appName, signature, attachment;
        std::string expected;
    };
    const std::string placeholder =
        "<signatory><name/><electronic-signature date=\"\"><basic-signature><text-string/>"
        "</basic-signature></electronic-signature></signatory>";
    // A legal person gets "organisational" when the request file is named like the two domestic
    // requests, in any letter case, and "legal" otherwise. With skip set, a person lacking both
    // AppName and attachment is left out; any AppName, or a signature plus an attachment, keeps
    // it.
    const Case cases[] = {
        {"organisational", "UK-DOMESTIC-REQUEST.XML", true, false, "A", "/a/", "", "organisational"},
        {"organisational in any case", "np-domestic-request.xml", true, false, "A", "/a/", "",
         "organisational"},
        {"legal elsewhere", "ep-request.xml", true, false, "A", "/a/", "", "legal"},
        {"skipped without appname and file", "r.xml", false, true, "", "/a/", "", placeholder},
        {"an appname is always written", "r.xml", false, true, "A", "", "", "natural"},
        {"kept with signature and file", "r.xml", false, true, "", "/a/", "f.tif", "natural"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string file = dir.Write(c.file, Request("<signatories/>"));
        TSignPersonList persons;
        persons.emplace_back(c.appName, Person(SignTypedText, c.appName, c.signature, c.attachment));
        persons.back().second->Legal = c.legal;
        ASSERT_TRUE(WriteSignaturesToXml(file, persons, c.skip)) << c.name;
        const std::string text = dir.Read(c.file);
        // When the only person is skipped, nothing is written: the self-closed element stays as it
        // was, yet the call still reports success.
        if (c.expected == placeholder) {
            EXPECT_EQ(text, Request("<signatories/>")) << c.name;
        } else {
            EXPECT_NE(text.find("name-type=\"" + c.expected + "\""), std::string::npos)
                << c.name << text;
        }
    }
    // With an empty list and no skipping, one placeholder signatory with an empty name, date and
    // text-string is written instead.
    TempDir dir;
    const std::string file = dir.Write("r.xml", Request("<signatories/>"));
    TSignPersonList none;
    ASSERT_TRUE(WriteSignaturesToXml(file, none, false));
    EXPECT_EQ(dir.Read("r.xml"), Request("<signatories>" + placeholder + "</signatories>"));
}

TEST(SignatureElementsTest, WithoutSignatoriesTheFileStaysAsItWas) {
    TempDir dir;
    const std::string text = "<request>\n  <a/>\n</request>";
    const std::string file = dir.Write("r.xml", text);
    TSignPersonList persons;
    persons.emplace_back("A", Person(SignTypedText, "A", "/a/"));
    // Without a signatories element the call fails and leaves the file byte for byte, whitespace
    // included. A missing file also fails and is not created.
    EXPECT_FALSE(WriteSignaturesToXml(file, persons, false));
    EXPECT_EQ(dir.Read("r.xml"), text);
    EXPECT_FALSE(WriteSignaturesToXml(dir.File("missing.xml"), persons, false));
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.xml")));
}

TEST(SignatureElementsTest, WrittenSignatoriesReadBackWithTheirPlace) {
    TempDir dir;
    const std::string file = dir.Write("request.xml", "<signatories/>");
    TSignPersonList persons;
    persons.emplace_back("Acme", Person(SignTypedText, "Acme", "/J. Smith/"));
    persons.emplace_back("Fax", Person(SignFacsimile, "Fax", "", "fax.tif"));
    // A person with no date gets today's date written into the caller's own object, as the next
    // check shows.
    persons.back().second->Date.clear();
    ASSERT_TRUE(WriteSignaturesToXml(file, persons, false));
    EXPECT_EQ(persons.back().second->Date, TodayYMD());
    TSignPersonList read;
    // Reading strips the leading space and the parenthesised part from place-signed to recover
    // Place, and name-type natural gives Legal false.
    ASSERT_TRUE(ReadSignatoriesXml(file, read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].first, "Acme");
    const TSignPerson& a = *read[0].second;
    EXPECT_EQ(a.Place, "Lisboa");
    EXPECT_EQ(a.Signature, "/J. Smith/");
    EXPECT_EQ(a.SignType, SignTypedText);
    EXPECT_EQ(a.Capacity, "Applicant");
    EXPECT_FALSE(a.Legal);
    const TSignPerson& f = *read[1].second;
    EXPECT_EQ(f.SignType, SignFacsimile);
    EXPECT_EQ(f.SignatureKind, SignatureFaxImage);
    EXPECT_EQ(f.File, "fax.tif");
}

TEST(SignatureElementsTest, ReadingTakesTheIssuerFormAndRefusesPaths) {
    TempDir dir;
    const std::string file = dir.Write(
        "s.xml",
        "<request><signatories><signatory><name name-type=\"legal\"> Acme </name>"
        "<electronic-signature place-signed=\"Location:Porto; Issuer: CA\"><enhanced-signature>"
        "<pkcs7/></enhanced-signature></electronic-signature></signatory><signatory><name>B</name>"
        "<electronic-signature place-signed=\"elsewhere\"><basic-signature><fax-image "
        "file=\"../../etc/passwd\"/></basic-signature></electronic-signature></signatory>"
        "<signatory/></signatories></request>");
    TSignPersonList read;
    ASSERT_TRUE(ReadSignatoriesXml(file, read));
    ASSERT_EQ(read.size(), 3u);
    // Names are trimmed, and "legal" sets Legal. The "Location:...; Issuer: ..." form yields the
    // text after Location:, while a place-signed in neither form yields an empty Place. A
    // fax-image naming a path yields an empty File, and an empty signatory still yields an entry.
    EXPECT_EQ(read[0].second->AppName, "Acme");
    EXPECT_TRUE(read[0].second->Legal);
    EXPECT_EQ(read[0].second->Place, "Porto");
    EXPECT_EQ(read[0].second->SignatureKind, SignaturePkcs7);
    EXPECT_EQ(read[1].second->Place, "");
    EXPECT_EQ(read[1].second->File, "");
    EXPECT_EQ(read[2].second->AppName, "");
    TSignPersonList none;
    // Reading fails when there is no signatories element or when the XML is not well formed.
    EXPECT_FALSE(ReadSignatoriesXml(dir.Write("n.xml", "<request/>"), none));
    EXPECT_FALSE(ReadSignatoriesXml(dir.Write("bad.xml", "<signatories><signatory>"), none));
}

TEST(SignatureElementsTest, InternalSignatoriesForRendering) {
    TempDir dir;
    const std::string file = dir.Write(
        "internal.xml",
        "<internal><localize>3</localize><signatories><group name=\"Applicants\">"
        "<person name=\"Maria\"><signatory><name>Maria</name><appname></appname>"
        "<company>Acme</company><capacity>(Applicant)</capacity><file>../x.tif</file>"
        "</signatory><signatory><type>2</type></signatory></person></group>"
        "<group name=\"R\"><person name=\"P\"><signatory><name></name><type>0</type>"
        "<appname>Paul</appname><blegal>1</blegal></signatory></person></group>"
        "</signatories></internal>");
    TSignPersonList read;
    ReadInternalSignatories(file, read);
    // Groups and persons nest the signatories, and the three signatory elements here come back as
    // two entries.
    ASSERT_EQ(read.size(), 2u);
    // With an empty appname, the company becomes the list key.
    EXPECT_EQ(read[0].first, "Acme");
    // Capacity is the capacity text, a bar, then the signatory's name; with no capacity the result
    // starts with the bar. A file naming a path is dropped.
    EXPECT_EQ(read[0].second->Capacity, "(Applicant)|Maria");
    EXPECT_EQ(read[0].second->SignType, SignTypedText);
    EXPECT_EQ(read[0].second->File, "");
    // An empty name falls back to appname, type 0 gives the PKCS#7 kind, and blegal 1 sets Legal.
    EXPECT_EQ(read[1].second->Name, "Paul");
    EXPECT_EQ(read[1].second->SignatureKind, SignaturePkcs7);
    EXPECT_TRUE(read[1].second->Legal);
    EXPECT_EQ(read[1].second->Capacity, "|Paul");
}

} // namespace
} // namespace eqir::test
