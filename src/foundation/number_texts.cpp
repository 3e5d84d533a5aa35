/*
 * Reads number texts with either "," or "." as the decimal mark by turning each comma into a point
 * before the platform conversion, and writes numbers back through FloatToStr.
 */
#include "foundation/number_texts.h"

#include "platform/sysutils.h"

namespace eqir {

TFormatSettings GetPointFormatSettings() { return TFormatSettings{}; }

std::string NormalizeDecimalText(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == ',')
            c = '.';
    return out;
}

double TextToFloat(std::string_view text) {
    // An empty text is 0 without calling StrToFloat, so only non-empty texts that are not numbers
    // raise.
    if (text.empty())
        return 0;
    return StrToFloat(NormalizeDecimalText(text));
}

double TextToFloatDef(std::string_view text, double def) {
    return StrToFloatDef(NormalizeDecimalText(text), def);
}

std::string FloatToPointText(double value) { return FloatToStr(value); }

} // namespace eqir
