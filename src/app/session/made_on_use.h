#pragma once
/// A part of a session made at its first use instead of with the session: most sessions of a
/// large installation have only connected, and such parts were most of what they cost.

#include <cstddef>
#include <memory>
#include <mutex>

namespace eqir {

/// Holds a part like a std::unique_ptr that is set from the start: `->` and `*` make it on first
/// use (once, also when two threads ask at the same time), and it reads as set until reset.
template <class T, class Owner>
class TMadeOnUse {
public:
    using TMaker = std::unique_ptr<T> (*)(Owner&);

    /// Without a maker the part is never there (as a null pointer).
    TMadeOnUse(Owner& owner, TMaker make) : owner_(&owner), make_(make) {}
    TMadeOnUse(const TMadeOnUse&) = delete;
    TMadeOnUse& operator=(const TMadeOnUse&) = delete;

    /// The part, made now when it was not yet; null without a maker or after reset.
    T* get() const {
        std::call_once(once_, [this] {
            if (make_ && !dropped_)
                part_ = make_(*owner_);
        });
        return part_.get();
    }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    /// True while the part is there or can be made.
    explicit operator bool() const { return make_ != nullptr && !dropped_; }
    /// Compares as the pointer it stands for (null only without a maker or after reset).
    friend bool operator==(const TMadeOnUse& part, std::nullptr_t) { return !part; }
    /// The part when it has been made, without making it.
    T* IfMade() const { return part_.get(); }
    /// Lets the part go for good (the session is ending).
    void reset() {
        dropped_ = true;
        part_.reset();
    }

private:
    Owner* owner_;
    TMaker make_;
    mutable std::once_flag once_;
    mutable std::unique_ptr<T> part_;
    bool dropped_ = false;
};

} // namespace eqir
