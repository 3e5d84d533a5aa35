/*
 * Checks that TMadeOnUse builds its part through the maker function only on first access, and only
 * once even under concurrent access. It also checks that a reset or a missing maker leaves the
 * wrapper empty. TOwner counts maker calls so that each test can see how many parts were built.
 */
#include "app/session/made_on_use.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

struct TOwner {
    // The counter is atomic because the maker may be entered from several threads at once, and the
    // count must still show a second build if one happens.
    std::atomic<int> made{0};
};

struct TPart {
    explicit TPart(TOwner& owner) : Owner(&owner) {}
    TOwner* Owner;
};

std::unique_ptr<TPart> MakePart(TOwner& owner) {
    ++owner.made;
    return std::make_unique<TPart>(owner);
}

TEST(MadeOnUse, ThePartIsMadeOnceAtItsFirstUseAlsoFromManyThreads) {
    TOwner owner;
    TMadeOnUse<TPart, TOwner> part(owner, &MakePart);
    // With a maker set, the wrapper tests true even before the part is built.
    EXPECT_TRUE(part);
    EXPECT_EQ(part.IfMade(), nullptr);
    EXPECT_EQ(owner.made, 0);
    std::vector<TPart*> seen(16, nullptr);
    {
        // The jthreads join when this scope closes, so every thread has stored its pointer before
        // the checks below run.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < seen.size(); ++t)
            threads.emplace_back([&, t] { seen[t] = part.get(); });
    }
    EXPECT_EQ(owner.made, 1);
    ASSERT_NE(seen[0], nullptr);
    for (TPart* p : seen)
        EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(part.IfMade(), seen[0]);
    EXPECT_EQ(part->Owner, &owner);
    EXPECT_EQ(&*part, seen[0]);
}

TEST(MadeOnUse, AResetOrMissingMakerLeavesNoPartAndMakesNone) {
    struct Case {
        const char* what;
        bool maker, usedBefore;
    };
    const Case cases[] = {
        {"reset before any use", true, false},
        {"reset after a use", true, true},
        {"no maker", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TOwner owner;
        TMadeOnUse<TPart, TOwner> part(owner, c.maker ? &MakePart : nullptr);
        if (c.usedBefore) {
            ASSERT_NE(part.get(), nullptr);
        }
        if (c.maker)
            part.reset();
        EXPECT_FALSE(part);
        EXPECT_EQ(part.get(), nullptr);
        EXPECT_EQ(part.operator->(), nullptr);
        EXPECT_EQ(part.IfMade(), nullptr);
        // A use before the reset built exactly one part, and the reset builds no new one.
        EXPECT_EQ(owner.made, c.usedBefore ? 1 : 0);
    }
}

} // namespace
} // namespace eqir::test
