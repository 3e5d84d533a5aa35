#pragma once
/// The external rendering tools of a form type: the XSL-FO formatter that makes a PDF and
/// the XSLT processor. Both are started from a configured command prefix, split into a
/// program and its arguments and never passed through a shell, and run at most
/// RenderTimeLimit() each.

#include <chrono>
#include <string>

namespace eqir {

/// Files the formatter leaves in the XML file's folder.
inline constexpr const char* PageCountFileName = "pagecount.xml";
inline constexpr const char* FopLowLogName = "fop_low.log";
/// Written by the formatter only on serious problems: the run failed.
inline constexpr const char* FopHighLogName = "fop_high.log";
inline constexpr const char* CmdDumpLogName = "cmd_dump.log";

/// "[General] RenderTimeoutSeconds" of the configuration file (default 600 s): how long one
/// tool run may take before its process group is killed.
std::chrono::seconds RenderTimeLimit();

/// The command prefix of a form type's Java tool: the quoted path of "bin/java" in
/// `javaHome`, a blank and `toolParam`; empty when `toolParam` is empty.
std::string JavaCommandPrefix(const std::string& javaHome, const std::string& toolParam);

/// False for names that must not reach a tool's command line: quotes or control characters.
bool IsRenderableFileName(const std::string& fileName);

/// Runs the formatter on the XML file with the style sheet in the XML file's folder and
/// waits for it. An older PDF is deleted first. True when the tool ran within the time
/// limit, left no "fop_high.log" and wrote the PDF; false, with nothing run, when a file
/// is missing or its name refused. "pagecount.xml" is deleted afterwards; the logs are
/// deleted with `deleteLogs`, otherwise kept beside it under the PDF's name followed by
/// "_" and their own name.
bool RunFop(const std::string& commandPrefix, const std::string& xmlFile,
            const std::string& styleSheet, const std::string& pdfFile,
            const std::string& parameters, bool deleteLogs,
            std::chrono::milliseconds timeLimit = RenderTimeLimit());

/// Runs the XSLT processor ("-in", "-xsl", "-out") in the XML file's folder and waits for
/// it. An older output is deleted first and an output of a killed run removed. True when
/// it ran within the time limit and wrote the output; false, with nothing run, when an
/// input is missing or a name refused.
bool RunXalan(const std::string& xmlFile, const std::string& styleSheet,
              const std::string& outputFile, const std::string& commandPrefix,
              std::chrono::milliseconds timeLimit = RenderTimeLimit());

} // namespace eqir
