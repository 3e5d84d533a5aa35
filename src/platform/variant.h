#pragma once
/// A value of one of the kinds Delphi's Variant takes in this program, with copy semantics
/// and the Delphi conversions between them.

#include "platform/datetime.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace eqir {

enum class VarKind { Unassigned, Null, Boolean, Integer, Int64, Double, DateTime, String, Array };

class Variant {
public:
    struct NullTag {
        bool operator==(const NullTag&) const = default;
    };
    struct DateTag {
        TDateTime Value;
        bool operator==(const DateTag&) const = default;
    };

    Variant() = default;
    Variant(bool v) : value_(v) {}
    Variant(int v) : value_(static_cast<std::int32_t>(v)) {}
    Variant(std::int64_t v) : value_(v) {}
    Variant(double v) : value_(v) {}
    Variant(const char* v) : value_(std::string(v)) {}
    Variant(std::string v) : value_(std::move(v)) {}
    Variant(std::string_view v) : value_(std::string(v)) {}

    static Variant Null() {
        Variant v;
        v.value_ = NullTag{};
        return v;
    }
    static Variant FromDateTime(TDateTime dt) {
        Variant v;
        v.value_ = DateTag{dt};
        return v;
    }
    /// A one-dimensional variant array (VarArrayOf); copies copy the elements.
    static Variant Array(std::vector<Variant> elements) {
        Variant v;
        v.value_ = std::move(elements);
        return v;
    }

    VarKind Kind() const { return static_cast<VarKind>(value_.index()); }
    bool IsUnassigned() const { return Kind() == VarKind::Unassigned; }
    bool IsNull() const { return Kind() == VarKind::Null; }
    /// Unassigned or Null (Delphi VarIsEmpty or VarIsNull).
    bool IsEmptyOrNull() const { return IsUnassigned() || IsNull(); }
    bool IsNumeric() const;
    bool IsArray() const { return Kind() == VarKind::Array; }
    /// The elements of an array; raises EVariantError for any other kind.
    const std::vector<Variant>& AsArray() const;

    /// Delphi VarToStr: empty for Unassigned and Null, "True"/"False", decimal, FloatToStr,
    /// "dd.mm.yyyy hh:nn:ss" (time left out at midnight); an array raises EVariantError.
    std::string AsString() const;
    /// Makes the value the empty text and gives that text to be filled in place; a text value's
    /// storage is kept (a value set anew for every event does not allocate again).
    std::string& ClearedString() {
        if (auto* text = std::get_if<std::string>(&value_)) {
            text->clear();
            return *text;
        }
        return value_.emplace<std::string>();
    }

    /// Raises EVariantError when the value cannot be read as the asked type.
    std::int32_t AsInteger() const;
    std::int64_t AsInt64() const;
    double AsDouble() const;
    bool AsBoolean() const;
    TDateTime AsDateTime() const;

    bool operator==(const Variant& other) const;

private:
    std::variant<std::monostate, NullTag, bool, std::int32_t, std::int64_t, double, DateTag,
                 std::string, std::vector<Variant>>
        value_;
};

} // namespace eqir
