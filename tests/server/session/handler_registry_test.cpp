#include "server/session/handler_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sysutils.h"

namespace eqir {
namespace {

// Handler names and hostile neighbours of theirs: other case, prefixes, the bytes between the
// upper- and lower-case letters, bytes that are not ASCII.
const std::vector<std::string> kRegistryNames = {
    "", "a", "A", "b", "Z", "z", "_", "@", "[", "`", "{", "~", "0", "9", " ",
    "Bench_Ping", "BENCH_PING", "bench_ping", "Bench_Pin", "Bench_Ping_", "Bench_Pinh",
    "Client.OnClientInit", "client.onclientinit", "Client.OnClientInit2", "Client_OnClientInit",
    "btnOK_Click", "BTNOK_CLICK", "btnOk_Clic", "btnOK[Click", "btnOK`Click", "btnOK{Click",
    "DLS_Grid_Event", "dls_grid_event", "M\xC3\xBCller", "M\xC3\x9Cller", "\xFF", "\x80",
    std::string(1, '\0'), std::string("a\0b", 3), std::string(40, 'x'), std::string(40, 'X') + "y",
};

// The registry orders and finds names as the case-blind comparison of the platform does.
TEST(HandlerRegistryTest, NamesAreOrderedAndFoundAsCompareTextComparesThem) {
    const TextLess less;
    for (const std::string& a : kRegistryNames)
        for (const std::string& b : kRegistryNames)
            ASSERT_EQ(less(a, b), CompareText(a, b) < 0) << "[" << a << "] [" << b << "]";

    THandlerRegistry registry;
    int added = 0;
    for (const std::string& name : kRegistryNames)
        added += registry.Add(name, [](TServerUser&) {});
    // Every name is found in any case (names equal without regard to case share one entry).
    for (const std::string& name : kRegistryNames) {
        EXPECT_NE(registry.Find(name), nullptr) << name;
        EXPECT_NE(registry.Find(UpperCase(name)), nullptr) << name;
        EXPECT_NE(registry.Find(LowerCase(name)), nullptr) << name;
    }
    EXPECT_EQ(registry.Count(), added);
    EXPECT_LT(added, static_cast<int>(kRegistryNames.size()));
    EXPECT_EQ(registry.Find("Bench_Pingx"), nullptr);
    EXPECT_EQ(registry.Find("Bench_Pi"), nullptr);
}

} // namespace
} // namespace eqir
