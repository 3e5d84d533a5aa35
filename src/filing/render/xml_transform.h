#pragma once
/// In-process XSLT of a package document (libxslt). The style sheet's includes, imports and
/// document() calls load only files inside the XML file's folder, where the schema files of
/// the form type were copied; nothing is loaded from the network and the style sheet can
/// write no file.

#include <string>
#include <utility>
#include <vector>

namespace eqir {

/// Top-level style sheet parameters in order, each value taken as a literal string.
using TXslParameters = std::vector<std::pair<std::string, std::string>>;

/// Transforms `xmlFile` with `styleSheet`, relative references resolved against the XML
/// file's folder, and writes the result to `outputFile` in one step (temp file + rename).
/// Nothing happens (false) when the style sheet does not exist. False, with a log line and
/// no output written, when a name is refused, the XML file or style sheet does not parse,
/// the style sheet reaches outside the folder or the transformation fails.
/// `parameters` set the style sheet's top-level parameters of those names.
bool TransformXml(const std::string& xmlFile, const std::string& styleSheet,
                  const std::string& outputFile, const TXslParameters& parameters = {});

} // namespace eqir
