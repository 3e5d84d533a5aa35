// A receipt kept on this server's disk is the only proof of a filing the database did not take:
// a road's store gets it only for the package it was given for, and the kept copy goes only once
// that store returned.

#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/kept_receipts.h"

#include "foundation/config.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

// Not a database of this server's configuration: its key is its name's, nothing attaches.
constexpr const char* TakeDatabase = "/srv/eqir/eVAM.fdb";
constexpr int TakeFormID = 23;

/// What is kept for the application before the take.
enum class TKeptBefore { Nothing, ForThisPackage, ForAnotherPackage };

struct TTakeCase {
    const char* Name;
    TKeptBefore Kept;
    /// The road's store raises.
    bool StoreRaises;
    TKeptSettleOutcome Outcome;
    /// The road's store was handed the kept files.
    bool Stored;
    /// The kept copy is there after the take.
    bool KeptAfter;
};

class TakeKeptReceiptTest : public ::testing::Test {
protected:
    void SetUp() override {
        OverrideProgramPath(dir_.File("root/bin/eqir3-server"));
        fs::create_directories(dir_.File("root/config"));
        receipt_.Rpt = dir_.Write("in/P23.rpt", "the office's receipt");
        receipt_.Document = dir_.Write("in/xmit-receipt.xml", "<APPNO>EP23</APPNO>");
        receipt_.Pdf = dir_.Write("in/receipt.pdf", "%PDF the receipt");
        package_ = dir_.Write("in/P23.zg1", "the package sent");
        other_ = dir_.Write("in/again/P23.zg1", "the package signed again");
    }
    void TearDown() override { OverrideProgramPath(""); }

    TempDir dir_;
    TReceiptFiles receipt_;
    std::string package_;
    std::string other_;
};

TEST_F(TakeKeptReceiptTest, TheStoreGetsOnlyThisPackagesReceiptAndItGoesOnceStored) {
    using O = TKeptSettleOutcome;
    const std::vector<TTakeCase> cases = {
        {"nothing kept", TKeptBefore::Nothing, false, O::None, false, false},
        {"kept for another package", TKeptBefore::ForAnotherPackage, false, O::NotMatching, false,
         true},
        {"kept for this package, stored", TKeptBefore::ForThisPackage, false, O::Settled, true,
         false},
        {"kept for this package, the store raises", TKeptBefore::ForThisPackage, true, O::Settled,
         true, true},
    };
    for (const TTakeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string kept = KeptReceiptFolder(TakeDatabase, TakeFormID);
        fs::remove_all(kept);
        std::string error;
        if (c.Kept != TKeptBefore::Nothing) {
            ASSERT_TRUE(KeepReceipt(receipt_, TakeDatabase, TakeFormID,
                                    c.Kept == TKeptBefore::ForThisPackage ? package_ : other_,
                                    error))
                << error;
        }

        std::optional<TReceiptFiles> handed;
        std::vector<std::string> contents;
        const auto store = [&](const TReceiptFiles& files) {
            handed = files;
            for (const auto& file : {files.Rpt, files.Document, files.Pdf})
                contents.push_back(file ? ReadFileBytes(*file) : std::string("(none)"));
            if (c.StoreRaises)
                throw std::runtime_error("the database refuses the receipt");
        };
        if (c.StoreRaises) {
            EXPECT_THROW(TakeKeptReceipt(TakeDatabase, TakeFormID, package_, store),
                         std::runtime_error);
        } else {
            const TKeptSettle settle = TakeKeptReceipt(TakeDatabase, TakeFormID, package_, store);
            EXPECT_EQ(settle.Outcome, c.Outcome);
            if (c.Outcome == O::Settled) {
                EXPECT_EQ(settle.Text, "The office has this filing: the receipt of its "
                                       "transmission is stored with the application now. It was "
                                       "not sent again.");
            }
            if (c.Outcome == O::NotMatching) {
                EXPECT_NE(settle.Text.find(kept), std::string::npos) << settle.Text;
            }
            if (c.Outcome == O::None) {
                EXPECT_EQ(settle.Text, "");
            }
        }

        EXPECT_EQ(handed.has_value(), c.Stored);
        if (handed) {
            // The files handed over are the kept copy, not the ones the keep read.
            EXPECT_EQ(fs::path(handed->Rpt.value_or("")).parent_path(), fs::path(kept));
            EXPECT_EQ(contents,
                      (std::vector<std::string>{"the office's receipt", "<APPNO>EP23</APPNO>",
                                                "%PDF the receipt"}));
        }
        EXPECT_EQ(fs::exists(kept + "/P23.rpt"), c.KeptAfter);
        // What stays is still taken for its package at the next send.
        if (c.KeptAfter) {
            EXPECT_EQ(ReceiptKeptForPackage(TakeDatabase, TakeFormID, package_),
                      c.Kept == TKeptBefore::ForThisPackage);
        }
    }
}

} // namespace
} // namespace eqir::test
