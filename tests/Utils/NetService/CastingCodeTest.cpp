/*
 * Pins how an IPv4 address becomes a six-digit or an eight-letter code and how a typed code is
 * turned back into an address. The six-digit form carries the last two octets and borrows the
 * first two from the Wi-Fi address, which the tests supply through wifi() so that results don't
 * depend on the machine. The eight-letter form carries the whole address as a base-25 number.
 * Round trips, fixed codes, the single decoding steps and refused input are checked in turn, and
 * last the manager's operations of the same names.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "Utils/NetService/CastingCode.h"
#include "Utils/NetService/NetServiceBrowserManager.h"

namespace pivra::castingcode {
namespace {

// The address is captured by value, so the source outlives the call. Empty optional and empty
// string are different cases: no interfaces could be read, or the interface has no IPv4 address.
WifiAddressSource wifi(std::optional<std::string> address) {
  return [address] { return address; };
}

TEST(CastingCode, BothFormsRoundTrip) {
  struct Case {
    const char* address;
    const char* withWifiPrefix;  // the six-digit form keeps only the last two octets
  } cases[] = {
      {"10.77.0.1", "10.20.0.1"},         {"192.168.1.23", "10.20.1.23"},
      {"0.0.0.0", "10.20.0.0"},           {"255.255.255.255", "10.20.255.255"},
      {"172.16.254.3", "10.20.254.3"},    {"10.0.255.0", "10.20.255.0"},
      {"1.2.3.4", "10.20.3.4"},           {"8.8.100.200", "10.20.100.200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto code6 = code6ForAddress(c.address);
    ASSERT_TRUE(code6);
    ASSERT_EQ(code6->size(), 6u);
    EXPECT_EQ(analysisCode6BitToIp(*code6, wifi("10.20.30.40")), c.withWifiPrefix) << *code6;

    const auto code8 = code8ForAddress(c.address);
    ASSERT_TRUE(code8);
    ASSERT_EQ(code8->size(), 8u);
    // No Wi-Fi address is given, which shows that the eight-letter form does without one.
    EXPECT_EQ(analysisCode6BitToIp(*code8, wifi(std::nullopt)), c.address) << *code8;
    std::string lower = *code8;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(analysisCode6BitToIp(lower, wifi(std::nullopt)), c.address) << lower;
  }
}

// Receivers make the same codes: these pin the scheme written in the header.
TEST(CastingCode, KnownCodes) {
  // SHMNHEEZ worked through: A to Y count 0 to 24 and Z is the filler, so SHMNHEE in base 25 is
  // 4467785729, hexadecimal 10A4D0001. The leading 1 is the marker, and 0A 4D 00 01 is 10.77.0.1.
  struct Case {
    const char* address;
    const char* code6;
    const char* code8;
  } cases[] = {
      {"10.77.0.1", "000001", "SHMNHEEZ"},
      {"192.168.1.23", "001023", "BFUTPYXU"},
      {"0.0.0.0", "000000", "ROUCWQVZ"},
      {"255.255.255.255", "255255", "BKEPFUIQ"},
      {"172.16.254.3", "254003", "BEKKHTHB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(code6ForAddress(c.address), c.code6);
    EXPECT_EQ(code8ForAddress(c.address), c.code8);
  }
  EXPECT_EQ(code6ForAddress("10.77.0"), std::nullopt);
  EXPECT_EQ(code8ForAddress("host.local"), std::nullopt);
}

TEST(CastingCode, EightLetterDecoderSteps) {
  // The filler may stand anywhere; other characters are skipped.
  EXPECT_EQ(Code8ToIP("SHMZNHEE"), "10.77.0.1");
  EXPECT_EQ(Code8ToIP("ZSHMNHEE"), "10.77.0.1");
  EXPECT_EQ(Code8ToIP("SHM-NHEE"), "10.77.0.1");
  EXPECT_EQ(Code8ToIP("sHmNhEeZ"), "10.77.0.1");
  // A letter joined with a combining accent is no letter of the alphabet.
  EXPECT_EQ(x25To16("B"), "1");
  EXPECT_EQ(x25To16("B\xCC\x81"), "0");
  // B is 1 and A is 0, so BA is 1 * 25 + 0 = 25, hexadecimal 19.
  EXPECT_EQ(x25To16("BA"), "19");
  EXPECT_EQ(x25To16("b a"), "19");
  EXPECT_EQ(x25To16(std::string(20, 'Y')), "");  // beyond 64 bits

  struct {
    uint64_t value;
    const char* hex;
  } hexes[] = {{0, "0"}, {255, "FF"}, {0xABCDEF, "ABCDEF"}, {uint64_t{1} << 32, "100000000"}};
  for (const auto& h : hexes) EXPECT_EQ(getHexByDecimal(h.value), h.hex);
}

// An empty string is the one sign of failure. A code must be exactly 6 or 8 characters long, so
// SHMNHEE is refused here although its seven letters hold a full address. With eight letters the
// value must have nine hexadecimal digits beginning with 1: CAAAAAAA has nine but begins with 2,
// and YYYYYYYY has ten.
TEST(CastingCode, Rejects) {
  const auto someWifi = wifi("192.168.1.50");
  struct Case {
    std::string code;
    WifiAddressSource wifi;
    const char* why;
  } cases[] = {
      {"1234567", someWifi, "7 characters"},
      {"12345", someWifi, "5 characters"},
      {"", someWifi, "empty"},
      {"123456789", someWifi, "9 characters"},
      {"-12345", someWifi, "negative number"},
      {"-00001", someWifi, "negative zero-padded number"},
      {"+12345", someWifi, "sign"},
      {" 12345", someWifi, "leading space"},
      {"12345a", someWifi, "trailing letter"},
      {"１２３４５６", someWifi, "non-ASCII digits"},
      {"256000", someWifi, "third octet above 255"},
      {"000256", someWifi, "fourth octet above 255"},
      {"999999", someWifi, "both octets above 255"},
      {"001023", wifi(std::nullopt), "interfaces unreadable"},
      {"001023", wifi(""), "no IPv4 address on the Wi-Fi interface"},
      {"001023", wifi("192.168"), "Wi-Fi address of two parts"},
      {"AAAAAAAA", someWifi, "marker missing (value 0)"},
      {"CAAAAAAA", someWifi, "bad marker (hexadecimal 2D79883D2)"},
      {"YYYYYYYY", someWifi, "ten hexadecimal digits"},
      {"ZZZZZZZZ", someWifi, "fillers only"},
      {"12345678", someWifi, "no letters"},
      {"SHMNHEE", someWifi, "7 letters without filler"},
  };
  for (const auto& c : cases) EXPECT_EQ(analysisCode6BitToIp(c.code, c.wifi), "") << c.why << ": " << c.code;
}

TEST(CastingCode, SixDigitUsesTheFirstTwoWifiParts) {
  EXPECT_EQ(analysisCode6BitToIp("001023", wifi("192.168.7.9")), "192.168.1.23");
  EXPECT_EQ(analysisCode6BitToIp("255000", wifi("10.77.0.1")), "10.77.255.0");
  // Counted in UTF-16 units: eight non-letters are an 8-character code that decodes to nothing.
  EXPECT_EQ(analysisCode6BitToIp("éééééééé", wifi("10.77.0.1")), "");
}

TEST(CastingCode, ManagerClassOperationsForward) {
  EXPECT_EQ(NetServiceBrowserManager::Code8ToIP("SHMNHEEZ"), "10.77.0.1");
  EXPECT_EQ(NetServiceBrowserManager::x25To16("BA"), "19");
  EXPECT_EQ(NetServiceBrowserManager::getHexByDecimal(4096), "1000");
  // An eight-letter code is used because this call takes no Wi-Fi source; a six-digit one would
  // depend on the machine's network.
  EXPECT_EQ(NetServiceBrowserManager::analysisCode6BitToIp("BFUTPYXU"), "192.168.1.23");
  EXPECT_EQ(NetServiceBrowserManager::analysisCode6BitToIp("1234567"), "");
}

}  // namespace
}  // namespace pivra::castingcode
