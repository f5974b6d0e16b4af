#pragma once
// What an observable model of the window tells its observers: the set of
// fields a write changed, which each view tests against the fields it
// shows. A write of the same value tells nobody, so views refresh for real
// changes only.

#include <cstdint>
#include <initializer_list>

namespace bc::toolkit {

// A set of a model's fields (an enum of at most 64 values, numbered from 0).
template <class Field>
class FieldSet {
public:
    constexpr FieldSet() = default;
    constexpr FieldSet(Field field) : bits_(bit(field)) {}
    constexpr FieldSet(std::initializer_list<Field> fields) {
        for (Field field : fields) bits_ |= bit(field);
    }

    constexpr bool has(Field field) const { return (bits_ & bit(field)) != 0; }
    // Whether any field of `fields` is in the set.
    constexpr bool any(FieldSet fields) const { return (bits_ & fields.bits_) != 0; }
    constexpr bool operator==(const FieldSet&) const = default;

private:
    static constexpr std::uint64_t bit(Field field) { return std::uint64_t(1) << static_cast<unsigned>(field); }
    std::uint64_t bits_ = 0;
};

}  // namespace bc::toolkit
