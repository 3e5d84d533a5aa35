/*
 * Checks when the tray icon is shown, how its tip and frame animation behave, and how mouse
 * messages become menu popups, clicks or default-item calls. Also checks how the icon list saves,
 * reloads and batches its change events. Each test drives a TTrayIcon or TIconList directly and
 * reads back its state or counts handler calls.
 */
#include "platform/exception.h"
#include "server/host/tray_icon.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

// Shown needs both an icon with data and the active flag. An empty TIcon hides it again, and
// clearing the active flag hides it even with data.
TEST(TrayIcon, IsShownOnlyWithAnIcon) {
    TTrayIcon tray;
    EXPECT_FALSE(tray.Shown());
    tray.SetIcon(TIcon{"ICO"});
    EXPECT_TRUE(tray.Shown());
    tray.SetIcon(TIcon{});
    EXPECT_FALSE(tray.Shown());
    tray.SetIcon(TIcon{"ICO"});
    tray.SetActive(false);
    EXPECT_FALSE(tray.Shown());
}

TEST(TrayIcon, TipIsTheShortHint) {
    TTrayIcon tray;
    // The tip is the text before the '|'. Without one, an 80-character hint is cut to its first 63
    // characters.
    tray.SetHint("Server|" + std::string(100, 'x'));
    EXPECT_EQ(tray.Tip(), "Server");
    tray.SetHint(std::string(80, 'y'));
    EXPECT_EQ(tray.Tip(), std::string(63, 'y'));
}

TEST(TrayIcon, AnimationNeedsFrames) {
    TTrayIcon tray;
    // With no frames in the list, asking for animation leaves it off.
    tray.SetAnimated(true);
    EXPECT_FALSE(tray.Animated());
    tray.Icons().Add(TIcon{"a"});
    tray.Icons().Add(TIcon{"b"});
    tray.Interval = 60000; // the test steps the frames itself
    tray.SetAnimated(true);
    EXPECT_TRUE(tray.Animated());
    EXPECT_EQ(tray.FrameIndex(), 0);
    // Frames wrap: from frame 0, one step shows "b" and a second step returns to 0.
    tray.AdvanceFrame();
    EXPECT_EQ(tray.CurrentIcon()->Data, "b");
    tray.AdvanceFrame();
    EXPECT_EQ(tray.FrameIndex(), 0);
    // Emptying the frame list stops the animation by itself.
    tray.Icons().Clear();
    EXPECT_FALSE(tray.Animated());
}

TEST(TrayIcon, RightClickPopsTheMenuUnlessAutoPopupIsOff) {
    TTrayIcon tray;
    TPopupMenu menu;
    int popups = 0, clicks = 0, defaults = 0, doubles = 0;
    menu.OnPopup = [&] { ++popups; };
    menu.Items.push_back({"Other", false, true, nullptr});
    menu.Items.push_back({"Close server", true, true, [&] { ++defaults; }});
    tray.PopupMenu = &menu;
    tray.OnClick = [&](TMouseButton) { ++clicks; };
    tray.OnDblClick = [&] { ++doubles; };
    // With AutoPopup on, a right down-up pair opens the menu and reports no click. With it off,
    // the same pair counts as one click.
    tray.Mouse(TTrayIcon::MouseMessage::RightDown);
    tray.Mouse(TTrayIcon::MouseMessage::RightUp);
    EXPECT_EQ(popups, 1);
    EXPECT_EQ(clicks, 0);
    menu.AutoPopup = false;
    tray.Mouse(TTrayIcon::MouseMessage::RightDown);
    tray.Mouse(TTrayIcon::MouseMessage::RightUp);
    EXPECT_EQ(clicks, 1);
    tray.Mouse(TTrayIcon::MouseMessage::RightUp); // an up without its down is no click
    EXPECT_EQ(clicks, 1);
    // A left double click runs the second item's handler while that item is enabled. Once it is
    // disabled, the double click goes to OnDblClick.
    tray.Mouse(TTrayIcon::MouseMessage::LeftDouble);
    EXPECT_EQ(defaults, 1);
    menu.Items[1].Enabled = false;
    tray.Mouse(TTrayIcon::MouseMessage::LeftDouble);
    EXPECT_EQ(doubles, 1);
}

TEST(IconList, StoredFormRoundTripsAndRejectsDamage) {
    TIconList list;
    int changes = 0;
    list.OnChange = [&] { ++changes; };
    list.Add(TIcon{"first"});
    // A null icon is stored as an empty entry, as the reload below shows.
    list.AddIcon(nullptr);
    list.Add(TIcon{std::string("se\0cond", 7)});
    EXPECT_EQ(changes, 3);
    const std::string stored = list.SaveToBytes();
    EXPECT_EQ(stored.substr(0, 8), std::string("\x03\0\0\0\x05\0\0\0", 8));
    TIconList back;
    back.LoadFromBytes(stored);
    ASSERT_EQ(back.Count(), 3);
    EXPECT_EQ(back.Items(0).Data, "first");
    EXPECT_TRUE(back.Items(1).Empty());
    EXPECT_EQ(back.Items(2).Data, std::string("se\0cond", 7));
    // A form cut by one byte or an unreadable one throws Exception and leaves the loaded list as
    // it was.
    EXPECT_THROW(back.LoadFromBytes(stored.substr(0, stored.size() - 1)), Exception);
    EXPECT_THROW(back.LoadFromBytes(std::string("\xFF\xFF\xFF\x7F", 4)), Exception);
    EXPECT_EQ(back.Count(), 3); // a failed load keeps the list
    // Between BeginUpdate and EndUpdate no OnChange fires, and EndUpdate then fires one. Put at
    // index 3, equal to Count, appends, so IndexOf finds "x" there.
    list.BeginUpdate();
    list.Exchange(0, 2);
    list.Move(0, 1);
    list.Put(3, TIcon{"x"});
    EXPECT_EQ(changes, 3);
    list.EndUpdate();
    EXPECT_EQ(changes, 4);
    EXPECT_EQ(list.IndexOf(TIcon{"x"}), 3);
    EXPECT_THROW(list.Delete(9), EListError);
}

} // namespace
} // namespace eqir
