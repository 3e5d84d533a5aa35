#pragma once
/// What the fake form-editing application does with a run, as a real one would: it keeps the
/// items of the "InitStr" command and, at the opening event ("Client.OnPMSCommand" or
/// "Client.OnClientInit"), leaves in "dbalias" what the gateway relies on. Attached to either
/// fake through its call hook; it runs under the fake's lock.
///
/// "-vd" and "-pms": a validated draft (PATAPPL "V"; FORMS with cryptohex = SHA-1 of the
/// package, lastsaved = now, the "folderid", the form type of its "inifile", scripted counts),
/// the package stored as kind 1001 and the form data as kind 1003, and "outfile" written.
/// "-pmssign": the rendered PDFs (kind 1005) and a package holding them ("<name>-signed.zip",
/// 1001) stored with the application "formid"; "-si" renders them again (their bytes change),
/// beside the answer file when it is given no package.

#include "data/local_data_set.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
        /// Names of the PDFs "-pmssign" and "-si" render.
        std::vector<std::string> Pdfs{"request.pdf"};
    };

    /// Call from the fake's hook with the call's method and parameters.
    void OnCall(const std::string& method, const std::vector<std::pair<std::string, std::string>>& params);

    void SetScript(TScript script);
    /// The login of a database served by a Firebird server ("dbalias" names it); the test
    /// database's own login when not set.
    void SetDatabaseLogin(TDatabaseLogin login);
    /// The items of the last "InitStr", by name.
    std::map<std::string, std::string> Items() const;
    /// The form ids of the drafts stored so far, in order.
    std::vector<int> Drafts() const;
    /// What failed while acting (the test's database refused, a file was missing); empty when
    /// nothing did.
    std::string Error() const;

    /// How many times each mode was acted on.
    int Runs(const std::string& mode) const;

private:
    void Act();
    void StoreDraft(const std::string& package);
    void Render(const std::string& package);
    std::unique_ptr<TLocalDataSet> Connect();

    mutable std::mutex mutex_;
    TScript script_;
    std::map<std::string, std::string> items_;
    std::vector<int> drafts_;
    std::string error_;
    std::map<std::string, int> runs_;
    std::optional<TDatabaseLogin> login_;
};

} // namespace eqir::test
