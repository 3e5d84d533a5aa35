#pragma once
/// Files built into the program (templates "*_tfm", images "*_png", descriptions "*_xml"),
/// found by name without regard to case.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace eqir {

/// The bytes of the program's resource of that name, or nullopt.
std::optional<std::string_view> FindProgramResource(std::string_view resourceName);

/// Writes the bytes of the named resource at the stream's position. An empty module name
/// means the program itself; otherwise the shared library of that name is loaded for the call.
/// False when the library cannot be loaded or holds no resource of that name.
bool LoadResourceToStream(const std::string& moduleName, std::string_view resourceName,
                          std::ostream& stream);
/// LoadResourceToStream with the program itself.
bool LoadProgramResource(std::string_view resourceName, std::ostream& stream);
/// The resource's text with every line ended by CR LF; false, and `text` unchanged, when the
/// program holds no resource of that name.
bool LoadResourceText(std::string_view resourceName, std::string& text);

} // namespace eqir
