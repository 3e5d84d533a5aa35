/*
 * Builds small PDF files as strings for tests. TPdfBuilder numbers its objects from 1 in the order
 * of Add, and Build writes the header, the objects, a classic cross-reference table of byte
 * offsets, and a trailer whose /Root is object 1. AppendUpdate appends an incremental update whose
 * cross-reference section links back to the old one through /Prev. SimplePdf lays out the catalog
 * as 1, the page tree as 2, the pages from 3 on, and any extra objects after them.
 */
#include "pdf_builder.h"

#include <cstdio>

namespace eqir::test {

namespace {

// Each entry is exactly 20 bytes: a ten-digit zero-padded offset, generation 00000, "n", then a
// blank and a newline. The table format needs this fixed width.
std::string Entry(std::size_t offset) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    return line;
}

// Parses the number after the last "startxref", which is 9 characters long. stoul skips the
// newline before the digits. The file must contain "startxref".
std::size_t LastStartXref(const std::string& file) {
    const auto pos = file.rfind("startxref");
    return std::stoul(file.substr(pos + 9));
}

} // namespace

int TPdfBuilder::Add(std::string body) {
    Objects.push_back(std::move(body));
    // The number is the vector size after the push, so the first Add answers 1.
    return static_cast<int>(Objects.size());
}

std::string TPdfBuilder::Build() const {
    std::string file = "%PDF-" + Version + "\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < Objects.size(); ++i) {
        // The offset is taken before the object is appended, so it points at the "N 0 obj" line.
        offsets.push_back(file.size());
        file += std::to_string(i + 1) + " 0 obj\n" + Objects[i] + "\nendobj\n";
    }
    const std::size_t xref = file.size();
    // /Size counts object 0, the free-list head written here, so it is one more than the object
    // count. Two objects give "0 3".
    file += "xref\n0 " + std::to_string(Objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets)
        file += Entry(offset);
    file += "trailer\n<< /Size " + std::to_string(Objects.size() + 1) + " /Root 1 0 R " +
            TrailerExtra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return file;
}

// Objects are written in ascending number because std::map is ordered, and each gets its own
// one-entry subsection "N 1". /Size is the larger of the highest new number + 1 and the old /Size.
// For example, updating object 2 of a 4-object file gives max(3, 5) = 5.
std::string AppendUpdate(const std::string& file, const std::map<int, std::string>& objects) {
    std::string out = file;
    std::map<int, std::size_t> offsets;
    int size = 0;
    for (const auto& [number, body] : objects) {
        offsets[number] = out.size();
        out += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
        size = std::max(size, number + 1);
    }
    // rfind picks the last /Size, which belongs to the newest trailer when the file already has
    // updates.
    const auto sizePos = file.rfind("/Size ");
    size = std::max(size, std::stoi(file.substr(sizePos + 6)));
    const std::size_t xref = out.size();
    out += "xref\n";
    for (const auto& [number, offset] : offsets)
        out += std::to_string(number) + " 1\n" + Entry(offset);
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Prev " +
           std::to_string(LastStartXref(file)) + " >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
}

TPdfBuilder SimplePdf(const std::vector<std::string>& mediaBoxes, const std::string& resources,
                      const std::vector<std::string>& extra) {
    TPdfBuilder pdf;
    pdf.Add("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    // The catalog and the page tree take numbers 1 and 2, so page i is object i + 3. With one
    // page, the first extra object is 4.
    for (std::size_t i = 0; i < mediaBoxes.size(); ++i)
        kids += std::to_string(i + 3) + " 0 R ";
    pdf.Add("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(mediaBoxes.size()) +
            " >>");
    for (const auto& box : mediaBoxes)
        pdf.Add("<< /Type /Page /Parent 2 0 R /MediaBox " + box +
                (resources.empty() ? "" : " /Resources " + resources) + " >>");
    for (const auto& body : extra)
        pdf.Add(body);
    return pdf;
}

} // namespace eqir::test
