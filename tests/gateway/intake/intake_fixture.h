#pragma once
/// Packages uploaded to the gateway's validate and import actions, with the fake form
/// application (over SOAP) acting on them as a real one would: a validated draft per run,
/// rendered documents for "-pmssign" and "-si".

#include "gateway/signing/signing_fixture.h"
#include "support/fake_form_app.h"
#include "support/gateway/fake_form_actor.h"

#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

/// Entries of a package in archive order: the stored name and the bytes.
using TPackageEntries = std::vector<std::pair<std::string, std::string>>;

class IntakeFixture : public SigningFixture {
protected:
    IntakeFixture();

    /// The entries of a good package: header, package data naming every file, the index
    /// document and a compliant PDF; `signatories` goes into the package data.
    TPackageEntries GoodEntries(const std::string& signatories = {}, const std::string& formType = "EP1001");
    /// A zip of the entries written by python's zipfile, names stored exactly as given.
    std::string Package(const TPackageEntries& entries, const std::string& name = "pkg");
    /// A compliant one-page A4 PDF; `tag` makes the bytes differ.
    static std::string Pdf(const std::string& tag = {});

    TPMSReply Validate(const std::string& package, bool preview = false, bool mtom = false,
                       const std::string& user = "anna", const std::string& password = "secret");
    /// An MTOM call whose attachment is an XOP part with the content id "pkg".
    TPMSReply PostMtomWith(const std::string& operation, const std::string& meta, const std::string& attachment);
    TPMSReply Import(const std::string& package, const std::string& state, const std::string& folder = {});

    /// Rows of PATAPPL, FORMS, DIRECTORY and FAT, in this order.
    std::vector<int> RowCounts();
    /// The validated drafts ("V") of a package's digest: their form ids.
    std::vector<int> DraftsOf(const std::string& package);
    /// The answer's return value text, or "" without one.
    static std::string ReturnText(const TPMSReply& reply);

    TFakeFormApp app;
    TFakeFormActor actor;
};

} // namespace eqir::test
