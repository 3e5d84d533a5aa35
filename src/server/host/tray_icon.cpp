/*
 * Keeps an icon list that notifies on every change and has a length-prefixed stored form, and a
 * tray icon that tracks whether it is shown and logs what a desktop would display. The icon hooks
 * the list's OnChange to Update, so adding, removing or loading frames re-evaluates the display.
 * Setters, Update, Show and Hide run under one recursive mutex, so Update can call CurrentIcon and
 * Tip while it already holds the lock. SetAnimated starts a timer thread that advances frames
 * under that same mutex, and StopAnimation joins that thread.
 */
#include "server/host/tray_icon.h"

#include "foundation/logger.h"
#include "platform/boundary.h"
#include "platform/exception.h"

#include <algorithm>
#include <chrono>

namespace eqir {

const TIcon& TIconList::Items(int index) const {
    // The limit Count()-1 makes an empty list refuse every index, 0 included.
    Check(index, Count() - 1);
    return icons_[static_cast<std::size_t>(index)];
}

// Both bounds are inclusive: callers pass Count()-1 where an entry must exist, and Count() where
// the end is a valid position, as in Insert.
void TIconList::Check(int index, int limit) const {
    if (index < 0 || index > limit)
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

int TIconList::Add(const TIcon& icon) {
    icons_.push_back(icon);
    Changed();
    return Count() - 1;
}

// A null pointer still adds an entry, an empty icon, so the returned index always names a new
// entry.
int TIconList::AddIcon(const TIcon* icon) { return Add(icon ? *icon : TIcon{}); }

void TIconList::Insert(int index, const TIcon& icon) {
    Check(index, Count());
    icons_.insert(icons_.begin() + index, icon);
    Changed();
}

void TIconList::Put(int index, const TIcon& icon) {
    // Appending goes through Add, which fires Changed itself; the early return keeps it to a
    // single notification.
    if (index == Count()) {
        Add(icon);
        return;
    }
    Check(index, Count() - 1);
    icons_[static_cast<std::size_t>(index)] = icon;
    Changed();
}

void TIconList::Delete(int index) {
    Check(index, Count() - 1);
    icons_.erase(icons_.begin() + index);
    Changed();
}

// Deleting from the back inside an update pair fires OnChange once, at EndUpdate, instead of once
// per entry; an already empty list still fires that one change.
void TIconList::Clear() {
    BeginUpdate();
    while (Count() > 0)
        Delete(Count() - 1);
    EndUpdate();
}

void TIconList::Exchange(int a, int b) {
    Check(a, Count() - 1);
    Check(b, Count() - 1);
    std::swap(icons_[static_cast<std::size_t>(a)], icons_[static_cast<std::size_t>(b)]);
    Changed();
}

// The insert position counts in the list after the erase: moving 0 to 2 in [A,B,C,D] erases A to
// give [B,C,D], then inserts to give [B,C,A,D].
void TIconList::Move(int from, int to) {
    Check(from, Count() - 1);
    Check(to, Count() - 1);
    TIcon icon = icons_[static_cast<std::size_t>(from)];
    icons_.erase(icons_.begin() + from);
    icons_.insert(icons_.begin() + to, icon);
    Changed();
}

int TIconList::IndexOf(const TIcon& icon) const {
    auto it = std::find(icons_.begin(), icons_.end(), icon);
    return it == icons_.end() ? -1 : static_cast<int>(it - icons_.begin());
}

void TIconList::Assign(const TIconList& other) {
    icons_ = other.icons_;
    Changed();
}

// Extra EndUpdate calls at zero are ignored; only the outermost one fires the change that was held
// back.
void TIconList::EndUpdate() {
    if (updates_ > 0 && --updates_ == 0)
        Changed();
}

void TIconList::Changed() {
    if (updates_ == 0 && OnChange)
        OnChange();
}

namespace {

// Little-endian: 5 is written as the bytes 05 00 00 00.
void PutU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t GetU32(const std::string& in, std::size_t& at) {
    // Written as a subtraction so it cannot overflow; this relies on `at` never passing in.size(),
    // which the size checks in LoadFromBytes keep.
    if (in.size() - at < 4)
        throw Exception("Stream read error");
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)])) << (8 * i);
    at += 4;
    return v;
}

} // namespace

std::string TIconList::SaveToBytes() const {
    std::string out;
    PutU32(out, static_cast<std::uint32_t>(icons_.size()));
    for (const TIcon& icon : icons_) {
        PutU32(out, static_cast<std::uint32_t>(icon.Data.size()));
        out += icon.Data;
    }
    return out;
}

void TIconList::LoadFromBytes(const std::string& bytes) {
    std::size_t at = 0;
    const std::uint32_t count = GetU32(bytes, at);
    // Every entry needs at least its 4-byte size: a larger count cannot be real.
    if (count > (bytes.size() - at) / 4)
        throw Exception("Stream read error");
    // Entries are parsed into a local vector and moved in only at the end, so a stream that fails
    // halfway leaves the current frames and fires no change.
    std::vector<TIcon> icons;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t size = GetU32(bytes, at);
        // For example, with 10 bytes left after the count and one entry, its size field takes 4,
        // which leaves 6, so any size above 6 is refused.
        if (size > bytes.size() - at)
            throw Exception("Stream read error");
        icons.push_back(TIcon{bytes.substr(at, size)});
        at += size;
    }
    icons_ = std::move(icons);
    Changed();
}

TTrayIcon::TTrayIcon(TApplicationLogger* log) : log_(log) {
    // This hook is cleared in the destructor before the members are torn down.
    icons_.OnChange = [this] { Update(); };
}

TTrayIcon::~TTrayIcon() {
    // The timer thread is joined before the final Hide, so no frame advance can run on an object
    // that is being destroyed.
    Enabled = false;
    icons_.OnChange = nullptr;
    StopAnimation();
    std::lock_guard lock(mutex_);
    Hide();
}

void TTrayIcon::SetActive(bool value) {
    std::lock_guard lock(mutex_);
    // Deactivating hides at once; activating shows only when the current icon holds bytes (Update
    // then Show).
    active_ = value;
    if (value)
        Update();
    else
        Hide();
}

void TTrayIcon::SetHint(std::string hint) {
    std::lock_guard lock(mutex_);
    hint_ = std::move(hint);
    Update();
}

std::string TTrayIcon::Tip() const {
    std::lock_guard lock(mutex_);
    // "Server|details" gives "Server"; with no "|", npos makes substr keep the whole hint.
    std::string tip = hint_.substr(0, hint_.find('|'));
    if (tip.size() > 63)
        tip.resize(63);
    return tip;
}

void TTrayIcon::SetIcon(const TIcon& icon) {
    std::lock_guard lock(mutex_);
    icon_ = icon;
    Update();
}

bool TTrayIcon::Animated() const {
    std::lock_guard lock(mutex_);
    return animated_;
}

bool TTrayIcon::Shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

int TTrayIcon::FrameIndex() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

const TIcon* TTrayIcon::CurrentIcon() const {
    std::lock_guard lock(mutex_);
    // The clamp covers frame_ at its initial -1, or past the end after frames were deleted: with 3
    // frames and frame_ 5 it returns frame 2. The pointer refers into the list or to icon_, so a
    // later change to either can leave it dangling.
    if (animated_ && icons_.Count() > 0)
        return &icons_.Items(std::clamp(frame_, 0, icons_.Count() - 1));
    return &icon_;
}

// Runs with mutex_ already held by Update. An empty current icon leaves the tray hidden even while
// active.
void TTrayIcon::Show() {
    Hide();
    const TIcon* icon = CurrentIcon();
    if (!icon || icon->Empty())
        return;
    shown_ = true;
    if (log_)
        log_->Log(4, "Tray icon shown: " + Tip());
}

void TTrayIcon::Hide() {
    if (shown_ && log_)
        log_->Log(4, "Tray icon removed");
    shown_ = false;
    // Clearing the button flags means a press before hiding cannot complete as a click after the
    // icon reappears.
    leftDown_ = rightDown_ = false;
}

void TTrayIcon::Update() {
    std::lock_guard lock(mutex_);
    // Emptying the frame list ends the animation here and resets frame_ to 0, so CurrentIcon falls
    // back to icon_. The timer thread keeps waking but does nothing while animated_ is false.
    if (icons_.Count() == 0 && animated_) {
        animated_ = false;
        frame_ = 0;
    }
    const TIcon* icon = CurrentIcon();
    // Already shown: an icon that became empty hides it; otherwise only the change is logged. Not
    // shown: the icon appears only when active.
    if (shown_) {
        if (!icon || icon->Empty())
            Hide();
        else if (log_)
            log_->Log(4, "Tray icon changed: " + Tip());
    } else if (active_) {
        Show();
    }
}

void TTrayIcon::SetAnimated(bool value) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        // Animation without frames counts as off. An unchanged value returns early, so repeating
        // SetAnimated(true) starts no second thread.
        value = value && icons_.Count() > 0;
        if (value == animated_)
            return;
        animated_ = value;
        frame_ = 0;
        start = value;
        Update();
    }
    // The join happens outside the lock, because the thread needs mutex_ to see timerStop_ and
    // exit.
    if (!start) {
        StopAnimation();
        return;
    }
    timerStop_ = false;
    timer_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!timerStop_) {
            // condition_variable_any can wait on the recursive mutex and releases it while
            // sleeping. The thread wakes after Interval milliseconds, or sooner when StopAnimation
            // notifies.
            timerWake_.wait_for(lock, std::chrono::milliseconds(Interval));
            if (!timerStop_ && animated_)
                RunBounded("TTrayIcon.Animate", [this] { AdvanceFrame(); });
        }
    });
}

void TTrayIcon::StopAnimation() {
    {
        std::lock_guard lock(mutex_);
        // Both flags are set under the lock before notify_all, so the thread cannot miss the
        // wake-up between checking timerStop_ and waiting.
        timerStop_ = true;
        animated_ = false;
    }
    timerWake_.notify_all();
    if (timer_.joinable())
        timer_.join();
}

void TTrayIcon::AdvanceFrame() {
    std::lock_guard lock(mutex_);
    if (!animated_ || icons_.Count() == 0)
        return;
    // Wraps after the last frame: with 3 frames the sequence is 0, 1, 2, 0; from -1 it goes to 0.
    frame_ = frame_ + 1 >= icons_.Count() ? 0 : frame_ + 1;
    Update();
}

void TTrayIcon::Mouse(MouseMessage message) {
    // Mouse handling does not take mutex_; the down/up flags are touched only here and in Hide.
    if (!Enabled)
        return;
    switch (message) {
    case MouseMessage::LeftDown:
        leftDown_ = true;
        break;
    case MouseMessage::LeftUp:
        // A click needs both the press and the release: an up with no matching down is ignored. A
        // right double click does nothing.
        if (leftDown_) {
            leftDown_ = false;
            Click(TMouseButton::mbLeft);
        }
        break;
    case MouseMessage::LeftDouble:
        DblClick();
        break;
    case MouseMessage::RightDown:
        rightDown_ = true;
        break;
    case MouseMessage::RightUp:
        if (rightDown_) {
            rightDown_ = false;
            Click(TMouseButton::mbRight);
        }
        break;
    case MouseMessage::RightDouble:
        break;
    }
}

void TTrayIcon::Click(TMouseButton button) {
    // On an active icon, a right click with an auto-popup menu pops the menu and never reaches
    // OnClick; in every other case OnClick receives the button.
    if (button == TMouseButton::mbRight && active_ && PopupMenu && PopupMenu->AutoPopup) {
        if (PopupMenu->OnPopup)
            PopupMenu->OnPopup();
        return;
    }
    if (OnClick)
        OnClick(button);
}

void TTrayIcon::DblClick() {
    // A double click runs the first menu item that is both default and enabled and stops there;
    // OnDblClick fires only when no such item exists.
    if (PopupMenu)
        for (auto& item : PopupMenu->Items)
            if (item.Default && item.Enabled) {
                if (item.OnClick)
                    item.OnClick();
                return;
            }
    if (OnDblClick)
        OnDblClick();
}

} // namespace eqir
