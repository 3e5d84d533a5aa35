#pragma once
/// Constants of the validation display shared by the form objects, the validation pane, the
/// fee lists and the gateway.

#include <array>
#include <string_view>

namespace eqir {

/// Level of a validation message of the form objects.
enum TValidationLevel { vlGreen = 0, vlYellow = 1, vlRed = 2 };

/// The level's number towards the patent management system: green 3, yellow 2, red 1, else -1.
constexpr int ValidationLevelCode(int level) {
    switch (level) {
    case vlGreen:
        return 3;
    case vlYellow:
        return 2;
    case vlRed:
        return 1;
    default:
        return -1;
    }
}

/// Message icon names by level.
inline constexpr std::array<std::string_view, 3> ValidationLevelImages{"infoSmall", "warningSmall",
                                                                       "errorSmall"};
/// Disclosure images: open, closed, none.
inline constexpr std::array<std::string_view, 3> DisclosureImages{"disclosure_open",
                                                                  "disclosure_closed", ""};

inline constexpr std::string_view ConnectionLostMessage =
    "Connection to server lost. Please close and retry.";

} // namespace eqir
