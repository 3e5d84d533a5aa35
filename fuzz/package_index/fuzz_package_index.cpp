// Feeds arbitrary bytes as a package's index document and data document to the readers of a
// package: the document selection, the file list and the signatories.
#include "filing/package/eqir3_package.h"
#include "filing/package/package_files.h"
#include "filing/package/signature_elements.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// Creates one temporary folder on the first call and reuses it for every input. The process aborts
// if mkdtemp cannot create it.
const std::string& Folder() {
    static const std::string folder = [] {
        std::string name = std::filesystem::temp_directory_path().string() + "/fuzz-pkg-XXXXXX";
        if (!mkdtemp(name.data()))
            std::abort();
        return name;
    }();
    return folder;
}

void Write(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                static_cast<std::streamsize>(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The same bytes go into both the index document and the data document, so each input reaches
    // both readers.
    const std::string internal = Folder() + "/internal.xml";
    Write(internal, data, size);
    Write(Folder() + "/package-data.xml", data, size);
    // The modes are derived from the input size, so the fuzzer varies them too. For example, size
    // 6 turns on both DataMode and Preview.
    eqir::TEqir3Package package(internal);
    package.DataMode = size % 2 == 0;
    package.Preview = size % 3 == 0;
    for (const char* section : {"xml-documents", "pdf-documents"}) {
        package.SelectDocs(section);
        // Visits every document that SelectDocs placed in Selected.
        for (std::size_t i = 0; i < package.Selected.size(); ++i)
            (void)package.SelectDoc(i);
    }
    (void)eqir::PackageFileList(Folder());
    (void)eqir::CheckPackageComplete(Folder());
    // Both signatory readers fill the same list, the second adding to what the first read.
    eqir::TSignPersonList persons;
    (void)eqir::ReadSignatoriesXml(internal, persons);
    eqir::ReadInternalSignatories(internal, persons);
    return 0;
}
