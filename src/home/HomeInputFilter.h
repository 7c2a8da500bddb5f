#pragma once
// What the home window lets the user type: the main field takes a receiver's dotted IPv4
// address or its casting code, the code-entry overlay a casting code. Both keep digits, the
// point and ASCII letters (upper-cased), turn the ideographic full stop into a point and drop
// everything else; lengths count UTF-16 units. A text of digits and points only is left alone,
// so an address is never altered.
//
// Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace pivra::home {

inline constexpr std::string_view kInputCharacters =
    "0123456789.QWERTYUIOPASDFGHJKLZXCVBNMqwertyuiopasdfghjklzxcvbnm";
inline constexpr size_t kMainFieldLimit = 15;
inline constexpr size_t kCodeFieldLimit = 8;

// The characters of the set, upper-cased, after every "。" became "."; the rest removed.
std::string keepInputCharacters(std::string_view text);

// The main field: cut to 15 first, then filtered (unless digits and points only), so a long
// paste may end shorter than 15.
std::string filterMainFieldText(std::string_view text);
// The overlay's field: filtered (unless digits and points only), then cut to 8.
std::string filterCodeFieldText(std::string_view text);

// Where the caret goes when a filter replaces the typed text: behind what is kept of the
// characters typed before it, so a character dropped mid-text leaves the caret where the person
// typed. `caret` and the answer count UTF-16 units (a text field's cursor position).
size_t mainFieldCaret(std::string_view typed, size_t caret);
size_t codeFieldCaret(std::string_view typed, size_t caret);

}  // namespace pivra::home
