#pragma once
/// Keeps secrets (passwords, PINs) out of the logs that dump event values and answers.

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// What stands in a log for a secret value.
inline constexpr std::string_view MaskedValue = "********";

/// The name parts that mark a value as secret: [General] SecretNames of the main configuration
/// file (comma-separated), by default PASSWORD,PWD,PIN,SECRET,CONFIRM,VERIFICATION (the
/// confirmation edits of password screens); read once per process.
const std::vector<std::string>& SecretNameParts();
/// True when the name contains one of the parts, without regard to case.
bool IsSecretName(std::string_view name, const std::vector<std::string>& parts = SecretNameParts());
/// "name=value" pairs joined by "||" (an InitStr or message parameter text) with the value of
/// every pair with a secret name replaced by MaskedValue. Inside the other pairs, blank-separated
/// "name=value" words with a secret name (a command line's "password=...") are masked too.
std::string MaskSecretPairs(std::string_view text,
                            const std::vector<std::string>& parts = SecretNameParts());
/// Any text about to be dumped into a log: a token text ("{", ";", then name, value, ";" per
/// item, "}"), well-formed or not, lines of "name=value" pairs, or a mix. After a line that is
/// a secret's name, every line up to the next ";" or "}" line is replaced by MaskedValue,
/// wherever that name stands; in other lines the secret pairs are masked. Line breaks stay.
std::string MaskSecretValues(std::string_view text,
                             const std::vector<std::string>& parts = SecretNameParts());

} // namespace eqir
