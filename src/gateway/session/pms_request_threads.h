#pragma once
/// Threads of the gateway's own that run its requests at a lower scheduling priority than the
/// listener's threads: under a full gateway load the processors go to GUI-engine requests
/// first, and the gateway takes what they leave. The listener's gate bounds how many gateway
/// requests run at once, so threads are made on demand and kept until the end.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace eqir {

class TPMSRequestThreads {
public:
    /// How much lower than the process's the threads' priority is ("nice" steps).
    static constexpr int DefaultNiceness = 5;

    explicit TPMSRequestThreads(int niceness = DefaultNiceness);
    /// Waits for the running jobs and ends the threads.
    ~TPMSRequestThreads();
    TPMSRequestThreads(const TPMSRequestThreads&) = delete;
    TPMSRequestThreads& operator=(const TPMSRequestThreads&) = delete;

    /// Runs `job` on one of the threads and returns once it is done; what it raised is raised
    /// here. A job never waits for another: a thread is made when none is free.
    void Run(const std::function<void()>& job);
    /// Threads made so far.
    std::size_t Count() const;

private:
    struct TJob;
    void Loop();

    const int niceness_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<TJob*> queue_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace eqir
