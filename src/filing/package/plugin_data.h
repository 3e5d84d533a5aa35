#pragma once
/// The export record "Form.210" of one application and the export's marks in "internal.xml".

#include <cstdint>
#include <string>

namespace eqir {

inline constexpr const char* PluginDataFileName = "Form.210";

struct TPlugin210Data {
    std::string Ref;
    std::string Lang;
    std::string ApplicantLegal;
    std::int32_t Localize = 0;
    std::int32_t FormTyp = 0;
    std::int32_t Attach = 0;
    char AppStatus = ' ';
    std::string LastSaved;
};

/// Writes the record as "plugin-data"/"form-data" with its eight attributes, in UTF-8.
void WritePluginData(const std::string& fileName, const TPlugin210Data& data);
/// Writes the status letter and the attachment count into the root's "formstatus" and
/// "attachcount", creating them when missing.
void SetFormStatusInXml(const std::string& xmlFile, char status, std::int32_t attachCount);

} // namespace eqir
