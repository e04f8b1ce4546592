// A stand-in for the orvane identity service on 127.0.0.1, for tests and benchmarks: the
// four endpoints of the authorization-code flow with accounts, codes and tokens held in
// memory, and per-endpoint overrides for scripted failures.
//
//   orvane::client::testing::Service idp("pellor-test", "test-secret");
//   idp.AddUser("alice", R"({"id":"u1","tenant_id":"t1"})");
//   std::string token = idp.IssueToken("alice");          // as if alice had signed in
//   idp.Override("/connect/userinfo",
//                [](const http::client::testing::Seen&) { return http::client::testing::Reply{.status = 500}; });
//
// GET /connect/authorize takes one extra parameter, "user", standing for whoever signs in on
// the authorization page (the first account when absent; "decline" refuses the consent).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/http/client/loopback_server_testing.hpp"

namespace pellor::orvane::client::testing {

// Answers HTTP requests on a loopback server by passing each one to Answer, which tries a scripted
// override first and then the built-in endpoint logic. State moves through three maps: authorize
// turns an account into a one-time code in grants_, the token endpoint trades that code for an
// entry in tokens_, and userinfo and logout look the token up. Tests change the same maps directly
// through AddUser, IssueToken and Override, so mu_ guards them against requests being answered at
// that moment. Accounts must be added before a sign-in can succeed.
class Service {
 public:
  // The handler captures this, so the object must stay at one address; the mutex member already
  // rules out copying and moving.
  Service(std::string client_id, std::string client_secret)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        server_([this](const http::client::testing::Seen& r) { return Answer(r); }) {}

  std::string BaseURL() const { return server_.URL(); }
  http::client::testing::Server& server() { return server_; }
  std::vector<http::client::testing::Seen> Requests() const { return server_.Requests(); }
  std::size_t Count(std::string_view path) const { return server_.Count(path); }

  // The JSON that userinfo answers for `name`.
  void AddUser(const std::string& name, std::string userinfo_json) {
    std::lock_guard lock(mu_);
    // Tested before the insertion below, while the map can still be empty. Adding a known name
    // again replaces its JSON and leaves the default account as it was.
    if (users_.empty()) first_user_ = name;
    users_[name] = std::move(userinfo_json);
  }
  // A valid access token for `name`.
  std::string IssueToken(const std::string& name) {
    std::lock_guard lock(mu_);
    return NewTokenLocked(name);
  }
  // Tokens are valid for this many seconds ("expires_in" of the token answer).
  void SetTokenLifetime(long seconds) { lifetime_ = seconds; }
  // The answer for `path` comes from `script` until reset with nullptr.
  void Override(const std::string& path, http::client::testing::Server::Script script) {
    std::lock_guard lock(mu_);
    if (script) {
      overrides_[path] = std::move(script);
    } else {
      overrides_.erase(path);
    }
  }
  bool TokenValid(const std::string& token) const {
    std::lock_guard lock(mu_);
    return tokens_.contains(token);
  }

  static std::string Base64(std::string_view data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (unsigned char c : data) {
      // Old bits may shift out of the top of v without harm: only the lowest bits not yet written
      // are read, and the mask drops the rest.
      v = (v << 8) | c;
      bits += 8;
      while (bits >= 6) {
        bits -= 6;
        out += kAlphabet[(v >> bits) & 63];
      }
    }
    // Left-over bits are padded with zeros on the right. For "M" (77) the loop writes 77 >> 2 =
    // 19, "T", and keeps 2 bits; (77 << 4) & 63 = 16 gives "Q", and padding makes "TQ==".
    if (bits > 0) out += kAlphabet[(v << (6 - bits)) & 63];
    while (out.size() % 4 != 0) out += '=';
    return out;
  }

  static std::string Escape(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because isalnum is undefined for negative values and c >> 4 must stay within 0 to
    // 15. A "/" (0x2F) becomes "%2F".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  }

 private:
  struct Grant {
    std::string user;
    std::string redirect_uri;
  };

  static http::client::testing::Reply Json(int status, std::string body) {
    return http::client::testing::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  }

  // REQUIRES: mu_ held. The counter, shared with the codes, makes each token unique within this
  // object: after a first sign-in yields "code1", its token starts with "tok2-".
  std::string NewTokenLocked(const std::string& user) {
    std::uniform_int_distribution<unsigned long long> dist;
    std::string token = "tok" + std::to_string(++counter_) + "-" + std::to_string(dist(rng_));
    tokens_[token] = user;
    return token;
  }

  std::string Bearer(const http::client::testing::Seen& r) const {
    std::string a = r.Header("Authorization");
    // The fallback can't match an issued token, since those start with "tok", so a missing or
    // different scheme ends in the same 401 as an unknown token.
    return a.starts_with("Bearer ") ? a.substr(7) : std::string("\x01");
  }

  http::client::testing::Reply Answer(const http::client::testing::Seen& r) {
    http::client::testing::Server::Script override;
    {
      std::lock_guard lock(mu_);
      // The script is copied and run after the lock is released, so it may itself call IssueToken,
      // AddUser or Override; mu_ is not recursive and would deadlock. An override applies to every
      // method on its path.
      if (auto it = overrides_.find(r.path); it != overrides_.end()) override = it->second;
    }
    if (override) return override(r);

    std::lock_guard lock(mu_);
    if (r.path == "/connect/authorize" && r.method == "GET") {
      std::string redirect = r.QueryParam("redirect_uri");
      if (r.QueryParam("client_id") != client_id_ || r.QueryParam("response_type") != "code" || redirect.empty()) {
        return http::client::testing::Reply{.status = 400, .body = "bad authorization request"};
      }
      // A redirect URI that already has a query is extended: "/cb?x=1" becomes "/cb?x=1&code=...".
      std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
      std::string user = r.QueryParam("user");
      if (user.empty()) user = first_user_;
      // Tested before the account lookup, so an account with this name can't sign in here.
      if (user == "decline") {
        return http::client::testing::Reply{
            .status = 302,
            .headers = {{"Location", redirect + sep + "error=access_denied&state=" + Escape(r.QueryParam("state"))}}};
      }
      if (!users_.contains(user)) return http::client::testing::Reply{.status = 400, .body = "unknown account"};
      std::string code = "code" + std::to_string(++counter_);
      // The redirect URI is kept because the exchange must repeat exactly the same one.
      grants_[code] = Grant{user, redirect};
      return http::client::testing::Reply{
          .status = 302,
          .headers = {{"Location", redirect + sep + "code=" + code + "&state=" + Escape(r.QueryParam("state"))}}};
    }
    if (r.path == "/connect/token" && r.method == "POST") {
      // Client and form are checked before the code is looked up, so a request refused here leaves
      // the code usable.
      if (r.Header("Authorization") != "Basic " + Base64(client_id_ + ":" + client_secret_)) {
        return Json(401, R"({"error":"invalid_client"})");
      }
      if (r.Header("Content-Type") != "application/x-www-form-urlencoded" ||
          r.FormParam("grant_type") != "authorization_code") {
        return Json(400, R"({"error":"invalid_request"})");
      }
      auto it = grants_.find(r.FormParam("code"));
      // A mismatched redirect URI doesn't use up the code either.
      if (it == grants_.end() || it->second.redirect_uri != r.FormParam("redirect_uri")) {
        return Json(400, R"({"error":"invalid_grant"})");
      }
      // Copied first, as erasing the grant invalidates the iterator.
      std::string user = it->second.user;
      grants_.erase(it);  // a code is good for one exchange
      std::string token = NewTokenLocked(user);
      return Json(200, R"({"access_token":")" + token + R"(","token_type":"Bearer","expires_in":)" +
                           std::to_string(lifetime_.load()) + "}");
    }
    if (r.path == "/connect/userinfo" && r.method == "GET") {
      auto it = tokens_.find(Bearer(r));
      if (it == tokens_.end()) return Json(401, R"({"error":"invalid_token"})");
      // Read at request time, so a later AddUser changes the answer for tokens already issued.
      return Json(200, users_[it->second]);
    }
    if (r.path == "/connect/logout" && r.method == "POST") {
      // Only the presented token is removed; the user's other tokens keep working, and repeating
      // the logout gives 401.
      if (tokens_.erase(Bearer(r)) == 0) return Json(401, R"({"error":"invalid_token"})");
      return http::client::testing::Reply{.status = 204};
    }
    return http::client::testing::Reply{.status = 404, .body = "not found"};
  }

  const std::string client_id_;
  const std::string client_secret_;
  // Guards the maps, first_user_, counter_ and rng_; mutable so that TokenValid can lock it while
  // const.
  mutable std::mutex mu_;
  std::map<std::string, std::string> users_;
  std::string first_user_;
  std::map<std::string, Grant> grants_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, http::client::testing::Server::Script> overrides_;
  // Atomic because SetTokenLifetime writes it without mu_. The value is only reported to the
  // client: a token stays in tokens_ until logout.
  std::atomic<long> lifetime_{3600};
  unsigned long counter_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
  http::client::testing::Server server_;  // last: it calls Answer, which uses everything above
};

}  // namespace pellor::orvane::client::testing
