/*
 * Builds signed receipts in a work folder: Zip writes each entry's content to a numbered source
 * file and adds it to a new numbered zip under its archive name, and Sign runs openssl cms on a
 * file and answers the DER bytes it wrote.
 */
#include "support/receipt_builder.h"

#include "foundation/mini_zip.h"
#include "support/openssl_cli.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace eqir::test {

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TReceiptBuilder::TReceiptBuilder(std::string folder, TReceiptSigner signer)
    : folder_(std::move(folder)), signer_(std::move(signer)) {
    fs::create_directories(folder_);
}

TReceiptEntries TReceiptBuilder::Documents(const std::string& document, const std::string& text) {
    return {{document, text}, {"receipt.pdf", "%PDF-1.4 receipt"}};
}

// The fixed seed gives the same bytes each run; the top byte of each generator step is taken, so
// the content does not compress.
TReceiptEntries TReceiptBuilder::DocumentsWithPdfOf(std::size_t pdfSize) {
    TReceiptEntries entries = Documents();
    std::string& pdf = entries.back().second;
    pdf.assign(pdfSize, '\0');
    std::uint32_t seed = 7;
    for (char& byte : pdf) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return entries;
}

std::string TReceiptBuilder::Zip(const TReceiptEntries& entries) {
    // made_ numbers each zip and its source folder, so zips of one builder never land on each
    // other's names.
    const std::string id = std::to_string(++made_);
    const fs::path sources = fs::path(folder_) / ("src-" + id);
    fs::create_directories(sources);
    const std::string zip = (fs::path(folder_) / ("receipt-" + id + ".zip")).string();
    TMiniZip writer;
    writer.SetZipFileName(zip);
    int index = 0;
    for (const auto& [name, content] : entries) {
        // Sources under a plain name: the archive's name may be anything, "../x" too.
        const std::string source = (sources / std::to_string(++index)).string();
        std::ofstream(source, std::ios::binary) << content;
        if (writer.AddFile(source, name) != 0)
            throw std::runtime_error("cannot add " + name + " to " + zip);
    }
    writer.SetZipFileName({});
    return zip;
}

std::string TReceiptBuilder::Sign(const std::string& file, const TReceiptSigner& by) const {
    // The signature is written beside the file, at its path with ".p7" added, then read back
    // whole.
    const std::string out = file + ".p7";
    RunOpenSsl({"cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER", "-in", file,
                "-out", out, "-signer", by.Certificate, "-inkey", by.Key});
    return ReadAll(out);
}

} // namespace eqir::test
