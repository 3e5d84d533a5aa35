#pragma once
/// What the two settings screens share: their per-session state in the session's settings,
/// the right and open-screen check of their events, the answer of their message boxes and the
/// restart of the file manager.

#include <cstdint>
#include <optional>
#include <string>

namespace eqir {

class TServerForm;
class TServerUser;
class TUser;
struct TSettingsScreenState;

/// The session when it is a logged-in file-manager session holding `right` (without the
/// no-rights box); null otherwise, with a log line naming the refused event.
TUser* SettingsSession(TServerUser& session, std::int32_t right, const char* event);

/// The close and restart questions both screens ask.
inline constexpr const char* SaveQuestion = "Save changes on exit?";
inline constexpr const char* RestartQuestion =
    "Changes will take place after you restart the file manager. Would you like to restart it "
    "now?";

/// Registers the events of a settings screen so that each handler runs only for a session
/// that holds the screen's right and, for the events of the open screen, has it open.
class TSettingsEvents {
public:
    using THandler = void (*)(TUser&);
    using TIsOpen = bool (*)(TUser&);

    TSettingsEvents(TServerForm& form, std::int32_t right, TIsOpen isOpen)
        : form_(form), right_(right), isOpen_(isOpen) {}

    /// An event of the open screen.
    void Open(const char* event, THandler code) const;
    /// A follow-up event of the open screen (a box's or dialog's answer, a callback).
    void Step(const char* event, THandler code) const;
    /// An event that needs the right only (the screen's creation and showing).
    void WithRight(const char* event, THandler code) const;

private:
    TServerForm& form_;
    std::int32_t right_;
    TIsOpen isOpen_;
};

/// The button of a message box's answer (INPUT "ModalResult"): 0 first, 1 second, 2 third;
/// nullopt for anything that is no whole number.
std::optional<std::int32_t> BoxAnswer(TUser& session);

/// Closes the screen `form` and then the main window without its quit question, with the log
/// off set: the session recreates its screens and shows the login form again.
void RestartFileManager(TUser& session, TSettingsScreenState& screen, const std::string& form);

} // namespace eqir
