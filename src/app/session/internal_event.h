#pragma once
/// Timed events held by a low-priority thread of the application. The thread's run does no
/// work of its own; the events keep their due-time rule for whoever reads them.

#include "platform/clock.h"
#include "platform/datetime.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace eqir {

/// One timed event: a start time whose time of day is its recurrence, and its next due time.
class TInternalEvent {
public:
    /// Stores the values; computes NextTime (without force) when scheduleAtCreation is set.
    TInternalEvent(IClock& clock, bool scheduleAtCreation, bool flag2, bool dueNow,
                   TDateTime startTime);

    /// Nothing while the clock is not past StartTime. Otherwise, with `force` or without
    /// DueNow, NextTime becomes today or, once that time of day has passed, tomorrow at
    /// StartTime's time of day; with DueNow and without `force` it becomes the current time.
    void ComputeNext(bool force);

    TDateTime StartTime = 0;
    TDateTime NextTime = 0;
    bool ScheduleAtCreation = false;
    bool Flag2 = false;
    bool DueNow = false;

private:
    IClock* clock_;
};

/// The events of a thread; the list owns them.
using TInternalEventList = std::vector<std::unique_ptr<TInternalEvent>>;

/// A thread created suspended at the lowest priority, owning its events. Its run returns at
/// once. Events are added before `Resume` and freed after the thread has ended, so the thread
/// shares no state with anyone.
class TInternalEventThread {
public:
    explicit TInternalEventThread(IClock& clock = SystemClock());
    /// Sets the terminate flag, waits for the thread to end, then frees the events.
    ~TInternalEventThread();
    TInternalEventThread(const TInternalEventThread&) = delete;
    TInternalEventThread& operator=(const TInternalEventThread&) = delete;

    /// Creates an event and appends it to Events. Only before `Resume`.
    TInternalEvent& AddEvent(bool scheduleAtCreation, bool dueNow, TDateTime startTime, bool flag2);
    /// Starts the suspended thread; a second call does nothing.
    void Resume();
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    /// Waits for a started thread to end; returns at once when it was never started.
    void WaitFor();
    /// True once the thread's run has returned.
    bool Finished() const { return finished_; }
    const TInternalEventList& Events() const { return events_; }

private:
    void Execute();

    IClock& clock_;
    TInternalEventList events_;
    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
};

} // namespace eqir
