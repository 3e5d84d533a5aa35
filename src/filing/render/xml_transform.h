#pragma once
/// In-process XSLT of a package document (libxslt). The style sheet's includes, imports and
/// document() calls load only files inside the XML file's folder, where the schema files of
/// the form type were copied; nothing is loaded from the network and the style sheet can
/// write no file.

#include <string>

namespace eqir {

/// Transforms `xmlFile` with `styleSheet`, relative references resolved against the XML
/// file's folder, and writes the result to `outputFile` in one step (temp file + rename).
/// Nothing happens (false) when the style sheet does not exist. False, with a log line and
/// no output written, when a name is refused, the XML file or style sheet does not parse,
/// the style sheet reaches outside the folder or the transformation fails.
bool TransformXml(const std::string& xmlFile, const std::string& styleSheet,
                  const std::string& outputFile);

} // namespace eqir
