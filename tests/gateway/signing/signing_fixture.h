/*
 * Sets up gateway tests of the server's signing. The constructor seeds two users, two procedures,
 * the signing DTD, a copying style sheet and a form ini, then issues an RSA signer certificate
 * from a test CA, packs it as a PKCS#12 file and writes a mode-2 configuration. Tests add imported
 * applications with AddApplication or AddFormAppApplication, which insert a form row, set its
 * digest and last-saved time and store zipped packages. They then post a "sign" call with
 * SignRequest and read the outcome back with Column, Status, Stored, StoredBytes and
 * VerifiedContent. Configure can be called again to rewrite the configuration, and it reads
 * moreApplications only at that moment.
 */
#pragma once
/// Applications as the gateway imported them (status "S" with a digest, a stored package with
/// its header, index document and request document), an installed form type whose package
/// renders with a copying style sheet, and the server's signing certificate as a PKCS#12 file
/// of a test CA.

#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/mini_zip.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "support/net/test_pki.h"
#include "support/openssl_cli.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

// An identity transform: every attribute and node is copied unchanged, so the rendered output
// matches the input document. The constructor writes it as config/forms/xslt/copy.xsl, which is
// the xslfile that TestInternalXml names.
inline const char* CopyStyleSheet =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates select=\"@*|node()\"/>"
    "</xsl:copy></xsl:template></xsl:stylesheet>";

/// The index document of the test packages: one request document that carries signatures and
/// a signatories section with a group any capacity falls into.
inline const char* TestInternalXml =
    "<internal><xml-documents><doc index=\"1\" infile=\"data.xml\" xslfile=\"copy.xsl\" "
    "outfile=\"request.xml\" signatory=\"true\"/></xml-documents><pdf-documents/>"
    "<signatories><group name=\"Others\"/></signatories></internal>";

// AddFormAppApplication swaps the literal "formType=EP1001" for another form type, so that
// substring must stay exactly as written for the replacement to take effect.
inline const char* TestPackageHeader =
    "<?xml version=\"1.0\"?><pkgheader lang=\"en\"><wad-message-digest>none</wad-message-digest>"
    "<application-software><software-name>Filer</software-name><software-version>4.1</software-version>"
    "<software-message>formType=EP1001</software-message></application-software></pkgheader>";

/// One signatory of a request: its capacity and signature element (both as given).
inline std::string Signatory(const std::string& capacity, const std::string& basic,
                             const std::string& date = " date=\"20261213\"") {
    // Nothing is escaped. `date` is an attribute string with its own leading space, so passing ""
    // gives an electronic-signature element with no date. For example, Signatory(Capacity(),
    // TextSignature("x")) nests "<signatory-capacity>agent</signatory-capacity>" and then the
    // basic-signature with text-string "x" inside one signatory element.
    return "<signatory><name>Jane Doe</name>" + capacity + "<electronic-signature" + date + ">" + basic +
           "</electronic-signature></signatory>";
}
// A typed-text signature. The text goes in raw, so any markup in it becomes part of the request.
inline std::string TextSignature(const std::string& text) {
    return "<basic-signature><text-string>" + text + "</text-string></basic-signature>";
}
// A fax-image signature that refers to a file by name. The name is inserted into the attribute
// unescaped.
inline std::string FaxSignature(const std::string& file) {
    return "<basic-signature><fax-image file=\"" + file + "\"/></basic-signature>";
}
// With no argument this gives the capacity "agent".
inline std::string Capacity(const std::string& text = "agent") {
    return "<signatory-capacity>" + text + "</signatory-capacity>";
}

// Holds the signing certificate, its PKCS#12 file and the form ini path for every signing test. It
// also provides helpers that build requests and inspect the database afterwards.
class SigningFixture : public GatewayFixture {
protected:
    // The constructor protects the PKCS#12 file with this password, and Configure writes it by
    // default, so a plain Configure(mode) always pairs the file with its password.
    static constexpr const char* P12Password = "p12-secret";
    static constexpr const char* Pin = "pin-8642";

    SigningFixture() {
        SetManagement(*db, false);
        // SignRequest always authenticates as this user. The second user gets only one of these
        // rights.
        InsertGatewayPerson(*db, {.Uid = 70001, .Name = "anna", .Password = "secret",
                                  .Rights = {20122, 20324, 20330, 20314, 20322, 20328, 20331}});
        InsertGatewayPerson(*db, {.Uid = 70002, .Name = "viewer", .Password = "pw", .Rights = {20314}});
        InsertProcedure(*db, 1, 1, 1, "EP1001");
        InsertProcedure(*db, 2, 3, 1, "PCT");
        // If the source-tree DTD cannot be opened, the stream reads nothing and an empty DTD file
        // is written.
        std::ifstream dtd(std::string(EQIR_SOURCE_DIR) + "/resources/dtd/PMS_Sign_xml.dtd");
        root.Write("config/dtd/PMS_Sign_xml.dtd",
                   std::string(std::istreambuf_iterator<char>(dtd), std::istreambuf_iterator<char>()));
        root.Write("config/forms/xslt/copy.xsl", CopyStyleSheet);
        // formIni keeps the path that Write returns, and Configure places it under "[eQIR
        // Applications]".
        formIni = root.Write("config/forms/app.ini", "[General]\nActivated=1\nFormCode=EP1001\n"
                                                     "FormType210=EP1001\nLocalize=1\nFormType=1\n");
        TCertificateRequest request;
        request.Name = "signer";
        request.CommonName = "Gateway Signer";
        request.Rsa = true;
        // The issued certificate is packed into a PKCS#12 file under P12Password. p12 keeps that
        // file's path.
        signer = pki.Issue(request);
        p12 = pki.MakePkcs12(signer, P12Password);
        // This must come last, because the configuration embeds p12 and formIni, which are set
        // just above.
        Configure(2);
    }

    /// The configuration with PmsMode `mode`, the PKCS#12 file and its password, `extra`
    /// lines of "[PMS]" and the installed form type.
    void Configure(int mode, const std::string& extra = {}, const std::string& p12File = {},
                   const std::string& password = P12Password) {
        // An empty p12File falls back to the fixture's own file. The password is written verbatim,
        // so "" leaves PmsSoftPwd with no value. `extra` is placed directly before the "[eQIR
        // Applications]" header, so each of its lines must end in "\n". moreApplications is
        // appended after the EP1001 line in the same way.
        WriteConfiguration("PmsSoftCertLoc=" + (p12File.empty() ? p12 : p12File) + "\nPmsSoftPwd=" + password +
                               "\n" + extra + "[eQIR Applications]\nEP1001=" + formIni + "\n" + moreApplications,
                           mode);
    }

    /// A set-up of the server's signing that refuses every request: the configuration it
    /// takes and the code (or, while the gateway is off, the fault) each request gets.
    struct TSetUpRefusal {
        // The label of the case, used when reporting a failing case.
        const char* Name;
        int Mode;
        std::string P12File, Password;
        // In each row only one of these is filled: Code when a reply is expected, Fault for the
        // gateway-off case.
        std::string Code, Fault;
    };
    // The wrong-certificate case writes a file of plain text bytes on each call. An empty P12File
    // in a row means Configure uses the fixture's real PKCS#12 file.
    std::vector<TSetUpRefusal> SetUpRefusals() {
        const std::string wrongP12 = root.Write("not-a.p12", "garbage");
        return {
            {"mode 0: the gateway is off", 0, "", P12Password, "", GatewayOffFaultText},
            {"mode 1 without a PIN", 1, "", P12Password, "50", ""},
            {"a missing certificate file", 2, root.File("none.p12"), P12Password, "61", ""},
            {"no certificate password", 2, "", "", "62", ""},
            {"a wrong certificate password", 2, "", "wrong-password", "34", ""},
            {"a file that is no PKCS#12", 2, wrongP12, P12Password, "34", ""},
        };
    }

    // Writes each entry into zips/<name>/, zips that folder with the pattern "*", and returns the
    // archive's bytes. A failed zip is reported, but the function still reads the file.
    std::string Zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
        const std::string folder = root.File("zips/" + name);
        for (const auto& [entry, content] : entries)
            root.Write("zips/" + name + "/" + entry, content);
        const std::string zip = root.File("zips/" + name + ".zip");
        EXPECT_TRUE(ZipFolder(zip, folder, "*"));
        return root.Read("zips/" + name + ".zip");
    }

    // The bytes are first written to stored/<formId>/<name>, and that path is handed to
    // DBStoreFile inside a transaction. The commit runs even when storing fails, and the failure
    // is reported with the file name.
    void Store(int formId, const std::string& name, const std::string& bytes, int kind) {
        db->StartTransaction();
        EXPECT_TRUE(DBStoreFile(*db, root.Write("stored/" + std::to_string(formId) + "/" + name, bytes), formId, kind))
            << name;
        db->Commit();
    }

    /// Today of the fixture's clock at noon, `daysBack` days earlier.
    TDateTime DaysAgo(int daysBack) {
        // TDateTime counts days, so DateOf truncates to midnight. Subtracting whole days and
        // adding 0.5 gives noon; for example, DaysAgo(2) is noon two days before today by the
        // fixture's clock.
        return DateOf(LocalDateTime(clock.SystemNow())) - daysBack + 0.5;
    }

    /// A kind-3 application the gateway imported: the form application's package "eqir.zip"
    /// and its form archive "eqir.zi_" stored.
    void AddFormAppApplication(int formId) {
        // The reference becomes "K" plus the id, and the digest is always 'CD34' with today as the
        // last-saved time.
        InsertTestForm(*db, {.FormID = formId, .RefNo = "K" + std::to_string(formId), .Status = 'S',
                             .Folder = 50003, .FormAppl = 3});
        ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET CRYPTOHEX = 'CD34', LASTSAVED = :L WHERE FORMID = :F",
                                {{"L", Variant::FromDateTime(DaysAgo(0))}, {"F", Variant(formId)}}));
        // The header of this package names a different form type from the one in
        // TestPackageHeader.
        const std::string header = StringReplace(TestPackageHeader, "formType=EP1001", "formType=PCTRO101");
        Store(formId, "eqir.zip",
              Zip("k" + std::to_string(formId), {{"pkgheader.xml", header},
                                                 {"package-data.xml", "<package-data><signatories/></package-data>"},
                                                 {"REQUEST.XML", "<request><signatories/></request>"}}),
              1001);
        Store(formId, "eqir.zi_",
              Zip("a" + std::to_string(formId), {{"ro-pkda.xml", "<pkda><signatories/></pkda>"},
                                                 {"ro-requ.xml", "<requ><signatories/></requ>"},
                                                 {"ro-pkgh.xml", "<pkgh/>"},
                                                 {"Pct101.PDF", "%PDF-1.4 pct"}}),
              1005);
    }

    /// An application the gateway imported: status, digest, last saved, its stored package.
    void AddApplication(int formId, char status, int formAppl = 1, const std::string& cryptohex = "AB12",
                        int folder = 50003, int daysBack = 0) {
        // The reference number becomes "R" plus the id. An empty cryptohex stores NULL in
        // CRYPTOHEX instead of an empty string.
        InsertTestForm(*db, {.FormID = formId, .RefNo = "R" + std::to_string(formId), .Status = status,
                             .Folder = folder, .FormAppl = formAppl});
        ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET CRYPTOHEX = :C, LASTSAVED = :L WHERE FORMID = :F",
                                {{"C", cryptohex.empty() ? Variant::Null() : Variant(cryptohex)},
                                 {"L", Variant::FromDateTime(DaysAgo(daysBack))},
                                 {"F", Variant(formId)}}));
        // The package carries the header, package data, the index document with its request, and
        // extra XML and PDF entries, all stored under the name "package.zip".
        Store(formId, "package.zip",
              Zip("p" + std::to_string(formId), {{"pkgheader.xml", TestPackageHeader},
                                                 {"package-data.xml", "<package-data><signatories/></package-data>"},
                                                 {"internal.xml", TestInternalXml},
                                                 {"request.xml", "<request><signatories/></request>"},
                                                 {"sign.xml", "<sign/>"},
                                                 {"form_bo.xml", "<bo/>"},
                                                 {"a.pdf", "%PDF-1.4 a"}}),
              1001);
    }

    TPMSReply SignRequest(int formId, const std::string& signatories, bool final = false,
                          const std::string* attachment = nullptr, const std::string& contentId = "fax") {
        // final adds final_signature="yes". An empty `signatories` leaves the signatories element
        // out entirely; for example, SignRequest(5, "") sends
        // "<sign><application_id>5</application_id></sign>". A null attachment sends plain SOAP,
        // and otherwise a multipart message whose part id is contentId.
        return PostSoap("sign", Meta("anna", "secret",
                                     std::string("<sign") + (final ? " final_signature=\"yes\"" : "") +
                                         "><application_id>" + std::to_string(formId) + "</application_id>" +
                                         (signatories.empty() ? "" : "<signatories>" + signatories + "</signatories>") +
                                         "</sign>"),
                        attachment, contentId);
    }

    std::string Column(const std::string& sql, int formId) {
        auto q = db->NewQuery();
        q->SetSQL(sql);
        q->ParamByName("F").SetAsInteger(formId);
        q->Open();
        // Takes the first column of the first row. "<no row>" and "<null>" keep a missing row and
        // a NULL apart from an empty string.
        return q->Eof() ? std::string("<no row>") : (q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString());
    }
    std::string Status(int formId) {
        // The PATAPPL row is keyed by the form id plus 1000, so form 7 reads APPLSEQNO 1007.
        return Column("SELECT APPSTATUS FROM PATAPPL WHERE APPLSEQNO = :F + 1000", formId);
    }

    /// "<kind> <name>" of every stored file, in file id order.
    std::vector<std::string> Stored(int formId) {
        auto q = db->NewQuery();
        // Ordering by FILEID lists the files in the order they were stored.
        q->SetSQL("SELECT FILETYPE, FILENAME FROM DIRECTORY WHERE FORMID = :F ORDER BY FILEID");
        q->ParamByName("F").SetAsInteger(formId);
        q->Open();
        std::vector<std::string> files;
        for (; !q->Eof(); q->Next())
            files.push_back(q->Fields(0).AsString() + " " + q->Fields(1).AsString());
        return files;
    }

    /// The bytes of a stored file of that name.
    std::string StoredBytes(int formId, const std::string& name) {
        // A negative id counts as not found. Extraction still runs, so the failure shows up in
        // both checks.
        const int id = DBFindFile(*db, formId, name);
        EXPECT_GE(id, 0) << name;
        const std::string out = root.File("out/" + std::to_string(formId) + "-" + name);
        // The out folder is created before extraction, because DBExtractFile writes to a path
        // inside it.
        ForceDirectories(root.File("out"));
        EXPECT_TRUE(DBExtractFile(*db, out, formId, id, false)) << name;
        return root.Read("out/" + std::to_string(formId) + "-" + name);
    }

    /// The content `openssl cms -verify` finds in a DER signature (trusting the test CA); the
    /// verification must pass.
    std::string VerifiedContent(const std::string& signature, const std::string& name) {
        const std::string in = root.Write("verify/" + name, signature);
        const std::string out = in + ".content";
        std::string output;
        // -binary keeps the content bytes from being translated for line endings. -purpose any
        // lets the signer certificate pass whatever its key usage. -CAfile makes the test CA the
        // only trust anchor. A nonzero exit fails the test and prints openssl's output.
        EXPECT_EQ(RunOpenSslOutput({"cms", "-verify", "-binary", "-inform", "DER", "-in", in, "-CAfile",
                                    pki.CA().Certificate, "-purpose", "any", "-out", out},
                                   output),
                  0)
            << name << ": " << output;
        return root.Read("verify/" + name + ".content");
    }

    // The paths of the form ini and the PKCS#12 file, both set in the constructor.
    std::string formIni, p12;
    /// Lines added to "eQIR Applications".
    std::string moreApplications;
    // The CA's files live under pki/ in the test root. The root belongs to the base class and is
    // built first, so using it here is ordered correctly.
    TTestPKI pki{root.File("pki"), "Gateway Test CA"};
    TCertificateFiles signer;
};

} // namespace eqir::test
