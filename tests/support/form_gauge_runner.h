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
};

/// Runs the form from `output` (the answer that set it up) until it is closed and not started
/// again; stops after `maxEvents` events (a test then sees a run that never ends).
TGaugeRun RunFormGauge(TScriptedClient& client, std::vector<TOutputItem> output,
                       int maxEvents = 1000000);

} // namespace eqir::test
