#pragma once
/// Brings a database made by an earlier program up to the schema script. Each step is a block
/// of the script between "/* Step: <name>." and "/* End of step: <name>. */"; a new database
/// gets it with the script, an older one through its step here, once.

#include "data/local_data_set.h"

#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TFbAttachment;

/// The statements of the script's step `name`, in order; none when the script has no such step.
std::vector<std::string> SchemaStepStatements(std::string_view script, std::string_view name);

/// Runs every step the database lacks. A step left half-made (the program stopped inside it)
/// is removed and made again. A made step's procedures and triggers whose stored text is not
/// the script's are made again (CREATE OR ALTER). A privilege that an earlier program shipped
/// as a heading and that commands check becomes a leaf that profiles can hold ("privilege
/// <code> a leaf"). Returns the names of the steps run, of the routines made again and of the
/// privileges made leaves, in that order. Raises EDatabaseError when a statement fails.
std::vector<std::string> UpdateSchema(TFbAttachment& attachment);

/// UpdateSchema on the database `path`; false (and logged) when it cannot be attached or a
/// step fails.
bool UpdateDatabaseSchema(const std::string& path, const TDatabaseLogin& login);

} // namespace eqir
