/*
 * Builds the process's short date format once. LocaleShortDateFormat reads the locale's D_FMT and
 * turns its strftime conversions into FormatDateTime letters. It takes the first punctuation
 * character as the separator. NormalizeDateFormat then reduces the result to one of three orders,
 * and ProcessShortDateFormat keeps it in a function-local static. ShortDateText, ShortDateTimeText
 * and TimeStampText all format through that one value.
 */
#include "app/settings/short_date_format.h"

#include "foundation/date_texts.h"
#include "foundation/number_texts.h"
#include "platform/sysutils.h"

#include <cctype>
#include <cmath>
#include <langinfo.h>
#include <locale.h>

namespace eqir {

namespace {

// Day numbers of 0001-01-01 and of 9999-12-31 23:59:59.999, the dates a text can show.
constexpr double FirstDay = -693593.0;
// TimeStampText accepts FirstDay itself but rejects LastDay and anything above it.
constexpr double LastDay = 2958466.0;

// strftime conversions that stand for a date part, as FormatDateTime letters.
std::string DatePartLetters(char conversion) {
    // Example: "%d.%m.%Y" becomes "dd.mm.yyyy"; conversions not listed here, such as "%a", add
    // nothing.
    switch (conversion) {
    case 'd':
    case 'e':
        return "dd";
    case 'm':
        return "mm";
    case 'y':
    case 'Y':
        return "yyyy";
    case 'D':
        return "mm/dd/yy";
    case 'F':
        return "yyyy-mm-dd";
    default:
        return {};
    }
}

std::string StrftimeToLetters(std::string_view format) {
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        // Ordinary characters and a lone "%" at the very end are copied as they are.
        if (format[i] != '%' || i + 1 == format.size()) {
            out += format[i];
            continue;
        }
        ++i;
        // The E and O modifiers are skipped, so "%Ey" gives "yyyy"; a "%E" at the end reaches
        // DatePartLetters('E') and adds nothing.
        while (i + 1 < format.size() && (format[i] == 'E' || format[i] == 'O'))
            ++i; // alternative-digit modifiers
        out += DatePartLetters(format[i]);
    }
    return out;
}

} // namespace

TShortDateFormat NormalizeDateFormat(std::string_view format, char separator) {
    TShortDateFormat result;
    // Example: separator "," becomes ".", while "-" stays "-".
    result.Separator = (separator == '/' || separator == '-' || separator == '.') ? separator : '.';
    const std::string sep(1, result.Separator);
    result.Format = std::string(format);
    // The first D, E, M or Y decides the order, whatever follows. Example: "mm/dd/yy" with "/"
    // gives "MM/dd/yyyy". A format with none of these letters, such as "", is returned unchanged.
    for (char c : format) {
        switch (std::toupper(static_cast<unsigned char>(c))) {
        case 'D':
            result.Format = "dd" + sep + "MM" + sep + "yyyy";
            return result;
        case 'M':
            result.Format = "MM" + sep + "dd" + sep + "yyyy";
            return result;
        case 'E':
        case 'Y':
            result.Format = "yyyy" + sep + "MM" + sep + "dd";
            return result;
        default:
            break;
        }
    }
    return result;
}

TShortDateFormat LocaleShortDateFormat() {
    std::string format = "%m/%d/%y";
    // "" takes LC_TIME from the environment. If newlocale fails, for example because the named
    // locale is not installed, "%m/%d/%y" is used.
    if (locale_t locale = ::newlocale(LC_TIME_MASK, "", nullptr)) {
        // The text is copied into the std::string before freelocale, because the pointer belongs
        // to the locale object.
        if (const char* text = ::nl_langinfo_l(D_FMT, locale))
            format = text;
        ::freelocale(locale);
    }
    TShortDateFormat result;
    result.Format = StrftimeToLetters(format);
    result.Separator = '/';
    // The date letters are alphabetic, so the first punctuation character is the separator:
    // "dd.mm.yyyy" gives ".".
    for (char c : result.Format)
        if (std::ispunct(static_cast<unsigned char>(c))) {
            result.Separator = c;
            break;
        }
    return result;
}

const TShortDateFormat& ProcessShortDateFormat() {
    // The static is initialised once, and C++ makes that thread-safe. Locale changes made after
    // the first call are not seen.
    static const TShortDateFormat format = [] {
        const TShortDateFormat locale = LocaleShortDateFormat();
        return NormalizeDateFormat(locale.Format, locale.Separator);
    }();
    return format;
}

std::string ShortDateText(TDateTime date) {
    const TShortDateFormat& format = ProcessShortDateFormat();
    return FormatDateWith(format.Format, format.Separator, date);
}

std::string ShortDateTimeText(TDateTime dateTime) {
    std::string text = ShortDateText(dateTime);
    // Only an exact midnight omits the time part.
    if (TimeOf(dateTime) != 0)
        text += " " + FormatDateTime("hh:nn:ss", dateTime);
    return text;
}

std::string TimeStampText(std::string_view setting) {
    // Example: " 45123,5 " is trimmed, the comma read as a decimal point, and 45123.5 printed as
    // that date plus "12:00:00"; NaN and infinities are rejected.
    const std::optional<double> value = TryStrToFloat(NormalizeDecimalText(Trim(setting)));
    if (!value || !std::isfinite(*value) || *value < FirstDay || *value >= LastDay)
        return {};
    return ShortDateTimeText(*value);
}

} // namespace eqir
