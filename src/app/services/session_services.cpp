/*
 * Keeps the program's registry of higher-library screen factories, matching form names without
 * regard to case, so a second registration of a name replaces the first in place. It also gives
 * two helpers: the logged and shown "not available" message, and the comma-joined list of
 * installed form-type keys.
 */
#include "app/services/session_services.h"

#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"

namespace eqir {

void TSessionServices::RegisterScreen(const std::string& formName, TScreenFactory factory) {
    for (auto& [name, existing] : Screens)
        if (SameText(name, formName)) {
            existing = std::move(factory);
            return;
        }
    Screens.emplace_back(formName, std::move(factory));
}

const TScreenFactory* TSessionServices::FindScreen(std::string_view formName) const {
    // A name registered with an empty function gives null, not a pointer to the empty function, so
    // callers need only check the pointer.
    for (const auto& [name, factory] : Screens)
        if (SameText(name, formName))
            return factory ? &factory : nullptr;
    return nullptr;
}

void ShowNotAvailable(TServerUser& session, std::string_view service, std::string_view operation) {
    std::string text(service);
    text += '.';
    text += operation;
    text += " not available";
    session.Log(2, text, "");
    session.ShowMessage("GUIUser.Message.NotAvailable", "Information", 3, "", "&OK", "0",
                        "This function is not available on this server.");
}

std::string InstalledFormTypeCodes(const TUserOptions& options) {
    std::string codes;
    for (const auto& item : options.FormItems) {
        if (!codes.empty())
            codes += ", ";
        codes += std::to_string(item->Key());
    }
    // With no FormItems the loop adds nothing and "0" is returned; two items keyed 101 and 203
    // give "101, 203".
    return codes.empty() ? "0" : codes;
}

} // namespace eqir
