/*
 * Starts the external formatter and XSLT processor as child processes and judges each run by the
 * files it leaves behind. RunFop and RunXalan check their names and inputs through CanRun, make
 * every path absolute and delete any earlier output. They then hand an argument list to RunTool,
 * which splits the configured command prefix into a program and leading words and waits at most
 * the time limit in the XML file's folder. After a run, the expected output and the formatter's
 * log files decide the result, and those files are then removed or renamed.
 */
#include "filing/render/render_tools.h"

#include "foundation/command_line.h"
#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/logger.h"
#include "foundation/processes.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cstdio>
#include <filesystem>
#include <vector>

namespace eqir {

namespace {

// Used both when the setting is absent and when it holds zero, a negative number or no number at
// all.
constexpr int DefaultRenderTimeoutSeconds = 600;

void LogRender(const std::string& text) {
    DefaultLogger().Log(1, text);
}

// Checks the names and the inputs; logs why a run is refused.
bool CanRun(const char* tool, std::initializer_list<const std::string*> names,
            std::initializer_list<const std::string*> inputs) {
    // Names are checked before inputs, so a refused name is reported even when its file is also
    // missing; the first failure ends the check.
    for (const std::string* name : names) {
        if (!IsRenderableFileName(*name)) {
            LogRender(std::string(tool) +
                      ": file name refused (quote or control character): " + *name);
            return false;
        }
    }
    // Only inputs must exist; an output is checked by name alone, since the run is what creates
    // it.
    for (const std::string* input : inputs) {
        if (!FileExists(*input)) {
            LogRender(std::string(tool) + ": input file not found: " + *input);
            return false;
        }
    }
    return true;
}

// Runs prefix + arguments in the XML file's folder; true when it ended within the limit.
bool RunTool(const char* tool, const std::string& commandPrefix, std::vector<std::string> args,
             const std::string& xmlFile, std::chrono::milliseconds timeLimit) {
    // The prefix may carry its own arguments: a prefix that splits into java, -jar and tool.jar
    // makes java the program, with -jar tool.jar placed before args.
    std::vector<std::string> words = SplitCommandLine(commandPrefix);
    // A prefix that yields no words means the tool is not configured, so nothing is started.
    if (words.empty()) {
        LogRender(std::string(tool) + ": no command configured");
        return false;
    }
    const std::string program = words.front();
    words.erase(words.begin());
    words.insert(words.end(), args.begin(), args.end());
    TRunOptions options;
    // Relative references inside the tool's inputs resolve against this folder, which is why the
    // callers make every file name absolute first.
    options.WorkingFolder = ExtractFileDir(xmlFile);
    options.TimeLimit = timeLimit;
    const TRunOutcome outcome = RunAndWaitWithin(program, words, options);
    if (outcome.TimedOut)
        LogRender(std::string(tool) + ": killed at the time limit while rendering " + xmlFile);
    // A process that could not be started and one killed at the limit both give false; the tool's
    // exit code is not consulted.
    return outcome.Started && !outcome.TimedOut;
}

void RemoveFile(const std::string& file) {
    // Failure, such as the file not existing, is ignored, because this only clears files that may
    // be absent.
    std::remove(file.c_str());
}

// The tool runs in the XML file's folder, so relative names are made absolute first.
std::string Absolute(const std::string& file) {
    std::error_code ec;
    const auto path = std::filesystem::absolute(file, ec);
    // If the path cannot be made absolute, the name is passed on unchanged.
    return ec ? file : path.string();
}

} // namespace

std::chrono::seconds RenderTimeLimit() {
    const std::string text =
        IniReadString(GetConfFileName(), SectionGeneral, "RenderTimeoutSeconds",
                      std::to_string(DefaultRenderTimeoutSeconds));
    // The text is trimmed before parsing, so " 90 " gives 90 seconds; "-5", "0" or "abc" give 600.
    const int seconds = StrToIntDef(Trim(text), DefaultRenderTimeoutSeconds);
    return std::chrono::seconds(seconds > 0 ? seconds : DefaultRenderTimeoutSeconds);
}

std::string JavaCommandPrefix(const std::string& javaHome, const std::string& toolParam) {
    if (toolParam.empty())
        return {};
    // The path is quoted so that a Java home containing blanks stays one word when RunTool splits
    // the prefix again.
    return "\"" + AddPathDelimiter(javaHome) + "bin/java\" " + toolParam;
}

bool IsRenderableFileName(const std::string& fileName) {
    if (fileName.empty())
        return false;
    // Bytes are compared unsigned, so UTF-8 bytes of 0x80 and above pass while C0 controls and DEL
    // are refused; "a\nb.xml" is refused.
    for (unsigned char c : fileName)
        if (c == '"' || c == '\'' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

bool RunFop(const std::string& commandPrefix, const std::string& xmlName,
            const std::string& styleSheetName, const std::string& pdfName,
            const std::string& parameters, bool deleteLogs, std::chrono::milliseconds timeLimit) {
    // The PDF is checked as a name only, since it is the file the run is to make.
    if (!CanRun("RunFop", {&xmlName, &styleSheetName, &pdfName}, {&xmlName, &styleSheetName}))
        return false;
    const std::string xmlFile = Absolute(xmlName);
    const std::string styleSheet = Absolute(styleSheetName);
    const std::string pdfFile = Absolute(pdfName);
    // The formatter writes its page count and its logs into this folder.
    const std::string folder = ExtractFilePath(xmlFile);
    RemoveFile(pdfFile); // a PDF of an earlier run must not pass for this run's
    std::vector<std::string> args;
    // The whole parameter string goes as one argument after -par, and only when it is not blank.
    if (!Trim(parameters).empty())
        args.insert(args.end(), {"-par", parameters});
    // -w tells the formatter where to write the page count file, which is deleted after every run
    // below.
    args.insert(args.end(), {"-psm", "all", "-w", folder + PageCountFileName, "-xsl", styleSheet,
                             "-xml", xmlFile, "-pdf", pdfFile});
    const bool ended = RunTool("RunFop", commandPrefix, std::move(args), xmlFile, timeLimit);

    // The high log's presence alone marks failure, even when a PDF was written.
    bool ok = ended && !FileExists(folder + FopHighLogName);
    if (ended && !ok)
        LogRender("RunFop: the formatter reported serious problems in " + folder + FopHighLogName +
                  " for " + pdfFile);
    if (ok && !FileExists(pdfFile)) {
        LogRender("RunFop: the formatter wrote no PDF " + pdfFile);
        ok = false;
    }
    // A PDF from a run that ended is kept even when ok is false, for example when the high log
    // exists.
    if (!ended)
        RemoveFile(pdfFile); // what a killed run left is not a document
    RemoveFile(folder + PageCountFileName);
    // With logs kept, fop_low.log beside out.pdf becomes out.pdf_fop_low.log; a log the run did
    // not write is skipped.
    for (const char* log : {FopLowLogName, FopHighLogName, CmdDumpLogName}) {
        const std::string file = folder + log;
        if (deleteLogs)
            RemoveFile(file);
        else if (FileExists(file))
            std::rename(file.c_str(), (folder + ExtractFileName(pdfFile) + "_" + log).c_str());
    }
    return ok;
}

bool RunXalan(const std::string& xmlName, const std::string& styleSheetName,
              const std::string& outputName, const std::string& commandPrefix,
              std::chrono::milliseconds timeLimit) {
    // As in RunFop, the output is checked by name only.
    if (!CanRun("RunXalan", {&xmlName, &styleSheetName, &outputName}, {&xmlName, &styleSheetName}))
        return false;
    const std::string xmlFile = Absolute(xmlName);
    const std::string styleSheet = Absolute(styleSheetName);
    const std::string outputFile = Absolute(outputName);
    // Deleted first so that the existence check below proves this run wrote the output.
    RemoveFile(outputFile);
    const bool ended =
        RunTool("RunXalan", commandPrefix, {"-in", xmlFile, "-xsl", styleSheet, "-out", outputFile},
                xmlFile, timeLimit);
    // Besides RunTool's own log lines, a run that could not be started is not logged here.
    if (!ended) {
        RemoveFile(outputFile);
        return false;
    }
    // A run that ended within the limit but wrote nothing counts as a failure; the exit code is
    // not checked.
    if (!FileExists(outputFile)) {
        LogRender("RunXalan: the processor wrote no output " + outputFile);
        return false;
    }
    return true;
}

} // namespace eqir
