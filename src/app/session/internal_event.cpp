/*
 * Implements timed events and the thread that owns them. An event works out its next due time from
 * the clock and the time of day of its start. The thread's run only lowers its own priority and
 * marks itself finished, leaving the events for readers.
 */
#include "app/session/internal_event.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <ctime>

namespace eqir {

TInternalEvent::TInternalEvent(IClock& clock, bool scheduleAtCreation, bool flag2, bool dueNow,
                               TDateTime startTime)
    : StartTime(startTime), ScheduleAtCreation(scheduleAtCreation), Flag2(flag2), DueNow(dueNow),
      clock_(&clock) {
    if (ScheduleAtCreation)
        ComputeNext(false);
}

void TInternalEvent::ComputeNext(bool force) {
    const TDateTime now = LocalDateTime(clock_->SystemNow());
    // Until the clock is past StartTime, NextTime keeps its old value.
    if (now <= StartTime)
        return;
    if (DueNow && !force) {
        NextTime = now;
        return;
    }
    const TDateTime timeOfDay = TimeOf(StartTime);
    const TDateTime today = DateOf(now);
    // With StartTime at 08:00: at 07:30 NextTime is today 08:00, at exactly 08:00 it is also today
    // 08:00, and at 09:00 it is tomorrow 08:00.
    NextTime = (TimeOf(now) <= timeOfDay ? today : today + 1) + timeOfDay;
}

TInternalEventThread::TInternalEventThread(IClock& clock) : clock_(clock) {}

TInternalEventThread::~TInternalEventThread() {
    Terminate();
    WaitFor();
    events_.clear();
}

TInternalEvent& TInternalEventThread::AddEvent(bool scheduleAtCreation, bool dueNow,
                                               TDateTime startTime, bool flag2) {
    events_.push_back(
        std::make_unique<TInternalEvent>(clock_, scheduleAtCreation, flag2, dueNow, startTime));
    return *events_.back();
}

void TInternalEventThread::Resume() {
    // The finished check stops a thread that has already run and been joined from being started
    // again.
    if (!thread_.joinable() && !finished_)
        thread_ = std::thread([this] { Execute(); });
}

void TInternalEventThread::WaitFor() {
    if (thread_.joinable())
        thread_.join();
}

void TInternalEventThread::Execute() {
    // The lowest priority the scheduler offers without privileges; a refusal changes nothing.
    sched_param param{};
    param.sched_priority = 0;
    // The return value is ignored, so a refused request leaves the thread at its inherited
    // priority.
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
    // Set as the last step; the run never reads the terminate flag.
    finished_ = true;
}

} // namespace eqir
