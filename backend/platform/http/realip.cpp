/*
 * Works out which address a request came from when trusted proxies stand in front. IPAddr::Parse
 * brings addresses into one form, Network tests them against a prefix, and ClientAddr uses both to
 * step from the connection's peer back through the forwarded entries. IPv4 is held in the first
 * four bytes with v4 set, even when written as IPv4-mapped IPv6, so both notations match the same
 * networks. ClientNetwork cuts an IPv6 address down to its prefix.
 */
#include "platform/http/realip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ranges>

#include "platform/text/text.hpp"

namespace pellor::http {

namespace {

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// X-Forwarded-For entries looked at at most; a longer chain of trusted hops ends the walk
// where it got to.
constexpr int kMaxHops = 64;

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One X-Forwarded-For entry: a bare address, "[v6]", "[v6]:port" or "v4:port".
std::optional<IPAddr> parseHop(std::string_view s) {
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && allDigits(rest.substr(1)))) return std::nullopt;
    auto a = IPAddr::Parse(s.substr(1, close - 1));
    if (!a || a->v4) return std::nullopt;  // brackets are for IPv6 only
    return a;
  }
  // The number of colons tells the forms apart: exactly one means "v4:port", two or more a bare
  // IPv6 address such as "::1", none a bare IPv4 address.
  const std::size_t colon = s.find(':');
  if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos) {
    if (!allDigits(s.substr(colon + 1))) return std::nullopt;
    auto a = IPAddr::Parse(s.substr(0, colon));
    if (!a || !a->v4) return std::nullopt;
    return a;
  }
  return IPAddr::Parse(s);
}

// The host part of "host:port", "[v6]:port" or a bare address.
std::string_view hostOf(std::string_view peer) {
  if (peer.starts_with('[')) {
    const std::size_t close = peer.find(']');
    return close == std::string_view::npos ? peer : peer.substr(1, close - 1);
  }
  const std::size_t colon = peer.find(':');
  if (colon != std::string_view::npos && peer.find(':', colon + 1) == std::string_view::npos) {
    return peer.substr(0, colon);
  }
  return peer;
}

bool trustedAddr(const IPAddr& a, const std::vector<Network>& trusted) {
  return std::any_of(trusted.begin(), trusted.end(),
                     [&a](const Network& n) { return n.Contains(a); });
}

}  // namespace

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  char buf[INET6_ADDRSTRLEN + 1];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    if (::inet_pton(AF_INET, buf, a.bytes.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  if (::inet_pton(AF_INET6, buf, a.bytes.data()) != 1) return std::nullopt;
  if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), a.bytes.begin())) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
    a.v4 = true;
  }
  return a;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

errors::Result<Network> Network::Parse(std::string_view text) {
  auto invalid = [text] {
    return errors::Fail(errors::Error("invalid address or network " + text::Quote(text)));
  };
  std::string_view addr = text;
  std::optional<int> bits;
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    std::string_view len = text.substr(slash + 1);
    int n = -1;
    if (len.empty() || len.size() > 3 || !allDigits(len)) return invalid();
    std::from_chars(len.data(), len.data() + len.size(), n);
    bits = n;
  }
  auto a = IPAddr::Parse(addr);
  if (!a) return invalid();
  Network net;
  const int width = a->v4 ? 32 : 128;
  net.bits_ = bits.value_or(width);
  // "::ffff:10.0.0.0/104" names IPv4 addresses, which IPAddr holds in IPv4 form.
  if (a->v4 && addr.find(':') != std::string_view::npos && bits) net.bits_ -= 96;
  // A mapped length has lost the 96 mapping bits by now: /104 became /8, and a length below 96
  // turned negative and is refused here.
  if (net.bits_ < 0 || net.bits_ > width) return invalid();
  net.base_ = *a;
  for (int i = net.bits_; i < 128; ++i)
    net.base_.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  return net;
}

bool Network::Contains(const IPAddr& a) const {
  if (a.v4 != base_.v4) return false;
  const int whole = bits_ / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, base_.bytes.begin())) return false;
  if (const int rest = bits_ % 8; rest != 0) {
    const auto mask = static_cast<std::uint8_t>(0xffu << (8 - rest));
    if ((a.bytes[whole] & mask) != base_.bytes[whole]) return false;
  }
  return true;
}

std::string Network::String() const { return base_.String() + "/" + std::to_string(bits_); }

// Blank entries are skipped, so a trailing comma is accepted, while the first invalid entry fails
// the whole list.
errors::Result<std::vector<Network>> ParseNetworks(std::string_view list) {
  std::vector<Network> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view entry = text::TrimSpace(list.substr(0, comma));
    if (!entry.empty()) {
      auto n = Network::Parse(entry);
      if (!n) return errors::Fail(n.error());
      out.push_back(*n);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool TrustedPeer(std::string_view peer, const std::vector<Network>& trusted) {
  if (trusted.empty()) return false;
  auto addr = IPAddr::Parse(hostOf(peer));
  return addr && trustedAddr(*addr, trusted);
}

std::string ClientAddr(std::string_view peer, const std::vector<std::string>& forwarded_for,
                       const std::vector<Network>& trusted) {
  const std::string_view host = hostOf(peer);
  if (trusted.empty()) return std::string(host);
  auto peer_addr = IPAddr::Parse(host);
  if (!peer_addr) return std::string(host);
  IPAddr client = *peer_addr;
  if (!trustedAddr(client, trusted)) return client.String();
  int hops = 0;
  for (const std::string& value : std::views::reverse(forwarded_for)) {
    std::string_view rest = value;
    while (true) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry =
          trimOws(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      auto hop = parseHop(entry);
      // An unreadable or empty entry, or the 65th, ends the walk with the last address accepted.
      if (!hop || ++hops > kMaxHops) return client.String();
      client = *hop;
      if (!trustedAddr(client, trusted)) return client.String();
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return client.String();
}

// IPv4 addresses, and IPv6 with a prefix of 128 or more, come back in full without a suffix.
// "2001:db8:1:2:3::9" with 64 gives "2001:db8:1:2::/64"; a negative prefix counts as 0. Text that
// does not parse as a bare address is returned unchanged.
std::string ClientNetwork(std::string_view addr, int v6_prefix) {
  auto a = IPAddr::Parse(addr);
  if (!a) return std::string(addr);
  if (a->v4 || v6_prefix >= 128) return a->String();
  const int bits = std::max(v6_prefix, 0);
  for (int i = bits; i < 128; ++i)
    a->bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
  return a->String() + "/" + std::to_string(bits);
}

}  // namespace pellor::http
