#pragma once
/// What the fake form-editing application does with a run, as a real one would: it keeps the
/// items of the "InitStr" command and, at the opening event ("Client.OnPMSCommand" or
/// "Client.OnClientInit"), leaves in "dbalias" what the gateway relies on. Attached to either
/// fake through its call hook; it runs under the fake's lock.
///
/// "-vd" and "-pms": a validated draft (PATAPPL "V"; FORMS with cryptohex = SHA-1 of the
/// package, lastsaved = now, the "folderid", the form type of its "inifile", scripted counts),
/// the package stored as kind 1001 and the form data as kind 1003, and "outfile" written.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

class TFakeFormActor {
public:
    /// What the next runs leave behind, and the faults they show.
    struct TScript {
        int Red = 0;
        int Yellow = 0;
        int Green = 2;
        std::string FormData = "<form/>";
        std::string Response = "<QIR_2_PMS_response result=\"success\"/>";
        bool NoDraft = false;
        bool NoOutfile = false;
    };

    /// Call from the fake's hook with the call's method and parameters.
    void OnCall(const std::string& method, const std::vector<std::pair<std::string, std::string>>& params);

    void SetScript(TScript script);
    /// The items of the last "InitStr", by name.
    std::map<std::string, std::string> Items() const;
    /// The form ids of the drafts stored so far, in order.
    std::vector<int> Drafts() const;
    /// What failed while acting (the test's database refused, a file was missing); empty when
    /// nothing did.
    std::string Error() const;

private:
    void Act();

    mutable std::mutex mutex_;
    TScript script_;
    std::map<std::string, std::string> items_;
    std::vector<int> drafts_;
    std::string error_;
};

} // namespace eqir::test
