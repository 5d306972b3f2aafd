// The vtable slot of a virtual member function, read from its pointer-to-member under the
// Itanium C++ ABI (GCC and Clang on x86): the pointer holds 1 plus the slot's byte offset in the
// vtable. The controller and the plug-ins call each other through these slots, so their order is
// part of the contract between them.
#pragma once

#include <cstddef>
#include <cstring>

namespace slots {

// Whether this build lays member pointers out as read below.
constexpr bool kItaniumX86 =
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
    true;
#else
    false;
#endif

// The slot of a virtual member, -1 when the member is not virtual.
template <typename Member>
long of(Member member)
{
    static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t), "a member function pointer is two words");
    std::ptrdiff_t raw[2];
    std::memcpy(raw, &member, sizeof raw);
    if ((raw[0] & 1) == 0) return -1;
    return static_cast<long>((raw[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

// A virtual destructor takes two slots (the complete and the deleting destructor).
constexpr long kDestructorSlots = 2;

}  // namespace slots
