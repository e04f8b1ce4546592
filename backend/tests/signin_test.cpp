// Browser sign-in against the real executable: a fake identity service on loopback, and the
// test playing the browser (cookies kept between requests, redirects followed by hand):
// sign in, read the profile, comments filtered and deletions limited by tenant, sign out;
// plus the failures a browser meets on the way.
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane/client/fake_orvane_testing.hpp"
#include "platform/testutil/testutil.hpp"
#include "tests/pellor_process_testing.hpp"

namespace pellor::tests {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using http::client::testing::Reply;
using http::client::testing::Seen;
using testutil::Response;

// Given both to the fake identity service and to pellor's environment; the two must agree for the
// code exchange to work, and the authorize URL must carry it as client_id.
constexpr char kClientID[] = "pellor-docs";
// TearDown searches the log for this text, so it has to be distinctive: a common word would match
// ordinary log lines.
constexpr char kSecret[] = "orvane-secret-7d2e41";
// The callback as registered at the identity service; a reverse proxy would map it to us.
constexpr char kPublicOrigin[] = "https://docs.example.test";
// Must begin with kPublicOrigin: the tests cut that many characters off the redirect to get the
// path they send to the loopback port.
constexpr char kRedirect[] = "https://docs.example.test/auth/callback";

// A body that does not parse is recorded as a failure and comes back as a null value, so a later
// at() on it throws and ends the test there.
boost::json::value Json(const Response& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << "not JSON: " << r.body;
  return v;
}

// The query parameters of a URL, decoded.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  // A URL without a query gives an empty map.
  if (q == std::string::npos) return out;
  // emplace keeps the first value of a repeated name, so the map's size counts distinct names.
  for (auto& [k, v] : http::client::testing::ParseForm(url.substr(q + 1))) out.emplace(k, v);
  return out;
}

// A browser: a cookie jar honouring Path and Max-Age, no automatic redirects.
class Browser {
 public:
  explicit Browser(int port) : port_(port) {}

  // Sends the cookies whose path fits, then takes in the answer's. Redirects come back as they
  // are, so a test can check each hop. With no answer at all the failure is recorded, the jar
  // stays as it was and an empty Response is returned.
  Response Call(std::string_view method, const std::string& target, std::string_view body = {},
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Cookie paths are matched without the query; when there is no '?', find gives npos and substr
    // takes the whole target.
    std::string path = target.substr(0, target.find('?'));
    std::string cookie;
    for (const auto& [name, c] : jar_) {
      // A prefix match: the login state with Path=/auth/callback goes along to
      // "/auth/callback?code=..." but not to "/" or "/api/docs", while the session with Path=/
      // goes to both.
      if (!path.starts_with(c.path)) continue;
      if (!cookie.empty()) cookie += "; ";
      cookie += name + "=" + c.value;
    }
    // An empty selection sends no Cookie header at all, which is what the anonymous requests rely
    // on.
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = testutil::Request(port_, method, target, body, headers);
    EXPECT_TRUE(r.has_value()) << method << " " << target << ": no answer";
    if (!r) return Response{};
    // One answer may set several cookies: the callback sets the session and deletes the login
    // state together, so each header line is applied in turn.
    for (const auto& line : r->Headers("Set-Cookie")) Store(line);
    return *r;
  }

  // Empty for a cookie never set and for one the server has deleted, since deletion erases the
  // entry.
  std::optional<std::string> Cookie(const std::string& name) const {
    auto it = jar_.find(name);
    if (it == jar_.end()) return std::nullopt;
    return it->second.value;
  }
  // Plants a cookie no answer has set, such as a made-up session or a copied login state. Path "/"
  // sends it with each later request, and an entry of the same name is replaced.
  void SetCookie(const std::string& name, const std::string& value) { jar_[name] = {value, "/"}; }

 private:
  // The jar is keyed by name alone, so a cookie set again under another path replaces the earlier
  // one instead of standing beside it.
  struct Entry {
    std::string value, path;
  };
  // Applies one Set-Cookie line, which must have the form name=value with attributes separated by
  // "; ". Attributes other than Path and Max-Age=0 are ignored, so a Secure cookie is still sent
  // over plain loopback HTTP.
  void Store(const std::string& line) {
    auto eq = line.find('=');
    auto semi = line.find(';');
    std::string name = line.substr(0, eq);
    // Without a ';' the length works out far too large and substr stops at the end of the line, so
    // the value is all that follows the '='.
    Entry e{line.substr(eq + 1, semi - eq - 1), "/"};
    bool gone = false;
    // `at` stands on a ';' and the attribute starts two characters on, past the space. In "a=b;
    // Path=/x; Secure", at is 3 and next is 12, so substr(5, 7) gives "Path=/x"; the last
    // attribute has no next and runs to the end.
    for (std::size_t at = semi; at != std::string::npos;) {
      std::size_t next = line.find(';', at + 1);
      std::string attr = line.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      if (attr.starts_with("Path=")) e.path = attr.substr(5);
      // Zero is the one age that matters here: the jar has no clock, so a cookie with Max-Age=600
      // stays until it is replaced or deleted.
      if (attr == "Max-Age=0") gone = true;
      at = next;
    }
    if (gone) {
      jar_.erase(name);
    } else {
      jar_[name] = e;
    }
  }
  int port_;
  std::map<std::string, Entry> jar_;
};

// GoogleTest builds a new fixture for each test, so the tests share no identity service, data
// root, pellor process or tokens. The fake service is up from the constructor on, because SetUp
// needs its address to start pellor.
class SignIn : public ::testing::Test {
 protected:
  SignIn() : idp(kClientID, kSecret) {
    // The role and "docs.comment" let her comment but not edit: the right to edit is spelled
    // "docs:write".
    idp.AddUser("alice", R"({"id":"u-alice","email":"alice@acme.test","display_name":"Alice","avatar_url":"",
      "tenant_id":"t-acme","tenant_slug":"acme","application_id":"app-docs","application":"pellor",
      "role":"member","permissions":["docs.comment"]})");
    // In another tenant than alice, and with no permissions key, which the profile must show as
    // null.
    idp.AddUser("bob", R"({"id":"u-bob","email":"bob@globex.test","display_name":"Bob",
      "tenant_id":"t-globex","tenant_slug":"globex","role":"member"})");
    // In a third tenant with no comments of its own, so whatever she sees or deletes of alice's
    // and bob's comes from the owner role.
    idp.AddUser("olga", R"({"id":"u-olga","display_name":"Olga","tenant_id":"t-ops","role":"owner"})");
    // A plain member, so "docs:write" is what her edits rest on.
    idp.AddUser(
        "wanda",
        R"({"id":"u-wanda","display_name":"Wanda","role":"member","permissions":["docs:write"]})");
  }

  void SetUp() override {
    // Written before pellor starts. DocumentEditingNeedsTheRight compares the file with this text
    // byte for byte, so the two must change together.
    root.WriteFile("docs/guide.md", "# Guide\n\nShared text.\n\n## Users\n\nHello.\n");
    // The base URL gets a trailing slash on purpose: WholeFlowWithTenants expects it unchanged in
    // the log, yet expects a single slash before "connect/authorize".
    proc.emplace(StartPellor(
        {"-addr", "127.0.0.1:0", "-data", root.path()},
        {"ORVANE_BASE_URL=" + idp.BaseURL() + "/", std::string("ORVANE_CLIENT_ID=") + kClientID,
         std::string("ORVANE_CLIENT_SECRET=") + kSecret, std::string("ORVANE_REDIRECT_URL=") + kRedirect}));
    // Port 0 lets the system choose, so the listening line is where the real port is learned; it
    // also marks the moment requests can be sent.
    auto line = proc->WaitForLine("pellor listening", 20s);
    ASSERT_TRUE(line.has_value()) << proc->Stdout() << proc->Stderr();
    port = testutil::PortFromListenLine(*line);
    ASSERT_GT(port, 0);
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, possibly before the process was started.
    if (!proc) return;
    proc->Signal(SIGTERM);
    // Waiting for the exit before reading the output brings the lines logged during shutdown into
    // the search below.
    EXPECT_EQ(proc->Wait(20s), 0);
    // Neither the client secret nor any access token reaches the log.
    const std::string out = proc->Stdout() + proc->Stderr();
    EXPECT_THAT(out, Not(HasSubstr(kSecret)));
    for (const auto& t : tokens) EXPECT_THAT(out, Not(HasSubstr(t))) << "token " << t;
  }

  // The whole sign-in as a browser walks it; returns the last answer (the callback's).
  Response SignInAs(Browser& b, const std::string& account) {
    Response login = b.Call("GET", "/auth/login");
    EXPECT_EQ(login.status, 302);
    std::string authorize = login.Header("Location");
    // At the identity service: whoever signs in on its page, then back with a code.
    std::string target = authorize.substr(idp.BaseURL().size()) + "&user=" + account;
    // Goes past the Browser, because its jar belongs to pellor's origin and those cookies must not
    // reach the identity service.
    auto at_idp = testutil::Request(idp.server().port(), "GET", target);
    EXPECT_TRUE(at_idp.has_value());
    std::string back = at_idp ? at_idp->Header("Location") : "";
    EXPECT_TRUE(back.starts_with(kRedirect)) << back;
    // Plays the reverse proxy: with the public origin cut off, "/auth/callback?..." goes to
    // pellor, and the login-state cookie goes with it because its path fits.
    Response cb = b.Call("GET", back.substr(std::string_view(kPublicOrigin).size()));
    // The session cookie's value is the access token itself, so it is noted for TearDown's search
    // of the log. A failed sign-in leaves no cookie and nothing to note.
    if (auto t = b.Cookie("pellor_session")) tokens.push_back(*t);
    return cb;
  }

  orvane::client::testing::Service idp;
  testutil::TempDir root;
  // Optional because it can start only once the service's address and the document exist. Declared
  // after idp and root, it is destroyed before them.
  std::optional<testutil::Process> proc;
  int port = 0;
  // Access tokens that must not show up in the log. SignInAs adds its own; a test that gets a
  // token by another way adds it by hand.
  std::vector<std::string> tokens;
};

// Walks alice's sign-in step by step to check each answer, where the other tests take the short
// way through SignInAs. The later steps build on the earlier ones: the comments made here are
// listed, then deleted, and the sign-out comes last.
TEST_F(SignIn, WholeFlowWithTenants) {
  EXPECT_THAT(proc->Stdout(), HasSubstr("msg=\"orvane browser auth enabled\" base_url=" + idp.BaseURL() + "/"));

  Browser alice(port);
  // Anonymous: sent to sign in, without a call to the identity service.
  Response home = alice.Call("GET", "/");
  EXPECT_EQ(home.status, 303);
  EXPECT_EQ(home.Header("Location"), "/auth/login");
  EXPECT_TRUE(home.Headers("Set-Cookie").empty());
  // Without a session cookie there is nothing to ask the identity service about.
  EXPECT_EQ(idp.Count("/connect/userinfo"), 0u);

  // Login: to the authorization page with the four parameters, state remembered for the callback.
  Response login = alice.Call("GET", "/auth/login");
  ASSERT_EQ(login.status, 302);
  const std::string authorize = login.Header("Location");
  ASSERT_TRUE(authorize.starts_with(idp.BaseURL() + "/connect/authorize?client_id=")) << authorize;
  auto q = QueryOf(authorize);
  // The exact count catches an extra parameter that the checks by name would miss.
  EXPECT_EQ(q.size(), 4u);
  EXPECT_EQ(q["client_id"], kClientID);
  EXPECT_EQ(q["redirect_uri"], kRedirect);
  EXPECT_EQ(q["response_type"], "code");
  EXPECT_EQ(q["state"].size(), 32u);
  ASSERT_EQ(login.Headers("Set-Cookie").size(), 1u);
  EXPECT_EQ(login.Header("Set-Cookie"),
            "orvane_login_state=" + q["state"] + "; Path=/auth/callback; Max-Age=600; HttpOnly; Secure; SameSite=Lax");

  // Back from the identity service: the code becomes the session.
  auto at_idp = testutil::Request(idp.server().port(), "GET", authorize.substr(idp.BaseURL().size()) + "&user=alice");
  ASSERT_TRUE(at_idp.has_value());
  std::string back = at_idp->Header("Location");
  ASSERT_TRUE(back.starts_with(kRedirect)) << back;
  Response cb = alice.Call("GET", back.substr(std::string_view(kPublicOrigin).size()));
  ASSERT_EQ(cb.status, 303) << cb.raw;
  EXPECT_EQ(cb.Header("Location"), "/");
  auto token = alice.Cookie("pellor_session");
  ASSERT_TRUE(token.has_value());
  tokens.push_back(*token);
  EXPECT_EQ(cb.Headers("Set-Cookie"),
            (std::vector<std::string>{
                "pellor_session=" + *token + "; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax",
                "orvane_login_state=; Path=/auth/callback; Max-Age=0; HttpOnly; Secure; SameSite=Lax"}));
  EXPECT_FALSE(alice.Cookie("orvane_login_state").has_value());
  // The same code cannot be used twice.
  Browser replay(port);
  // With the right state planted, the state check passes and the refusal comes from the used code:
  // 401, where a forged state gets 400.
  replay.SetCookie("orvane_login_state", q["state"]);
  Response again = replay.Call("GET", back.substr(std::string_view(kPublicOrigin).size()));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, "authorization code exchange failed\n");

  // Signed in: the page and the profile.
  EXPECT_EQ(alice.Call("GET", "/").status, 200);
  Response profile = alice.Call("GET", "/api/auth/profile");
  ASSERT_EQ(profile.status, 200) << profile.raw;
  auto p = Json(profile);
  EXPECT_EQ(p.at("id"), "u-alice");
  EXPECT_EQ(p.at("display_name"), "Alice");
  EXPECT_EQ(p.at("tenant_id"), "t-acme");
  EXPECT_EQ(p.at("permissions"), boost::json::parse(R"(["docs.comment"])"));
  // The service's record for alice has no memberships, and the profile gives an empty list; bob's
  // missing permissions, below, give null instead.
  EXPECT_EQ(p.at("memberships"), boost::json::array());

  Browser bob(port), olga(port);
  ASSERT_EQ(SignInAs(bob, "bob").status, 303);
  ASSERT_EQ(SignInAs(olga, "olga").status, 303);
  EXPECT_EQ(Json(bob.Call("GET", "/api/auth/profile")).at("permissions"), nullptr);

  // Comments carry the tenant of their author, whatever the client claims.
  Response a1 = alice.Call("POST", "/api/docs/guide/comments",
                           R"({"role":"user","content":"from acme","tenant_id":"t-globex","author":""})");
  ASSERT_EQ(a1.status, 201) << a1.raw;
  auto ac = Json(a1).at("comment");
  EXPECT_EQ(ac.at("tenant_id"), "t-acme");
  EXPECT_EQ(ac.at("author"), "Alice");
  const std::string alice_id(ac.at("id").as_string());
  Response b1 = bob.Call("POST", "/api/docs/guide/comments", R"({"role":"developer","content":"from globex"})");
  ASSERT_EQ(b1.status, 201) << b1.raw;
  const std::string bob_id(Json(b1).at("comment").at("id").as_string());

  struct ListCase {
    Browser* who;
    std::string name;
    std::vector<std::string> ids;
  };
  // Lists the comments as the given browser sees them. It returns a value, so it uses EXPECT: the
  // ASSERT macros need a void function.
  auto ids_of = [&](Browser& b) {
    std::vector<std::string> ids;
    Response r = b.Call("GET", "/api/docs/guide/comments");
    EXPECT_EQ(r.status, 200) << r.raw;
    auto v = Json(r);
    for (const auto& c : v.at("comments").as_array()) ids.emplace_back(c.at("id").as_string());
    return ids;
  };
  for (const auto& c : {ListCase{&alice, "alice", {alice_id}}, ListCase{&bob, "bob", {bob_id}},
                        ListCase{&olga, "olga (owner)", {alice_id, bob_id}}}) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ids_of(*c.who), ::testing::UnorderedElementsAreArray(c.ids));
  }

  // Deleting is limited to one's own tenant: another tenant's comment looks missing.
  Response cross = bob.Call("DELETE", "/api/docs/guide/comments/" + alice_id);
  EXPECT_EQ(cross.status, 404) << cross.raw;
  EXPECT_EQ(Json(cross).at("error").at("code"), "not_found");
  // Olga sees both tenants, so her list proves that the 404 above did not hide a deletion.
  EXPECT_THAT(ids_of(olga), ::testing::UnorderedElementsAre(alice_id, bob_id));
  EXPECT_EQ(alice.Call("DELETE", "/api/docs/guide/comments/" + alice_id).status, 204);
  EXPECT_EQ(olga.Call("DELETE", "/api/docs/guide/comments/" + bob_id).status, 204);  // an owner may
  EXPECT_TRUE(ids_of(olga).empty());

  // Sign-out: revoked at the identity service, cookie gone, back to signing in.
  Response out = alice.Call("POST", "/auth/logout");
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.Header("Location"), "/");
  EXPECT_EQ(out.Headers("Set-Cookie"),
            std::vector<std::string>{"pellor_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"});
  EXPECT_FALSE(idp.TokenValid(*token));
  // The sign-out emptied alice's jar, so this is an anonymous request; the refusal of the token
  // itself is tested next with a planted copy.
  EXPECT_EQ(alice.Call("GET", "/api/auth/profile").Header("Location"), "/auth/login");
  // A copy of the revoked cookie is refused and deleted.
  Browser stale(port);
  stale.SetCookie("pellor_session", *token);
  // Pellor accepted this token moments ago and keeps such answers for 30 s by default, so the
  // refusal also shows that signing out ends the kept answer.
  Response refused = stale.Call("GET", "/api/docs");
  EXPECT_EQ(refused.status, 303);
  EXPECT_EQ(refused.Header("Location"), "/auth/login");
  EXPECT_EQ(refused.Headers("Set-Cookie"),
            std::vector<std::string>{"pellor_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"});
}

// With sign-in, only administrators and holders of "docs:write" change documents.
TEST_F(SignIn, DocumentEditingNeedsTheRight) {
  Browser alice(port), olga(port), wanda(port);
  // The first pair spells out its type so that the bare braces after it can be read as pairs too.
  for (auto [b, name] : {std::pair{&alice, "alice"}, {&olga, "olga"}, {&wanda, "wanda"}}) {
    ASSERT_EQ(SignInAs(*b, name).status, 303) << name;
  }
  const std::string body = R"({"content":"Written by a member.","title":"Member Notes"})";
  // Creating, saving and deleting are each tried, since each needs the same right.
  for (auto [method, target] : {std::pair{"POST", "/api/docs/member-notes"},
                                {"POST", "/api/docs/guide"},
                                {"DELETE", "/api/docs/guide"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    Response r = alice.Call(method, target, std::string_view(method) == "POST" ? body : "");
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(Json(r).at("error").at("code"), "forbidden");
    EXPECT_EQ(Json(r).at("error").at("message"), "document editing requires an administrator");
  }
  // The refused save and delete left the file as SetUp wrote it.
  EXPECT_EQ(root.ReadFile("docs/guide.md"), "# Guide\n\nShared text.\n\n## Users\n\nHello.\n");

  // "If-None-Match: *" asks for the write only if no such document exists, so 201 means it was
  // created.
  Response created =
      wanda.Call("POST", "/api/docs/wanda-notes", R"({"content":"Notes.","title":"Wanda Notes"})",
                 {{"If-None-Match", "*"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  // The title became the heading: "# Wanda Notes" is 13 bytes, the blank line adds 2 and "Notes."
  // 6, which makes the size=21 expected in the log below.
  EXPECT_EQ(root.ReadFile("docs/wanda-notes.md"), "# Wanda Notes\n\nNotes.");
  Response tag = olga.Call("GET", "/api/docs/guide");
  ASSERT_EQ(tag.status, 200);
  // If-Match names the version just read, so the save applies to that text and no other. The new
  // content is 23 bytes, the size the log must give.
  Response saved =
      olga.Call("POST", "/api/docs/guide", R"({"content":"# Guide\n\nBy the owner.\n"})",
                {{"If-Match", tag.Header("ETag")}});
  EXPECT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(olga.Call("DELETE", "/api/docs/wanda-notes").status, 204);
  // An absent session is sent to sign in, as for every route.
  Browser nobody(port);
  // 303 and not 403: the session is checked before the right to edit.
  EXPECT_EQ(nobody.Call("POST", "/api/docs/guide", body).status, 303);
  EXPECT_EQ(nobody.Call("DELETE", "/api/docs/guide").status, 303);

  // The deletion is the last of the logged changes, so once its line has arrived the lines of the
  // two saves are there as well.
  ASSERT_TRUE(proc->WaitForLine("msg=\"document deleted\"", 10s).has_value());
  EXPECT_THAT(proc->Stdout(),
              HasSubstr("msg=\"document saved\" slug=wanda-notes size=21 user_id=u-wanda"));
  EXPECT_THAT(proc->Stdout(),
              HasSubstr("msg=\"document saved\" slug=guide size=23 user_id=u-olga"));
  EXPECT_THAT(proc->Stdout(),
              HasSubstr("msg=\"document deleted\" slug=wanda-notes size=21 user_id=u-olga"));
  EXPECT_THAT(proc->Stdout(), Not(HasSubstr("document editing is on without sign-in")));
}

// What the identity service said about a session serves its requests for -session-cache (30 s
// by default): the user, and a refusal. So a token revoked elsewhere still passes meanwhile;
// with 0, every request is checked.
TEST_F(SignIn, SessionAnswersAreKeptForTheSetting) {
  Browser alice(port);
  ASSERT_EQ(SignInAs(alice, "alice").status, 303);
  // Counted after the sign-in, so the differences below cover just the requests of this test.
  const std::size_t before = idp.Count("/connect/userinfo");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(alice.Call("GET", "/api/auth/profile").status, 200) << i;
  // The first profile request asks and the other four are served from its answer.
  EXPECT_EQ(idp.Count("/connect/userinfo"), before + 1);
  Browser bogus(port);
  for (int i = 0; i < 3; ++i) {
    // Set again each round because the refusal deletes it from the jar; otherwise the later rounds
    // would be anonymous and prove nothing about kept refusals.
    bogus.SetCookie("pellor_session", "made-up");
    Response r = bogus.Call("GET", "/api/docs");
    EXPECT_EQ(r.status, 303) << i;
    EXPECT_EQ(r.Headers("Set-Cookie"),
              std::vector<std::string>{
                  "pellor_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"});
  }
  // One more question for three requests with the made-up token: the refusal was kept too.
  EXPECT_EQ(idp.Count("/connect/userinfo"), before + 2);
  // Revoked at the identity service behind pellor's back: still honoured from what was kept.
  idp.Override("/connect/userinfo", [](const Seen&) { return Reply{.status = 401}; });
  // The service would now answer 401, so a 200 can come only from the kept answer. This holds
  // while the test stays within the 30 s.
  EXPECT_EQ(alice.Call("GET", "/api/auth/profile").status, 200);

  testutil::TempDir root0;
  // A second pellor beside the fixture's, with its own data root but the same identity service,
  // and the setting given through the environment.
  auto every =
      StartPellor({"-addr", "127.0.0.1:0", "-data", root0.path()},
                  {"ORVANE_BASE_URL=" + idp.BaseURL(), std::string("ORVANE_CLIENT_ID=") + kClientID,
                   std::string("ORVANE_CLIENT_SECRET=") + kSecret,
                   std::string("ORVANE_REDIRECT_URL=") + kRedirect, "PELLOR_SESSION_CACHE=0"});
  auto line = every.WaitForLine("pellor listening", 20s);
  ASSERT_TRUE(line.has_value()) << every.Stdout();
  // Takes the scripted 401 away, so that bob's token gets its real answer.
  idp.Override("/connect/userinfo", nullptr);
  // Issued directly, without the browser's walk, since the sign-in is not what is tested here.
  const std::string token = idp.IssueToken("bob");
  tokens.push_back(token);
  Browser bob(testutil::PortFromListenLine(*line));
  bob.SetCookie("pellor_session", token);
  const std::size_t at = idp.Count("/connect/userinfo");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bob.Call("GET", "/api/auth/profile").status, 200) << i;
  EXPECT_EQ(idp.Count("/connect/userinfo"), at + 3);
  idp.Override("/connect/userinfo", [](const Seen&) { return Reply{.status = 401}; });
  EXPECT_EQ(bob.Call("GET", "/api/auth/profile").status, 303) << "checked at once";
  // TearDown stops the fixture's process alone, so this one is ended here.
  every.Signal(SIGTERM);
  EXPECT_EQ(every.Wait(20s), 0);

  // A unit that is not taken, a negative number, two lengths past a day (1441 minutes is 24 hours
  // and one minute) and a word. Each must end the start with exit code 1.
  for (const char* bad : {"5d", "-1", "25h", "1441m", "soon"}) {
    SCOPED_TRACE(bad);
    auto p = StartPellor({"-addr", "127.0.0.1:0", "-data", root0.path(), "-session-cache", bad});
    EXPECT_EQ(p.Wait(20s), 1);
    // The backslashes are part of the expected text: the message is itself quoted in the log, so
    // its inner quotes appear escaped.
    EXPECT_THAT(p.Stdout(), HasSubstr("invalid session-cache \\\"" + std::string(bad) +
                                      "\\\": want 0 or a duration"));
  }
}

TEST_F(SignIn, FailuresOnTheWay) {
  Browser b(port);
  ASSERT_EQ(SignInAs(b, "alice").status, 303);
  const std::string token = *b.Cookie("pellor_session");

  // One failure: an optional script for one path of the identity service, the request the browser
  // makes and the answer it must get. An empty path with a null script leaves the service as it
  // is.
  struct Case {
    std::string name, path;
    std::function<Reply(const Seen&)> script;
    std::string method, target;
    bool with_session;
    int status;
    std::string body;   // "" : a redirect to the login path
    bool by_the_check;  // answered by the session check itself, outside the router's chain
  };
  // A dropped connection gives 503 and leaves the session in doubt, while a record whose
  // permissions are a string counts as no session and leads to the login. For the revocation even
  // a 200 counts as a failure, reported as 502.
  const Case kCases[] = {
      {"identity service down", "/connect/userinfo", [](const Seen&) { return Reply{.drop = true}; }, "GET",
       "/api/docs", true, 503, "identity service unavailable\n", true},
      {"userinfo with a broken record", "/connect/userinfo",
       [](const Seen&) { return Reply{.status = 200, .body = R"({"permissions":"all"})"}; }, "GET", "/api/docs",
       true, 303, "", true},
      {"preflight without cookies", "", nullptr, "OPTIONS", "/api/docs", false, 303, "", true},
      {"callback with a forged state", "", nullptr, "GET", "/auth/callback?code=x&state=forged", false, 400,
       "invalid login state\n", false},
      {"revocation answered 200", "/connect/logout", [](const Seen&) { return Reply{.status = 200}; }, "POST",
       "/auth/logout", true, 502, "local session cleared, but central session revocation failed\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.path.empty()) idp.Override(c.path, c.script);
    Browser who(port);
    // A new token for each case: one pellor had already asked about would be served from the kept
    // answer, and the script would never be reached.
    if (c.with_session) who.SetCookie("pellor_session", idp.IssueToken("alice"));
    // A state cookie that differs from the one in the query, so the mismatch is what gets refused.
    if (c.name == "callback with a forged state") who.SetCookie("orvane_login_state", "genuine");
    Response r = who.Call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.body.empty()) {
      EXPECT_EQ(r.Header("Location"), "/auth/login");
    } else {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
    // What the session check answers itself carries no CORS headers; the router's answers do.
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.by_the_check ? "" : "*");
    // Puts the normal answer back, so that one case's script does not reach the next case or the
    // checks after the loop.
    if (!c.path.empty()) idp.Override(c.path, nullptr);
  }
  // The first session was untouched by all of this.
  EXPECT_EQ(b.Call("GET", "/api/auth/profile").status, 200);
  EXPECT_TRUE(idp.TokenValid(token));
}

}  // namespace
}  // namespace pellor::tests
