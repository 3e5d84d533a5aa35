#pragma once
/// Keeps secrets (passwords, PINs) out of the logs that dump event values and answers.

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// What stands in a log for a secret value.
inline constexpr std::string_view MaskedValue = "********";

/// The name parts that mark a value as secret: [General] SecretNames of the main configuration
/// file (comma-separated), by default PASSWORD,PWD,PIN,SECRET; read once per process.
const std::vector<std::string>& SecretNameParts();
/// True when the name contains one of the parts, without regard to case.
bool IsSecretName(std::string_view name, const std::vector<std::string>& parts = SecretNameParts());
/// A token text ("{", ";", then name, value, ";" per item, "}") with the value line of every
/// item with a secret name replaced by MaskedValue. Other lines, and their breaks, stay.
std::string MaskSecretValues(std::string_view tokenText,
                             const std::vector<std::string>& parts = SecretNameParts());

} // namespace eqir
