// Compiles the C++ guard's header alone, as C++17, with every warning an error.
#include <TQUtilities/TQUtilities.hpp>

#include <type_traits>

// Fixes at compile time how the guard may be copied, moved and built, and uses its accessors once,
// so a change that breaks callers fails the build.
static_assert(!std::is_copy_constructible_v<tqutilities::LocalDatabaseGuard>, "one guard per retained mutex");
static_assert(std::is_nothrow_move_constructible_v<tqutilities::LocalDatabaseGuard>, "movable");
static_assert(std::is_constructible_v<tqutilities::LocalDatabaseGuard, std::u16string_view>, "UTF-16 names");
static_assert(std::is_constructible_v<tqutilities::LocalDatabaseGuard, std::wstring_view>, "wide names");
// Only implicit conversion is ruled out; an explicit constructor taking this pointer would still
// pass.
static_assert(!std::is_convertible_v<const TQMutexNameUnit *, tqutilities::LocalDatabaseGuard>, "explicit");

bool tqHeaderTestGuard(tqutilities::LocalDatabaseGuard &guard)
{
    return guard.holds() == static_cast<bool>(guard);
}
