// Networks written as CIDR, and the client found behind trusted proxies.
#include "platform/http/realip.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellor::http {
namespace {

// Each row parses one network text, checks its canonical form, then probes addresses on both sides
// of the boundary. A row with an empty `want` must be refused instead, with a message that quotes
// the input exactly as given.
TEST(Network, ParseAndContains) {
  struct Case {
    std::string_view network;
    std::string_view want;  // Network::String(), or "" when refused
    // Every entry must itself be a parsable address: the loops below dereference IPAddr::Parse
    // without checking it.
    std::vector<std::string_view> inside, outside;
  };
  const Case kCases[] = {
      {"10.0.0.0/8",
       "10.0.0.0/8",
       {"10.0.0.1", "10.255.255.255", "::ffff:10.1.2.3"},
       {"11.0.0.0", "::a00:1"}},
      {"10.1.2.3/8", "10.0.0.0/8", {"10.9.9.9"}, {"9.255.255.255"}},
      {"192.168.1.128/25", "192.168.1.128/25", {"192.168.1.200"}, {"192.168.1.127"}},
      {"127.0.0.1", "127.0.0.1/32", {"127.0.0.1"}, {"127.0.0.2"}},
      {"0.0.0.0/0", "0.0.0.0/0", {"203.0.113.9"}, {"::1"}},
      {"::1", "::1/128", {"::1"}, {"::2", "127.0.0.1"}},
      {"2001:db8::/32", "2001:db8::/32", {"2001:db8:ffff::1"}, {"2001:db9::1"}},
      {"fd00::/7", "fc00::/7", {"fdab::1", "fc00::1"}, {"fe80::1"}},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", {"10.2.3.4"}, {"11.0.0.1"}},
      {"10.0.0.0/33", "", {}, {}},
      {"10.0.0.0/", "", {}, {}},
      {"10.0.0.0/-1", "", {}, {}},
      {"::/129", "", {}, {}},
      {"10.0.0/8", "", {}, {}},
      {"localhost", "", {}, {}},
      {"fe80::1%eth0", "", {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.network);
    auto n = Network::Parse(c.network);
    if (c.want.empty()) {
      // Must be an ASSERT, since the next check reads error(), which needs a failed result.
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message(),
                "invalid address or network \"" + std::string(c.network) + "\"");
      // Refused rows leave here, before anything dereferences `n`.
      continue;
    }
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(n->String(), c.want);
    for (auto a : c.inside) EXPECT_TRUE(n->Contains(*IPAddr::Parse(a))) << a;
    for (auto a : c.outside) EXPECT_FALSE(n->Contains(*IPAddr::Parse(a))) << a;
  }
}

TEST(Network, ParseList) {
  // The commas make four pieces, two of them blank, so two networks remain.
  auto list = ParseNetworks(" 10.0.0.0/8 ,, ::1 ,");
  ASSERT_TRUE(list.has_value());
  // Checked with ASSERT because the next line indexes the second element.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].String(), "::1/128");
  EXPECT_TRUE(ParseNetworks("  ").value().empty());
  // One bad entry fails the whole list despite the valid one before it, and the message quotes
  // that entry without its leading blank.
  auto bad = ParseNetworks("10.0.0.0/8, 300.1.1.1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid address or network \"300.1.1.1\"");
}

TEST(ClientAddr, TrustRules) {
  const std::vector<Network> trusted =
      ParseNetworks("10.0.0.0/8, 192.0.2.1, 2001:db8::/32").value();
  struct Case {
    std::string name;
    std::string_view peer;
    std::vector<std::string> xff;
    std::string want;
    const std::vector<Network>* trust = nullptr;  // nullptr: `trusted`
  };
  // Rows hold a pointer to their list, so the empty one needs a name and must outlive the table.
  const std::vector<Network> none;
  const Case kCases[] = {
      {"untrusted peer: the header is ignored",
       "203.0.113.5:4000",
       {"198.51.100.7"},
       "203.0.113.5"},
      {"nothing trusted", "10.1.1.1:4000", {"198.51.100.7"}, "10.1.1.1", &none},
      {"trusted peer, no header", "10.1.1.1:4000", {}, "10.1.1.1"},
      {"trusted peer, one hop", "10.1.1.1:4000", {"198.51.100.7"}, "198.51.100.7"},
      {"spoofed entries left of the client",
       "10.1.1.1:4000",
       {"1.1.1.1, 198.51.100.7, 10.2.2.2"},
       "198.51.100.7"},
      {"several header lines are one list",
       "10.1.1.1:4000",
       {"1.1.1.1, 198.51.100.7", "10.2.2.2, 192.0.2.1"},
       "198.51.100.7"},
      {"all trusted: the leftmost", "10.1.1.1:4000", {"10.3.3.3, 10.2.2.2"}, "10.3.3.3"},
      {"malformed rightmost: the peer", "10.1.1.1:4000", {"198.51.100.7, not-an-ip"}, "10.1.1.1"},
      {"malformed after a trusted hop: that hop",
       "10.1.1.1:4000",
       {"198.51.100.7, unknown, 10.2.2.2"},
       "10.2.2.2"},
      {"empty entry is malformed", "10.1.1.1:4000", {"198.51.100.7,,10.2.2.2"}, "10.2.2.2"},
      {"empty header", "10.1.1.1:4000", {""}, "10.1.1.1"},
      {"blanks and tabs around entries",
       "10.1.1.1:4000",
       {" 198.51.100.7 ,\t10.2.2.2 "},
       "198.51.100.7"},
      {"IPv4 with a port", "10.1.1.1:4000", {"198.51.100.7:5555"}, "198.51.100.7"},
      {"bad port", "10.1.1.1:4000", {"198.51.100.7:http"}, "10.1.1.1"},
      {"IPv6 peer and hops", "[2001:db8::10]:4000", {"2001:db9::7, 2001:db8::2"}, "2001:db9::7"},
      {"IPv6 in brackets with a port", "[2001:db8::10]:4000", {"[2001:DB9::7]:443"}, "2001:db9::7"},
      {"IPv4 in brackets is malformed", "[2001:db8::10]:4000", {"[198.51.100.7]"}, "2001:db8::10"},
      {"IPv4-mapped peer matches IPv4 networks",
       "[::ffff:10.1.1.1]:4000",
       {"198.51.100.7"},
       "198.51.100.7"},
      {"IPv4-mapped client printed as IPv4",
       "10.1.1.1:4000",
       {"::ffff:198.51.100.7"},
       "198.51.100.7"},
      {"bare peer address", "192.0.2.1", {"198.51.100.7"}, "198.51.100.7"},
      {"peer that is no address", "unix-socket", {"198.51.100.7"}, "unix-socket"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientAddr(c.peer, c.xff, c.trust ? *c.trust : trusted), c.want);
  }
}

TEST(TrustedPeer, OnlyPeersOfTheList) {
  const std::vector<Network> trusted = ParseNetworks("127.0.0.1, 10.0.0.0/8, ::1").value();
  struct Case {
    std::string_view peer;
    bool want;
  } kCases[] = {
      {"127.0.0.1:5000", true},     {"10.9.8.7:1", true},
      {"[::1]:80", true},           {"[::ffff:10.0.0.1]:80", true},
      {"192.0.2.1:5000", false},    {"[2001:db8::1]:80", false},
      {"not-an-address:80", false}, {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(TrustedPeer(c.peer, trusted), c.want);
    // The same peers are tried against an empty list, so even loopback gets no implicit trust.
    EXPECT_FALSE(TrustedPeer(c.peer, {})) << "nobody is trusted without a list";
  }
}

TEST(ClientAddr, LongTrustedChainEndsTheWalk) {
  const std::vector<Network> all = ParseNetworks("0.0.0.0/0").value();
  std::string chain = "198.51.100.7";
  for (int i = 0; i < 100; ++i) chain += ", 10.0.0." + std::to_string(i);
  // 64 hops are taken; the walk stops at the last of them instead of the leftmost entry.
  EXPECT_EQ(ClientAddr("10.1.1.1:1", {chain}, all), "10.0.0.36");
}

TEST(ClientNetwork, IPv6ByPrefixIPv4ByAddress) {
  struct Case {
    std::string_view addr;
    int prefix;
    std::string_view want;
  };
  // At 56 bits, three whole groups (48 bits) and the top 8 bits of the fourth survive, so 02ff
  // becomes 0200. At 127 only the last bit is cleared, turning ::1 into ::. The IPv4 row with
  // prefix 1 shows that the prefix has no effect there.
  const Case kCases[] = {
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
      {"2001:db8:1:2ff::1", 56, "2001:db8:1:200::/56"},
      {"2001:db8:1:2::1", 128, "2001:db8:1:2::1"},
      {"2001:db8:1:2::1", 127, "2001:db8:1:2::/127"},
      {"::1", 64, "::/64"},
      {"198.51.100.7", 64, "198.51.100.7"},
      {"198.51.100.8", 1, "198.51.100.8"},
      {"::ffff:198.51.100.7", 64, "198.51.100.7"},
      {"unix-socket", 64, "unix-socket"},
  };
  for (const auto& c : kCases) {
    // The prefix is part of the trace because the same address appears under several prefixes.
    SCOPED_TRACE(std::string(c.addr) + "/" + std::to_string(c.prefix));
    EXPECT_EQ(ClientNetwork(c.addr, c.prefix), c.want);
  }
}

}  // namespace
}  // namespace pellor::http
