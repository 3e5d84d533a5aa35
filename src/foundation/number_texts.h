#pragma once
/// Number texts of the form documents: "." as decimal point whatever the machine's locale,
/// "," accepted as decimal mark on input, Delphi's 15-digit general format on output.

#include <string>
#include <string_view>

namespace eqir {

/// The separators used to read and write numbers and dates.
struct TFormatSettings {
    char DecimalSeparator = '.';
    char ThousandSeparator = '\0'; ///< '\0': none
    char DateSeparator = '.';
    std::string ShortDateFormat = "dd/mm/yyyy";
};

/// "." as decimal separator, no thousands separator.
TFormatSettings GetPointFormatSettings();
/// Every "," and "." turned into the decimal point (so a text with both no longer reads as
/// a number).
std::string NormalizeDecimalText(std::string_view text);
/// 0 for the empty text; else the normalised text as a number; raises EConvertError when
/// it is none.
double TextToFloat(std::string_view text);
/// The normalised text as a number, or `def` when it is none.
double TextToFloatDef(std::string_view text, double def);
/// General format with up to 15 significant digits and "." ("1234.5", "1E20", "1E-5").
std::string FloatToPointText(double value);

} // namespace eqir
