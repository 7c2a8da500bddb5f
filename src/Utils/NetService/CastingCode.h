#pragma once
// Casting codes: the short code a receiver shows, standing for its IPv4 address.
//
// Six-digit form: the last two octets. The code is the decimal number
//     third * 1000 + fourth
// written with exactly six digits (leading zeros kept): 10.77.0.1 -> "000001",
// 192.168.12.34 -> "012034". The first two octets come from this computer's Wi-Fi address.
// A code decodes only when it is exactly six ASCII digits and both octets are 0..255.
//
// Eight-letter form: the whole address.
//   - value  = 0x1_0000_0000 + address (the address as a 32-bit number, first octet highest);
//     in hexadecimal that is always nine digits whose first digit, the marker, is "1";
//   - value is written in radix 25, most significant digit first, with the alphabet
//     "ABCDEFGHIJKLMNOPQRSTUVWXY" (A = 0 ... Y = 24); that gives seven or eight letters;
//   - a seven-letter result is filled up to eight with the filler letter "Z" at the end.
// Decoding removes every filler, maps the alphabet's letters (either case) to digits and skips
// every other character, renders the value in hexadecimal, checks the marker (nine digits,
// the first "1"), drops it and takes the remaining 32 bits. Upper and lower case decode alike.
//
// Pure functions; callable from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pivra::castingcode {

inline constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXY";
inline constexpr char kFiller = 'Z';
inline constexpr unsigned kRadix = 25;
inline constexpr char kMarker = '1';

// This computer's Wi-Fi address: nullopt when the interfaces cannot be read, "" when the Wi-Fi
// interface has no IPv4 address.
using WifiAddressSource = std::function<std::optional<std::string>()>;

// The address for a typed code (6 or 8 characters, counted in UTF-16 units), or "".
std::string analysisCode6BitToIp(std::string_view code, const WifiAddressSource& wifiAddress);

// The eight-letter decoder and its steps.
std::string Code8ToIP(std::string_view code);
// Letters of the alphabet -> upper-case hexadecimal text of the radix-25 value; "" when the
// value does not fit 64 bits.
std::string x25To16(std::string_view letters);
// Every digit of the value ("0" for 0). A code's value has nine; Code8ToIP rejects any other
// count rather than cut the text.
std::string getHexByDecimal(uint64_t value);

// Encoders (the receiver side, and tests). nullopt when `address` is no dotted IPv4 address.
std::optional<std::string> code6ForAddress(std::string_view address);
std::optional<std::string> code8ForAddress(std::string_view address);
std::string code8ForAddress(uint32_t address);

}  // namespace pivra::castingcode
