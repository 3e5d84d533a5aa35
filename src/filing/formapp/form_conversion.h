#pragma once
/// The document type declaration of an XML file, as the conversion of an imported form needs
/// it to find the declared DTD.

#include <string>
#include <string_view>

namespace eqir {

/// The system identifier of the text's "<!DOCTYPE ...>" (SYSTEM or PUBLIC form); empty when
/// the text has none or it names no file.
std::string DoctypeSystemId(std::string_view text);

} // namespace eqir
