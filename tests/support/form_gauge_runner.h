#pragma once
/// Plays the GUI engine's progress form "FormGauge" for tests: the step event while the
/// progress is below the maximum and no cancel was set, then the closing event; a closing
/// answer may start the form again.

#include "support/scripted_client.h"

#include <string>
#include <vector>

namespace eqir::test {

/// What one run of the progress form saw.
struct TGaugeRun {
    /// Every event sent, in order.
    std::vector<std::string> Events;
    /// Every "FormGauge.gbxProgress.Caption" set.
    std::vector<std::string> Captions;
    /// Every "FormGauge.Progress" set.
    std::vector<int> Progress;
    /// The last "Client._Callback" asked for; empty when none.
    std::string Callback;
    bool Cancelled = false;
    /// The run was stopped by the user (stopAtStep).
    bool Stopped = false;
};

/// No bound on the events of a run.
inline constexpr int kGaugeAnyEvents = 1000000;

/// Runs the form from `output` (the answer that set it up) until it is closed and not started
/// again; stops after `maxEvents` events (a test then sees a run that never ends). With
/// `stopAtStep` n > 0 the user stops the dialog instead of its n-th step event of the whole
/// run: the closing event is sent with "Cancel" = "1", as the GUI engine does.
TGaugeRun RunFormGauge(TScriptedClient& client, std::vector<TOutputItem> output,
                       int maxEvents = kGaugeAnyEvents, int stopAtStep = 0);

} // namespace eqir::test
