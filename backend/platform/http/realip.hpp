// The client behind trusted reverse proxies: IP addresses, networks written as CIDR, and the
// walk over X-Forwarded-For.
//
//   auto trusted = http::ParseNetworks("10.0.0.0/8, ::1");     // from a setting
//   if (!trusted) return errors::Prefix("trusted proxies", trusted.error());
//   auto& xff = r.header.Values("X-Forwarded-For");
//   std::string client = http::ClientAddr(r.remote_addr, xff, *trusted);
//   std::string key = http::ClientNetwork(client, 64);        // "2001:db8:1:2::/64", "192.0.2.1"
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.hpp"

namespace pellor::http {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address ("::ffff:192.0.2.1") is held as the
// IPv4 address it carries, so it matches IPv4 networks and prints in IPv4 form.
struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4: the first four
  bool v4 = false;

  // A bare address ("192.0.2.1", "2001:db8::1"); no brackets, port or zone.
  static std::optional<IPAddr> Parse(std::string_view text);
  // The usual text form: dotted quad, or RFC 5952 IPv6 ("2001:db8::1").
  std::string String() const;
};

// An IPv4 or IPv6 network: the addresses that share the first `bits` bits with `base`.
class Network {
 public:
  // "10.0.0.0/8", "2001:db8::/32", or one address ("127.0.0.1", "::1") for a network of one.
  // Host bits after the prefix are ignored ("10.1.2.3/8" is 10.0.0.0/8). Fails with
  // `invalid address or network "x"`.
  static errors::Result<Network> Parse(std::string_view text);

  bool Contains(const IPAddr& a) const;
  std::string String() const;  // "10.0.0.0/8"

 private:
  IPAddr base_;
  int bits_ = 0;
};

// A comma-separated list of networks; blanks around entries and empty entries are ignored, so
// "" is the empty list. Fails on the first entry Network::Parse refuses.
errors::Result<std::vector<Network>> ParseNetworks(std::string_view list);

// The client a request came from. `peer` is the connection's address as Request::remote_addr
// holds it ("192.0.2.1:5000", "[2001:db8::1]:5000") or a bare address; `forwarded_for` are the
// X-Forwarded-For header's values in the order received.
//
// A peer outside `trusted` is the client. A trusted peer (a proxy of ours) passes the client
// on in X-Forwarded-For, each proxy appending the address it got the request from, so the
// addresses are walked from the right: trusted ones are skipped and the first untrusted one is
// the client; when all are trusted, the leftmost is. An entry that is not an address (a
// bare address, "[v6]", "[v6]:port" or "v4:port") ends the walk: what lies left of it cannot
// be told apart from what a client wrote, so the client is the last address taken (the peer
// when the rightmost entry is malformed). Without the header the peer is the client.
//
// Returns the address in IPAddr::String form; a peer that is no address comes back as its
// host part, as it is.
std::string ClientAddr(std::string_view peer, const std::vector<std::string>& forwarded_for,
                       const std::vector<Network>& trusted);

// Whether `peer` (as for ClientAddr) is one of the `trusted` proxies, whose X-Forwarded-*
// headers may be believed.
bool TrustedPeer(std::string_view peer, const std::vector<Network>& trusted);

// The default of ClientNetwork's `v6_prefix`: a site's IPv6 hosts share one /64, and each of
// them may use any address in it.
inline constexpr int kClientIPv6Prefix = 64;

// What counts as one client in per-client bounds, for the client address `addr` (as
// ClientAddr gives it): an IPv6 address's network of its first `v6_prefix` bits (1 to 128),
// written "2001:db8:1:2::/64" (the address alone at 128), since one host can take any address
// of its network; an IPv4 address as it is. Text that is no address comes back unchanged.
std::string ClientNetwork(std::string_view addr, int v6_prefix = kClientIPv6Prefix);

}  // namespace pellor::http
