/*
 * Tests TStringListExt's default-value and sort helpers, and the free helpers over name=value
 * entries of a TStringList. Also checks that TGlobalStringList keeps every entry when several
 * threads change it at once.
 */
#include "foundation/global_string_list.h"
#include "foundation/string_list_ext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace eqir {
namespace {

TEST(StringListExtTest, DefaultValue) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::string expected;
    };
    // A value starting with "01 " marks the default: the first marked value wins with its mark
    // removed. Without a mark the first value is used, and "01" without its blank is no mark. An
    // empty list gives the argument, and the result is cut to 255 characters.
    const Case cases[] = {
        {"marked entry wins", {"A=x", "B=01 yes"}, "yes"},
        {"first value without mark", {"A=x"}, "x"},
        {"first marked of several", {"A=x", "B=01 one", "C=01 two"}, "one"},
        {"mark needs its blank", {"A=01x", "B=y"}, "01x"},
        {"empty list", {}, "def"},
        {"cut to 255", {"A=01 " + std::string(300, 'v')}, std::string(255, 'v')},
    };
    for (const auto& c : cases) {
        TStringListExt list;
        for (const auto& e : c.entries)
            list.Add(e);
        EXPECT_EQ(list.GetDefaultValue("def"), c.expected) << c.name;
    }
}

TEST(StringListExtTest, SortByValueIgnoresCaseAndKeepsEqualOrder) {
    TStringListExt list;
    for (const char* e : {"s1=http://b", "s2=HTTP://A", "s3=http://c", "s4=http://a"})
        list.Add(e);
    // Values are compared ignoring case, and equal ones keep their old order, so s2 stays before
    // s4.
    list.SortByValue();
    EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"s2=HTTP://A", "s4=http://a",
                                                         "s1=http://b", "s3=http://c"}));
}

TEST(StringListExtTest, NameOfValueAndNamesAsText) {
    TStringList list;
    for (const char* e : {"a=1", "b=X", "c=x"})
        list.Add(e);
    EXPECT_EQ(NameOfValue(list, "x"), "c"); // exact case
    EXPECT_EQ(NameOfValue(list, "2"), "");
    // Each name is followed by CR LF, the last one too.
    EXPECT_EQ(NamesAsText(list), "a\r\nb\r\nc\r\n");
}

TEST(GlobalStringListTest, ConcurrentChangesKeepEveryEntry) {
    TGlobalStringList list;
    list.SetSorted(true);
    list.SetDuplicates(TDuplicates::dupIgnore);
    // 4 threads each add 500 distinct keys. Together with the single shared entry, the list must
    // end with 2001 entries.
    constexpr int Threads = 4, PerThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&list, t] {
            for (int i = 0; i < PerThread; ++i) {
                std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
                list.Add(key + "=v");
                EXPECT_GE(list.IndexOf(key + "=v"), 0);
                // Check-then-act under the list's own lock.
                list.Locked([&](TStringList& l) {
                    // The lookup and the Add must both sit inside Locked, or two threads could
                    // each add one. dupIgnore would not stop that, since "shared=0" and "shared=1"
                    // differ.
                    if (l.IndexOfName("shared") < 0)
                        l.Add("shared=" + std::to_string(t));
                    return 0;
                });
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(list.Count(), Threads * PerThread + 1);
    int shared = 0;
    for (int i = 0; i < list.Count(); ++i)
        shared += list.Names(i) == "shared";
    EXPECT_EQ(shared, 1);
}

} // namespace
} // namespace eqir
