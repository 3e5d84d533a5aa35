#include "filing/executor/exec_main.h"

#include "app/grid/form_list.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "platform/sysutils.h"
#include "platform/variant.h"

#include <optional>
#include <utility>
#include <vector>

namespace eqir {

namespace {

/// A whole decimal number without sign or blanks inside.
std::optional<std::int32_t> UnsignedNumber(std::string_view piece) {
    const std::string text = Trim(piece);
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    return TryDecimalToInt(text);
}

/// The comma-separated pieces of the text (one empty piece for an empty text).
std::vector<std::string> CommaTokens(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos)
            return pieces;
        start = comma + 1;
    }
}

void Append(std::string& list, std::int32_t id) {
    if (!list.empty())
        list += ',';
    list += std::to_string(id);
}

/// The first comma token, removed with its comma.
std::string TakeFirst(std::string& list) {
    const std::size_t comma = list.find(',');
    std::string first = list.substr(0, comma);
    list.erase(0, comma == std::string::npos ? list.size() : comma + 1);
    return first;
}

/// Sets the flag for its lifetime.
class TFlagScope {
public:
    explicit TFlagScope(bool& flag) : flag_(flag) { flag_ = true; }
    ~TFlagScope() { flag_ = false; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& flag_;
};

bool NeedsNoRight(std::int32_t code) {
    return code >= ExecCode::DeleteForGood && code <= ExecCode::ConvertToTemplate;
}

} // namespace

std::string TExecMain::SelectedFormIds(TUser& user, std::string_view rowList) {
    std::string ids;
    const TDBFormList* list = user.FormList.get();
    if (!list)
        return ids;
    for (const std::string& piece : CommaTokens(rowList))
        if (const std::optional<std::int32_t> row = UnsignedNumber(piece))
            if (const TFormKey* key = list->KeyAt(*row))
                Append(ids, key->FormID);
    return ids;
}

void TExecMain::StartMassCommand(TServerUser& session, std::int32_t code) {
    TUser& user = AsUser(session);
    std::string ids;
    if (code == ExecCode::Send) {
        ids = state_.SendList;
    } else if (const TDBFormList* list = user.FormList.get()) {
        ids = SelectedFormIds(user, list->Selection);
        if (Trim(list->Selection).empty() && list->FormID >= 0 && list->FormID != NoFormFound)
            ids = std::to_string(list->FormID);
    }
    StartMass(user, code, ids);
}

void TExecMain::StartMass(TUser& user, std::int32_t code, const std::string& formIds) {
    if (!Trim(state_.MassList).empty() || state_.EngineWait || state_.ApplicationDialog ||
        !state_.MassStop)
        return;
    const std::int32_t right = code == ExecCode::SignAndSend ? ExecCode::Send : code;
    if (!NeedsNoRight(code) && !user.CheckRight(right, true))
        return;
    state_.FirstPass = true;
    state_.MassStop = false;
    state_.MassCode = code;
    state_.MassList = formIds;
    state_.SendList = formIds;
    user.AddOutput("Client._Callback", Variant(MassCommandEvent));
}

void TExecMain::ExecMassCommandStep(TServerUser& session) {
    TUser& user = AsUser(session);
    if (Trim(state_.MassList).empty() || state_.MassStop) {
        FinishMassCommand(user);
        return;
    }
    if (state_.EngineWait || state_.ApplicationDialog)
        return; // the end of the client sequence resumes the run from the grid update
    const std::optional<std::int32_t> formID = UnsignedNumber(TakeFirst(state_.MassList));
    if (formID && user.FormList && user.FormList->LoadForm(*formID)) {
        TFlagScope step(inMassStep_);
        ExecCommand(user, state_.MassCode);
    }
    user.AddOutput("Client._Callback", Variant(MassCommandEvent));
}

std::string TExecMain::RecentBuildForms(TUser& user, const std::string& formIds) {
    std::string recent;
    for (const std::string& piece : CommaTokens(formIds))
        if (const std::optional<std::int32_t> id = UnsignedNumber(piece))
            if (user.FormList && user.FormList->LoadForm(*id) &&
                user.Options->IsRecentFormBuild(user.FormList->FormAppl, user.FormList->FormTyp))
                Append(recent, *id);
    return recent;
}

void TExecMain::FinishMassCommand(TUser& user) {
    const bool running = !state_.MassStop;
    state_.MassStop = true;
    // The steps left the grid as it was; however the run ends, the client sees it as it is.
    const bool stale = std::exchange(gridStale_, false);
    if (stale && user.FormList && (!running || state_.MassCode == ExecCode::ToReadyToSign ||
                                   state_.MassCode == ExecCode::SignAndSend))
        user.FormList->Refresh(false);
    if (running && state_.MassCode == ExecCode::ToReadyToSign) {
        // Every recent-build form of the selection is signed in turn (older builds are made
        // ready by the form-editing application, whose message starts the signing).
        if (user.Options->GetUserFlag("SignImmediately")) {
            state_.MassList.clear();
            const std::string forms = RecentBuildForms(user, state_.SendList);
            if (!forms.empty())
                StartMass(user, ExecCode::Sign, forms);
        }
        return;
    }
    if (running && state_.MassCode == ExecCode::SignAndSend) {
        StartMassCommand(user, ExecCode::Send);
        return;
    }
    state_.MassList.clear();
    // With no run the grid update that asked for this step has just refreshed the grid
    // (and a stopped run's steps were refreshed above).
    if (running && user.FormList)
        user.FormList->Refresh(false);
}

} // namespace eqir
