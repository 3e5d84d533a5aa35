#pragma once
/// A reference from one form object to another that is not its owner (the current item of a
/// collection, the root, the item an object was made for, a bound relation): it reads as
/// nullptr once the referenced object is destroyed, so no reference outlives its object.

#include <memory>

namespace eqir {

class To3Object;

/// Non-owning reference to a form object that expires with the object.
class TObjectRef {
public:
    TObjectRef() = default;
    TObjectRef(To3Object* object); // NOLINT: assigning a pointer is the natural way to set it

    /// The object, or nullptr when none was set or it has been destroyed.
    To3Object* Get() const { return life_.expired() ? nullptr : object_; }
    explicit operator bool() const { return Get() != nullptr; }
    bool operator==(const To3Object* other) const { return Get() == other; }

private:
    To3Object* object_ = nullptr;
    std::weak_ptr<const void> life_;
};

} // namespace eqir
