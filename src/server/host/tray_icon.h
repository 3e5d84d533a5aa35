#pragma once
/// The foreground mode's notification-area icon. A Linux server has no notification area, so
/// the icon keeps its state (shown, hint, icon, frames, menu), answers mouse messages as the
/// desktop would send them, animates on a timer thread, and logs what a desktop would show.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace eqir {

class TApplicationLogger;

/// An icon in its own file format; empty when it holds no bytes.
struct TIcon {
    std::string Data;
    bool Empty() const { return Data.empty(); }
    bool operator==(const TIcon&) const = default;
};

/// A list of icons (the animation frames) with change notification and a stored form.
class TIconList {
public:
    int Count() const { return static_cast<int>(icons_.size()); }
    const TIcon& Items(int index) const;
    int Add(const TIcon& icon);
    /// Adds the icon, or an empty entry for none.
    int AddIcon(const TIcon* icon);
    void Insert(int index, const TIcon& icon);
    /// Replaces an entry; an index equal to Count appends.
    void Put(int index, const TIcon& icon);
    void Delete(int index);
    void Clear();
    void Exchange(int a, int b);
    void Move(int from, int to);
    int IndexOf(const TIcon& icon) const;
    void Assign(const TIconList& other);
    void BeginUpdate() { ++updates_; }
    void EndUpdate();
    /// Fires OnChange unless an update is open.
    void Changed();
    std::function<void()> OnChange;

    /// Stored form: 32-bit little-endian count, then per icon a 32-bit size and its bytes.
    std::string SaveToBytes() const;
    /// Raises EReadError-like Exception on a truncated or oversized stored form.
    void LoadFromBytes(const std::string& bytes);

private:
    void Check(int index, int limit) const;
    std::vector<TIcon> icons_;
    int updates_ = 0;
};

struct TMenuItem {
    std::string Caption;
    bool Default = false;
    bool Enabled = true;
    std::function<void()> OnClick;
};

struct TPopupMenu {
    std::vector<TMenuItem> Items;
    bool AutoPopup = true;
    /// Called when the menu pops up (a desktop would show it).
    std::function<void()> OnPopup;
};

enum class TMouseButton { mbLeft, mbRight, mbMiddle };

class TTrayIcon {
public:
    explicit TTrayIcon(TApplicationLogger* log = nullptr);
    ~TTrayIcon();
    TTrayIcon(const TTrayIcon&) = delete;
    TTrayIcon& operator=(const TTrayIcon&) = delete;

    void SetActive(bool value);
    bool Active() const { return active_; }
    bool Enabled = true;
    void SetHint(std::string hint);
    /// The tip shown: the hint's part before "|", at most 63 characters.
    std::string Tip() const;
    void SetIcon(const TIcon& icon);
    TIconList& Icons() { return icons_; }
    void SetAnimated(bool value);
    bool Animated() const;
    std::uint16_t Interval = 150;
    TPopupMenu* PopupMenu = nullptr;
    std::function<void(TMouseButton)> OnClick;
    std::function<void()> OnDblClick;

    bool Shown() const;
    int FrameIndex() const;
    /// The icon shown now (a frame when animated).
    const TIcon* CurrentIcon() const;

    enum class MouseMessage { LeftDown, LeftUp, LeftDouble, RightDown, RightUp, RightDouble };
    /// What the desktop sends on mouse actions over the icon.
    void Mouse(MouseMessage message);
    /// Moves to the next animation frame (the timer thread calls it).
    void AdvanceFrame();

private:
    void Update();
    void Show();
    void Hide();
    void Click(TMouseButton button);
    void DblClick();
    void StopAnimation();

    TApplicationLogger* log_;
    mutable std::recursive_mutex mutex_;
    bool active_ = true, shown_ = false, animated_ = false;
    bool leftDown_ = false, rightDown_ = false;
    std::string hint_;
    TIcon icon_;
    TIconList icons_;
    int frame_ = -1;
    std::thread timer_;
    std::condition_variable_any timerWake_;
    bool timerStop_ = false;
};

} // namespace eqir
