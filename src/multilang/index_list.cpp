/*
 * Implements TSList's checked access over a vector: Get and Put check against Count, while Insert
 * checks against Count + 1 so that it can append.
 */
#include "multilang/index_list.h"

#include "platform/exception.h"

#include <string>

namespace eqir {

void TSList::CheckIndex(int index, int limit) const {
    if (index < 0 || index >= limit)
        throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

std::int32_t TSList::Get(int index) const {
    CheckIndex(index, Count());
    return values_[static_cast<std::size_t>(index)];
}

int TSList::Add(std::int32_t value) {
    values_.push_back(value);
    return Count() - 1;
}

void TSList::Insert(int index, std::int32_t value) {
    // The limit is Count + 1, so with 3 values index 3 appends and index 4 raises EListError.
    CheckIndex(index, Count() + 1);
    values_.insert(values_.begin() + index, value);
}

void TSList::Put(int index, std::int32_t value) {
    CheckIndex(index, Count());
    values_[static_cast<std::size_t>(index)] = value;
}

} // namespace eqir
