// eqir3-fop: the formatter command of a form type, on top of Apache FOP ("fop").
//
//   eqir3-fop [-par "name=value,..."] [-psm all] [-w pagecount.xml] -xsl S -xml X -pdf P
//
// The style sheet is applied here (TransformXml: the document's DTD and the style sheet's
// includes only from the XML file's folder, nothing from the network), each "-par" pair as a
// style sheet parameter; fop gets the resulting formatting objects, which have no DOCTYPE (its
// parser refuses one). "-psm" is accepted for the form types' command lines and has no effect
// here. In its working folder it writes "cmd_dump.log" (the fop command), "fop_low.log" (fop's
// warnings, when it printed any) and, only when the transformation or fop fails or no PDF is
// written, "fop_high.log". With "-w" the PDF's page count goes to that file.

#include "filing/render/xml_transform.h"
#include "foundation/logger.h"
#include "foundation/processes.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct TOptions {
    std::vector<std::string> Parameters; // "-par" texts in order
    std::string PageCountFile, StyleSheet, XmlFile, PdfFile;
};

void WriteText(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Reads the options; an empty text when they are complete, else what is wrong.
std::string ParseOptions(int argc, char** argv, TOptions& options) {
    const std::map<std::string, std::string*> valued{{"-w", &options.PageCountFile},
                                                     {"-xsl", &options.StyleSheet},
                                                     {"-xml", &options.XmlFile},
                                                     {"-pdf", &options.PdfFile}};
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return "option " + option + " without a value";
        const std::string value = argv[++i];
        if (option == "-par")
            options.Parameters.push_back(value);
        else if (option == "-psm")
            continue;
        else if (auto it = valued.find(option); it != valued.end())
            *it->second = value;
        else
            return "unknown option " + option;
    }
    if (options.StyleSheet.empty() || options.XmlFile.empty() || options.PdfFile.empty())
        return "-xsl, -xml and -pdf are required";
    return {};
}

// "a=1,b=2" as the parameters a = "1" and b = "2"; blank pairs are skipped.
void AddParameters(const std::string& text, eqir::TXslParameters& parameters) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string pair = text.substr(start, comma - start);
        start = comma + 1;
        const std::size_t eq = pair.find('=');
        const std::string name = Trimmed(pair.substr(0, eq));
        if (name.empty())
            continue;
        parameters.emplace_back(name, eq == std::string::npos ? std::string() : pair.substr(eq + 1));
    }
}

// Pages of a PDF written by fop: its page objects ("/Type /Page", not "/Pages").
int CountPages(const std::string& pdf) {
    const std::string bytes = ReadText(pdf);
    const std::string marker = "/Type /Page";
    int pages = 0;
    for (std::size_t at = bytes.find(marker); at != std::string::npos;
         at = bytes.find(marker, at + marker.size())) {
        const std::size_t next = at + marker.size();
        if (next >= bytes.size() || bytes[next] != 's')
            ++pages;
    }
    return pages;
}

} // namespace

int main(int argc, char** argv) {
    // Run by hand without options or asked for help: how it is called, and nothing written.
    const char* const usage = "usage: eqir3-fop [-par \"name=value,...\"] [-psm all] "
                              "[-w pagecount.xml] -xsl S -xml X -pdf P\n";
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    TOptions options;
    if (const std::string problem = ParseOptions(argc, argv, options); !problem.empty()) {
        WriteText("fop_high.log", "eqir3-fop: " + problem + "\n");
        return 2;
    }
    eqir::TXslParameters parameters;
    for (const auto& text : options.Parameters)
        AddParameters(text, parameters);
    // The formatting objects lie beside the PDF for the run only.
    const std::string fo = options.PdfFile + ".fo";
    std::remove(fo.c_str());
    // The transformation's reason for a failure goes to fop_high.log.
    const std::string transformLog = "fop_transform.tmp";
    std::remove(transformLog.c_str());
    eqir::DefaultLogger().SetFileName(transformLog);
    const bool transformed =
        eqir::TransformXml(options.XmlFile, options.StyleSheet, fo, parameters);
    const std::string reason = ReadText(transformLog);
    std::remove(transformLog.c_str());
    if (!transformed) {
        WriteText("fop_high.log", "eqir3-fop: " + options.XmlFile + " not transformed with " +
                                      options.StyleSheet + "\n" + reason);
        return 1;
    }
    const std::vector<std::string> args = {"-fo", fo, "-pdf", options.PdfFile};
    std::string dump = "fop";
    for (const auto& a : args)
        dump += " " + a;
    WriteText("cmd_dump.log", dump + "\n");

    const std::string capture = "fop_output.tmp";
    std::remove(capture.c_str());
    eqir::TRunOptions run;
    run.OutputFile = capture;
    const eqir::TRunOutcome outcome = eqir::RunAndWaitWithin("fop", args, run);
    const std::string output = ReadText(capture);
    std::remove(capture.c_str());
    std::remove(fo.c_str());
    const bool wrote = std::ifstream(options.PdfFile).good();

    if (!outcome.Started || outcome.ExitCode != 0 || !wrote) {
        WriteText("fop_high.log",
                  "fop " +
                      (outcome.Started ? "ended with exit code " + std::to_string(outcome.ExitCode)
                                       : std::string("could not be started")) +
                      (wrote ? "" : ", no PDF written") + "\n" + output);
        return 1;
    }
    if (!output.empty())
        WriteText("fop_low.log", output);
    if (!options.PageCountFile.empty())
        WriteText(options.PageCountFile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pagecount>" +
                                             std::to_string(CountPages(options.PdfFile)) +
                                             "</pagecount>\n");
    return 0;
}
