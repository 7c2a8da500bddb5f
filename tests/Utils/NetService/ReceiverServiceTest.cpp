#include <gtest/gtest.h>

#include "Utils/NetService/ReceiverService.h"

namespace pivra {
namespace {

mdns::ServicePtr svc(const std::string& name) { return std::make_shared<mdns::Service>(name, "_pivra._tcp", "local"); }

TEST(ReceiverServiceName, SplitsIntoShownNameKeyAndCode) {
  struct Case {
    const char* name;
    size_t lines;
    const char* shown;
    const char* key;
    const char* code;
  } cases[] = {
      {"Room 1", 1, "Room 1", "", ""},
      {"Room 1\nkey1", 2, "Room 1", "key1", ""},
      {"Room 1\nkey1\n001023", 3, "Room 1", "key1", "001023"},
      {"Room 1\nkey1\n001023\nextra", 4, "Room 1", "key1", ""},  // only exactly three lines give a code
      {"Room 1\n\nSHMNHEEZ", 3, "Room 1", "", "SHMNHEEZ"},       // empty key line
      {"Room 1\nkey1\n", 3, "Room 1", "key1", ""},               // trailing line feed: empty code
      {"", 1, "", "", ""},
      {"会議室\nk\n000001", 3, "会議室", "k", "000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = ReceiverServiceName::split(c.name);
    EXPECT_EQ(n.lines.size(), c.lines);
    EXPECT_EQ(n.shownName, c.shown);
    EXPECT_EQ(n.key, c.key);
    EXPECT_EQ(n.code, c.code);
  }
}

TEST(ReceiverServiceTable, GroupsByKeyAndKeepsCodesOnce) {
  ReceiverServiceTable table;
  auto a = svc("Room 1\nkey1\n001023");
  auto a2 = svc("Room 1 (2)\nkey1\n001023");  // same receiver on another network, same code
  auto a3 = svc("Room 1 (3)\nkey1");          // no code under an existing key
  auto a4 = svc("Room 1 (4)\nkey1\nSHMNHEEZ");
  table.found(a);
  table.found(a2);
  table.found(a3);
  table.found(a3);
  table.found(a4);
  ASSERT_EQ(table.size(), 1u);
  const auto* e = table.entryForKey("key1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, (std::vector<std::string>{"001023", "", "SHMNHEEZ"}));
  ASSERT_EQ(e->service.size(), 1u);
  EXPECT_EQ(e->service[0], a4);  // the latest one

  // A new key without a code starts with no code at all.
  table.found(svc("Other\nkey2"));
  ASSERT_NE(table.entryForKey("key2"), nullptr);
  EXPECT_TRUE(table.entryForKey("key2")->code.empty());
}

TEST(ReceiverServiceTable, OneLineNamesShareTheEmptyKey) {
  ReceiverServiceTable table;
  auto first = svc("Alpha");
  auto second = svc("Beta");
  table.found(first);
  table.found(second);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.entryForKey("")->service.front(), second);
}

TEST(ReceiverServiceTable, RemovesOnlyTheEntrysCurrentService) {
  ReceiverServiceTable table;
  auto older = svc("Room 1\nkey1\n001023");
  auto newer = svc("Room 1 (2)\nkey1\n001023");
  table.found(older);
  table.found(newer);
  // A removal of the older service (a new object standing for it, as the browser hands out)
  // leaves the entry, which holds the newer one.
  EXPECT_FALSE(table.removed(mdns::Service("Room 1\nkey1\n001023", "_pivra._tcp", "local")));
  EXPECT_EQ(table.size(), 1u);
  // A key not in the table changes nothing.
  EXPECT_FALSE(table.removed(mdns::Service("X\nnokey\n1", "_pivra._tcp", "local")));
  // Same name but another type is another service.
  EXPECT_FALSE(table.removed(mdns::Service("Room 1 (2)\nkey1\n001023", "_other._tcp", "local")));
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.removed(mdns::Service("Room 1 (2)\nkey1\n001023", "_pivra._tcp.", "local.")));
  EXPECT_EQ(table.size(), 0u);
}

TEST(ReceiverServiceTable, CodeLookupFollowsTableOrder) {
  ReceiverServiceTable table;
  auto k1 = svc("One\nk1\n000001");
  auto k2 = svc("Two\nk2\n000002");
  auto k3 = svc("Three\nk3\n000001");  // same code as k1
  table.found(k1);
  table.found(k2);
  table.found(k3);
  EXPECT_EQ(table.serviceWithCode("000001"), k1);
  EXPECT_EQ(table.serviceWithCode("000002"), k2);
  EXPECT_EQ(table.serviceWithCode("000003"), nullptr);
  EXPECT_EQ(table.serviceWithCode("00000"), nullptr);  // equal texts only

  // After k1's entry goes, the code belongs to k3.
  EXPECT_TRUE(table.removed(*k1));
  EXPECT_EQ(table.serviceWithCode("000001"), k3);
  // Entries come out in the order their keys were first seen; a replaced entry keeps its place.
  table.found(svc("Two again\nk2\n000009"));
  auto entries = table.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(ReceiverServiceName::split(entries[0].service[0]->name()).key, "k2");
  EXPECT_EQ(ReceiverServiceName::split(entries[1].service[0]->name()).key, "k3");
}

TEST(ReceiverServiceTable, EmptyTypedCodeMatchesNoReceiver) {
  ReceiverServiceTable table;
  table.found(svc("Room\nk1"));
  table.found(svc("Room 2\nk1"));  // adds the empty code to k1's list
  EXPECT_EQ(table.entryForKey("k1")->code, (std::vector<std::string>{""}));
  EXPECT_EQ(table.serviceWithCode(""), nullptr);
}

}  // namespace
}  // namespace pivra
