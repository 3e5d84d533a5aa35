/*
 * Converts a Variant between kinds. Each As method switches on Kind(), takes the stored
 * alternative of value_ with std::get, and converts it with the sysutils routines. A kind with no
 * conversion raises EVariantError through CannotConvert; a string that does not parse raises
 * EConvertError. Equality treats two DateTimes by their numbers and everything else by stored
 * alternative and value.
 */
#include "platform/variant.h"

#include "platform/exception.h"
#include "platform/sysutils.h"

#include <cmath>
#include <limits>

namespace eqir {

namespace {

// Indexed by the numeric VarKind, so the table has to follow the enum's order.
[[noreturn]] void CannotConvert(const Variant& v, const char* to) {
    static const char* const names[] = {"Empty",  "Null",   "Boolean", "Integer", "Int64",
                                        "Double", "Date",   "String",  "Array"};
    throw EVariantError(std::string("Could not convert variant of type (") +
                        names[static_cast<int>(v.Kind())] + ") into type (" + to + ")");
}

} // namespace

bool Variant::IsNumeric() const {
    switch (Kind()) {
    case VarKind::Integer:
    case VarKind::Int64:
    case VarKind::Double:
        return true;
    default:
        return false;
    }
}

// Unassigned and Null give an empty string. A DateTime with no time part prints only the date, one
// with date part 0 prints only hh:nn:ss, and any other prints both.
std::string Variant::AsString() const {
    switch (Kind()) {
    case VarKind::Unassigned:
    case VarKind::Null:
        return {};
    case VarKind::Boolean:
        return BoolToStr(std::get<bool>(value_));
    case VarKind::Integer:
        return IntToStr(std::get<std::int32_t>(value_));
    case VarKind::Int64:
        return IntToStr(std::get<std::int64_t>(value_));
    case VarKind::Double:
        return FloatToStr(std::get<double>(value_));
    case VarKind::DateTime: {
        const TDateTime dt = std::get<DateTag>(value_).Value;
        if (TimeOf(dt) == 0)
            return DateToStr(dt);
        if (DateOf(dt) == 0)
            return FormatDateTime("hh:nn:ss", dt);
        return DateTimeToStr(dt);
    }
    case VarKind::String:
        return std::get<std::string>(value_);
    case VarKind::Array:
        CannotConvert(*this, "String");
    }
    return {};
}

const std::vector<Variant>& Variant::AsArray() const {
    if (Kind() != VarKind::Array)
        CannotConvert(*this, "Array");
    return std::get<std::vector<Variant>>(value_);
}

// Booleans give -1 or 0. The 9.2e18 bound stays under the int64 limit, so llrint cannot overflow.
// A string is tried as an integer first, hex included, and then as a float in range, so "2.5" goes
// through llrint.
std::int64_t Variant::AsInt64() const {
    switch (Kind()) {
    case VarKind::Boolean:
        return std::get<bool>(value_) ? -1 : 0; // Delphi's True is -1 as an integer
    case VarKind::Integer:
        return std::get<std::int32_t>(value_);
    case VarKind::Int64:
        return std::get<std::int64_t>(value_);
    case VarKind::Double:
    case VarKind::DateTime: {
        const double d = Kind() == VarKind::Double ? std::get<double>(value_)
                                                   : std::get<DateTag>(value_).Value;
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
            CannotConvert(*this, "Int64");
        return std::llrint(d); // banker's rounding, as Delphi rounds variants
    }
    case VarKind::String: {
        const std::string& s = std::get<std::string>(value_);
        if (auto i = TryStrToInt64(s))
            return *i;
        if (auto d = TryStrToFloat(s); d && std::fabs(*d) < 9.2e18)
            return std::llrint(*d);
        throw EConvertError("Could not convert variant of type (String) into type (Integer)");
    }
    default:
        CannotConvert(*this, "Integer");
    }
}

// The range is checked after widening, so 3e9 raises instead of wrapping.
std::int32_t Variant::AsInteger() const {
    const std::int64_t v = AsInt64();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        CannotConvert(*this, "Integer");
    return static_cast<std::int32_t>(v);
}

double Variant::AsDouble() const {
    switch (Kind()) {
    case VarKind::Boolean:
        return std::get<bool>(value_) ? -1 : 0;
    case VarKind::Integer:
        return std::get<std::int32_t>(value_);
    case VarKind::Int64:
        return static_cast<double>(std::get<std::int64_t>(value_));
    case VarKind::Double:
        return std::get<double>(value_);
    case VarKind::DateTime:
        return std::get<DateTag>(value_).Value;
    case VarKind::String:
        if (auto d = TryStrToFloat(std::get<std::string>(value_)))
            return *d;
        throw EConvertError("Could not convert variant of type (String) into type (Double)");
    default:
        CannotConvert(*this, "Double");
    }
}

// Numbers are true when non-zero, so -1 and 0.5 are true. A string must be "True" or "False" in
// any case, or a number.
bool Variant::AsBoolean() const {
    switch (Kind()) {
    case VarKind::Boolean:
        return std::get<bool>(value_);
    case VarKind::Integer:
    case VarKind::Int64:
    case VarKind::Double:
        return AsDouble() != 0;
    case VarKind::String:
        if (auto b = TryStrToBool(std::get<std::string>(value_)))
            return *b;
        throw EConvertError("Could not convert variant of type (String) into type (Boolean)");
    default:
        CannotConvert(*this, "Boolean");
    }
}

// Numbers are taken as TDateTime values as they stand, while strings go through StrToDateTime;
// Booleans raise.
TDateTime Variant::AsDateTime() const {
    switch (Kind()) {
    case VarKind::DateTime:
        return std::get<DateTag>(value_).Value;
    case VarKind::Integer:
    case VarKind::Int64:
    case VarKind::Double:
        return AsDouble();
    case VarKind::String:
        return StrToDateTime(std::get<std::string>(value_));
    default:
        CannotConvert(*this, "Date");
    }
}

// Two DateTimes compare by number. Otherwise std::variant equality needs the same alternative, so
// Integer 1 and Int64 1 differ.
bool Variant::operator==(const Variant& other) const {
    if (Kind() == VarKind::DateTime && other.Kind() == VarKind::DateTime)
        return AsDouble() == other.AsDouble();
    return value_ == other.value_;
}

} // namespace eqir
