/*
 * Runs each gateway job on a pool thread with a raised nice value while the caller blocks on the
 * job's semaphore. Run queues a TJob held on its own stack and either wakes an idle thread or
 * starts a new one. Loop takes jobs in order, runs each with the lock released, keeps any
 * exception and then releases the caller. idle_, queue_ and stopping_ are shared under mutex_.
 * Threads live until the destructor, which lets the queue drain before joining them.
 */
#include "gateway/session/pms_request_threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <semaphore>

namespace eqir {

// Lives on Run's stack, which stays valid because Run does not return before Done is released.
struct TPMSRequestThreads::TJob {
    const std::function<void()>* Body = nullptr;
    std::exception_ptr Error;
    std::binary_semaphore Done{0};
};

TPMSRequestThreads::TPMSRequestThreads(int niceness) : niceness_(niceness) {}

TPMSRequestThreads::~TPMSRequestThreads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

void TPMSRequestThreads::Run(const std::function<void()>& job) {
    TJob pending;
    pending.Body = &job;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(&pending);
        // Example: one idle thread with two jobs now queued gives 1 < 2, so a new thread is made;
        // each queued job thus has a thread of its own.
        if (idle_ >= queue_.size()) {
            wake_.notify_one();
        } else {
            threads_.emplace_back([this] { Loop(); });
        }
    }
    // The caller blocks here, and an exception raised by the job is raised again in the caller's
    // thread.
    pending.Done.acquire();
    if (pending.Error)
        std::rethrow_exception(pending.Error);
}

std::size_t TPMSRequestThreads::Count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void TPMSRequestThreads::Loop() {
    ::pthread_setname_np(::pthread_self(), "gateway");
    // Linux gives each thread its own nice value; a failure leaves the thread as it is.
    if (niceness_ > 0) {
        // With PRIO_PROCESS and a thread id, Linux changes that one thread only.
        const auto self = static_cast<id_t>(::gettid());
        // getpriority may return -1 as a valid value, so only the cleared errno can show a
        // failure.
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, self);
        if (errno == 0)
            ::setpriority(PRIO_PROCESS, self, now + niceness_);
    }
    std::unique_lock lock(mutex_);
    ++idle_;
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // Jobs already queued still run after stopping_ is set; a thread ends only once the queue
        // is empty.
        if (queue_.empty())
            return; // stopping with nothing left
        --idle_;
        TJob* job = queue_.front();
        queue_.pop_front();
        // The lock is released while the job runs, so other callers can queue jobs and other
        // threads can take them.
        lock.unlock();
        try {
            (*job->Body)();
        } catch (...) {
            job->Error = std::current_exception();
        }
        lock.lock();
        // Free again before the caller goes on: its next job finds this thread.
        ++idle_;
        job->Done.release();
    }
}

} // namespace eqir
