/*
 * Checks the per-thread message queues. A thread gets its own queue from CurrentThreadMessageQueue
 * and any thread may Post work to it. The work runs only when the owning thread pumps, in the
 * order it was posted.
 */
#include "foundation/thread_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace eqir {
namespace {

TEST(ThreadMessagesTest, MessagesRunOnTheOwningThreadInOrder) {
    // The promises hand the owner's queue to the test thread and hold the owner back until both
    // messages are posted, so Pending is 2 before any pumping.
    std::promise<std::shared_ptr<TThreadMessageQueue>> queuePromise;
    std::promise<void> posted;
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread owner([&] {
        queuePromise.set_value(CurrentThreadMessageQueue());
        posted.get_future().wait();
        // PumpMessage runs one message and reports whether there was one. PumpPendingMessages then
        // runs the rest, including the one posted by message 2 during the pump, so a further
        // PumpMessage finds nothing.
        EXPECT_TRUE(PumpMessage());
        PumpPendingMessages();
        EXPECT_FALSE(PumpMessage());
    });
    auto queue = queuePromise.get_future().get();
    queue->Post([&] { order.push_back(1); });
    queue->Post([&] {
        order.push_back(2);
        ranOn = std::this_thread::get_id();
        // Posted while pumping: runs in the same pump.
        CurrentThreadMessageQueue()->Post([&] { order.push_back(3); });
    });
    EXPECT_EQ(queue->Pending(), 2u);
    posted.set_value();
    owner.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(queue->Pending(), 0u);
}

TEST(ThreadMessagesTest, MessagesPostedFromManyThreadsWhileTheOwnerPumpsEachRunOnceInTheirOrder) {
    constexpr int kPosters = 4, kEach = 2000;
    std::promise<std::shared_ptr<TThreadMessageQueue>> queuePromise;
    // seen and ran are changed only inside messages, which run on the owner, so they need no lock.
    // Each poster's indexes must arrive complete and in order.
    std::vector<std::vector<int>> seen(kPosters); // touched only by the owner
    int ran = 0;
    std::thread owner([&] {
        queuePromise.set_value(CurrentThreadMessageQueue());
        // The deadline keeps the test from hanging should messages be lost.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ran < kPosters * kEach && std::chrono::steady_clock::now() < until)
            PumpPendingMessages(); // mostly finds the queue empty
    });
    auto queue = queuePromise.get_future().get();
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                queue->Post([&, p, i] {
                    seen[p].push_back(i);
                    ++ran;
                });
        });
    for (auto& t : posters)
        t.join();
    owner.join();
    EXPECT_EQ(ran, kPosters * kEach);
    std::vector<int> expected(kEach);
    for (int i = 0; i < kEach; ++i)
        expected[i] = i;
    for (int p = 0; p < kPosters; ++p)
        EXPECT_EQ(seen[p], expected) << "poster " << p;
    EXPECT_EQ(queue->Pending(), 0u);
}

TEST(ThreadMessagesTest, PumpingAnEmptyQueueReturnsAtOnce) {
    // The test thread's own queue is empty here, so pumping returns at once.
    EXPECT_FALSE(PumpMessage());
    PumpPendingMessages();
}

} // namespace
} // namespace eqir
