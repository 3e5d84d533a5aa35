/*
 * Plays the client side of the progress form against a scripted client. Each pass reads the last
 * answer's items: it updates the step and closing event names, the progress, the maximum and the
 * running flag, and records progress values, captions, cancel and callback in the run. While the
 * form is running it sends the step event, or the closing event once cancelled or at the maximum,
 * or the closing event with Cancel at the chosen step. The answer to each send is read on the next
 * pass, and the run ends when an answer leaves the form not running or maxEvents sends have been
 * made.
 */
#include "support/form_gauge_runner.h"

#include "platform/sysutils.h"

namespace eqir::test {

TGaugeRun RunFormGauge(TScriptedClient& client, std::vector<TOutputItem> output, int maxEvents,
                       int stopAtStep) {
    TGaugeRun run;
    int steps = 0;
    std::string onProgress, onMaxValue;
    int progress = 0, maxValue = 0;
    // Only a "FormGauge._Execute" item sets this, and every closing send clears it, so a closing
    // answer without that item ends the run.
    bool running = false;
    for (int sent = 0;;) {
        for (const TOutputItem& item : output) {
            if (SameText(item.Name, "FormGauge.OnProgress"))
                onProgress = item.Value;
            else if (SameText(item.Name, "FormGauge.OnMaxValue"))
                onMaxValue = item.Value;
            else if (SameText(item.Name, "FormGauge.MaxValue"))
                maxValue = StrToIntDef(item.Value, 0);
            else if (SameText(item.Name, "FormGauge.Progress")) {
                progress = StrToIntDef(item.Value, 0);
                run.Progress.push_back(progress);
            } else if (SameText(item.Name, "FormGauge.gbxProgress.Caption"))
                run.Captions.push_back(item.Value);
            else if (SameText(item.Name, "FormGauge.Cancel"))
                run.Cancelled = run.Cancelled || SameText(item.Value, "True") || item.Value == "1";
            else if (SameText(item.Name, "FormGauge._Execute"))
                running = true;
            else if (SameText(item.Name, "Client._Callback"))
                run.Callback = item.Value;
        }
        if (!running || sent >= maxEvents)
            return run;
        ++sent;
        // maxValue stays 0 when no MaxValue item came, which closes the form at once; with
        // MaxValue 5, Progress 3 sends the step event and Progress 5 the closing one.
        if (run.Cancelled || progress >= maxValue) {
            running = false;
            run.Events.push_back(onMaxValue);
            output = client.Send(onMaxValue);
        } else if (stopAtStep > 0 && ++steps == stopAtStep) {
            running = false;
            run.Stopped = true;
            run.Events.push_back(onMaxValue);
            output = client.Send(onMaxValue, {{"Cancel", "1"}});
        } else {
            run.Events.push_back(onProgress);
            output = client.Send(onProgress);
        }
    }
}

} // namespace eqir::test
