#pragma once
/// The texts that start a form-editing application on the user's machine: the GUI engine
/// starts the application of the form's procedure from "Client._StartGUIEngine" = [engine
/// text, FormAppl "||" FormTyp, parameter text]. The parameter text is a "||"-joined list of
/// "name=value" items that the application reads, so no value may add an item.

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

class TOptionsItem;

/// The engine name that client programs named "cl_cm.exe" start for a procedure; empty for
/// FormAppl 1 and 3 with a FormTyp of no engine, "UnknownGUIEngine" for unknown procedures.
std::string BuiltInEngineName(std::int32_t formAppl, std::int32_t formTyp);
/// "GUIEngine=<type>||ORBBINDADDR=inet:<address>:<port>" of the installed form type, the port
/// of the session's transport, with "CLIENT=<program>||" in front when it names one.
std::string EngineText(const TOptionsItem& item, bool soapSession);
/// A value that can stand in the parameter text: no "||" and no control character.
bool IsParameterValue(std::string_view value);
/// The language code when it is one of the language table's codes; else "en".
std::string ParameterLanguage(std::string_view code);

} // namespace eqir
