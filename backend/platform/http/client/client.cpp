/*
 * Performs one blocking HTTP exchange per Do() call on top of libcurl. Do() checks the URL and
 * headers, takes a Slot from the pool, sets every option afresh and drives the transfer, while
 * OnHeader and OnBody fill a Transfer on its stack. It then turns libcurl's result code into a
 * Response or an Error and hands the Slot back, whose multi handle keeps connections open for a
 * later call. The mutex in Pool guards just the list of idle slots, since a slot in use belongs to
 * one call.
 */
#include "platform/http/client/client.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

namespace pellor::http::client {

const errors::Error ErrTimeout = errors::Error::Sentinel("client timeout exceeded");
const errors::Error ErrCanceled = errors::Error::Sentinel("context canceled");
const errors::Error ErrBadURL = errors::Error::Sentinel("invalid URL");

namespace {

void GlobalInit() {
  // libcurl needs its global setup before any handle is made; the once flag lets several clients
  // be constructed at the same time.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the method as it appears in error texts.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  // Starts at 1 to leave the first letter as given: "POST" becomes "Post".
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// The URL with any password replaced, fit for error texts.
std::string Redacted(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::string(url);
  if (!parsed->has_password()) return std::string(url);
  // An owning copy is needed here, because the parsed view refers to the caller's text and cannot
  // be edited.
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

bool HasLineBreak(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; without it the literal would end there.
  // A NUL matters because header lines are passed on as C strings and would be cut short.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string TrimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

// Loopback addresses are never sent through a proxy; whatever NO_PROXY lists is kept.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      return std::string(v) + "," + list;
    }
  }
  return list;
}

// State shared by the callbacks of one transfer. It lives on the stack of Do(), and stop points
// into the caller's request, so both must last until the transfer ends.
struct Transfer {
  Response resp;
  std::size_t max_body = 0;
  bool headers_done = false;  // the head of the final (non-1xx) answer is complete
  bool informational = false;
  const std::stop_token* stop = nullptr;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // The data is not NUL-terminated, hence the view with its length. Returning any other count than
  // was given would make libcurl fail the transfer.
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after 1xx answers too): only the last one counts.
    t->resp.header = http::Header();
    t->headers_done = false;
    auto sp = line.find(' ');
    // Looks at the first digit of the status: in "HTTP/1.1 100 Continue" the space is at 8 and the
    // '1' at 9. The blank line after such a head then does not mark the headers as done.
    t->informational = sp != std::string_view::npos && sp + 1 < line.size() && line[sp + 1] == '1';
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (!t->informational) t->headers_done = true;
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.header.Add(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
  }
  return line.size();
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  // Cannot wrap around, since the body never grows past max_body. With a limit of 10 and 8 bytes
  // held, a block of 5 leaves room for 2: those are kept and 2 is returned.
  std::size_t room = t->max_body - t->resp.body.size();
  if (len <= room) {
    t->resp.body.append(data, len);
    return len;
  }
  // Keep what fits and end the transfer: returning less than was given stops libcurl.
  t->resp.body.append(data, room);
  t->resp.truncated = true;
  return room;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Do()
  // reports as a cancellation.
  return t->stop->stop_requested() ? 1 : 0;
}

// One multi handle (which holds the connection cache) and one easy handle, used by one call
// at a time.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    // The easy handle goes first; the multi handle must be the last to be cleaned up.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct Client::Pool {
  static constexpr std::size_t kMaxIdle = 256;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  // Written once in the Client constructor and just read afterwards, so Do() uses it without the
  // lock. libcurl gets it again on each call because a reset drops it.
  std::string no_proxy;

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Takes the slot returned last, whose connections are the most likely to be still open.
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void Put(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu);
    // When the list is full the slot is not stored, and its destructor closes the handles and
    // their connections.
    if (idle.size() < kMaxIdle) idle.push_back(std::move(s));
  }
};

void Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string creds;
  creds.reserve(user.size() + 1 + password.size());
  creds.append(user).append(":").append(password);
  header.Set("Authorization", "Basic " + Base64(creds));
}

void Request::SetForm(const std::vector<std::pair<std::string, std::string>>& values) {
  body = http::EncodeForm(values);
  header.Set("Content-Type", "application/x-www-form-urlencoded");
}

errors::Result<Request> NewRequest(std::string_view method, std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return errors::Fail(errors::Wrap(ErrBadURL, fmt::format("parse URL: {}", parsed.error().message())));
  }
  Request r;
  r.method = std::string(method);
  r.url = std::string(url);
  return r;
}

Client::Client(Options opts) : opts_(std::move(opts)), pool_(std::make_unique<Pool>()) {
  // Has to run before the first Slot is created, which happens in Take() during a call.
  GlobalInit();
  pool_->no_proxy = NoProxyList();
}

// Defined here, where Pool is a complete type, because unique_ptr needs that to delete it.
Client::~Client() = default;

errors::Result<Response> Client::Do(const Request& req) const {
  const std::string where = fmt::format("{} \"{}\"", MethodWord(req.method), Redacted(req.url));
  auto fail = [&](std::string_view reason) {
    return errors::Fail(errors::Error(fmt::format("{}: {}", where, reason)));
  };
  // Like fail, but wraps a sentinel, so callers can test the kind with Is() while the text still
  // names the method and URL.
  auto fail_kind = [&](const errors::Error& kind, std::string_view reason) {
    return errors::Fail(errors::Wrap(kind, fmt::format("{}: {}", where, reason)));
  };

  // libcurl would guess "http" for a URL without a scheme and take a lone path segment of
  // "http:/x" for a host; only an http(s) URL naming its host is sent anywhere.
  auto target = boost::urls::parse_uri_reference(req.url);
  if (!target) return fail_kind(ErrBadURL, fmt::format("parse URL: {}", target.error().message()));
  std::string scheme(target->scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return fail(fmt::format("unsupported protocol scheme \"{}\"", scheme));
  if (target->encoded_host().empty()) return fail("http: no Host in request URL");

  if (req.stop.stop_requested()) return fail_kind(ErrCanceled, ErrCanceled.message());

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // Append returns the head of the extended list, or null with the old list untouched. The old
    // pointer is released before reset(), which would otherwise free the nodes the new head still
    // uses.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next != nullptr) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  for (const auto& [key, values] : req.header) {
    if (HasLineBreak(key)) return fail("invalid header field name");
    for (const auto& v : values) {
      // The value is never quoted here: it may be a credential.
      if (HasLineBreak(v)) return fail(fmt::format("invalid header field value for \"{}\"", key));
      // libcurl reads "Name:" with nothing after it as an order to drop that header; "Name;" is
      // its form for sending one with an empty value.
      add_header(v.empty() ? key + ";" : key + ": " + v);
    }
  }
  // libcurl would otherwise add these on its own.
  if (!req.header.Has("Content-Type")) add_header("Content-Type:");
  add_header("Expect:");

  auto slot = pool_->Take();
  if (slot->multi == nullptr || slot->easy == nullptr) return fail("could not allocate a transfer");
  CURL* e = slot->easy;
  // Clears the options of an earlier call; open connections survive, as they belong to the multi
  // handle.
  curl_easy_reset(e);

  Transfer t;
  t.max_body = req.max_body_bytes;
  t.stop = &req.stop;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, pool_->no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.ca_file.c_str());
  if (opts_.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Progress callbacks are off by default, and OnProgress would not run without this.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells libcurl to expect no body. Setting the method name alone would leave it waiting for
    // the bytes that Content-Length announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // A POST sets its fields even when empty, so a length of 0 is sent. For a PUT with a body the
    // fields make it a POST first, and CUSTOMREQUEST then replaces the word. The size is given
    // because the body may hold NUL bytes, and libcurl does not copy it.
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = CURLE_OK;
  bool canceled = false;
  {
    CURLM* m = slot->multi;
    curl_multi_add_handle(m, e);
    // Wakes the poll below at once when the stop token fires; the destructor waits for a
    // running callback, so the multi handle outlives it.
    std::stop_callback wake(req.stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    bool multi_failed = false;
    for (;;) {
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        multi_failed = true;
        break;
      }
      if (running == 0) break;
      if (req.stop.stop_requested()) {
        canceled = true;
        break;
      }
      // A wake-up that comes between the stop check and this call is not lost: it makes the poll
      // return at once. The 1000 ms is an upper bound on one wait, not on the transfer.
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        multi_failed = true;
        break;
      }
    }
    int queued = 0;
    bool done = false;
    // The result has to be read before the handle is removed, since the message does not survive
    // the removal.
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        rc = msg->data.result;
        done = true;
      }
    }
    curl_multi_remove_handle(m, e);
    // Without a completion message rc would still be CURLE_OK and pass for an answer.
    if (!done && !canceled) rc = multi_failed ? CURLE_FAILED_INIT : CURLE_ABORTED_BY_CALLBACK;
  }
  long status = 0;
  // Read while the slot is still ours; once it is back in the pool another call may be using the
  // handle.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The easy handle keeps pointers into this frame (buffers, header list) until reset.
  curl_easy_reset(e);
  pool_->Put(std::move(slot));

  // Cancellation shows up in two ways: the loop saw the token, or OnProgress did. A transfer that
  // finished before the stop was noticed keeps its result.
  if (canceled || (rc == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested())) {
    return fail_kind(ErrCanceled, ErrCanceled.message());
  }
  // The short count from OnBody comes back as a write error; with truncated set, that is the body
  // limit doing its work.
  if (rc == CURLE_WRITE_ERROR && t.resp.truncated) rc = CURLE_OK;
  if (rc == CURLE_OK) {
    t.resp.status = static_cast<int>(status);
    return std::move(t.resp);
  }
  // errbuf tells more than the general text for the code, but libcurl may leave it empty.
  std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  errors::Error err = rc == CURLE_OPERATION_TIMEDOUT
                          ? errors::Wrap(ErrTimeout, fmt::format("{}: {} ({})", where, ErrTimeout.message(), reason))
                          : errors::Error(fmt::format("{}: {}", where, reason));
  if (t.headers_done && status != 0) {
    // The head is an answer in its own right; only its body is incomplete.
    t.resp.status = static_cast<int>(status);
    t.resp.body_error = std::move(err);
    return std::move(t.resp);
  }
  return errors::Fail(std::move(err));
}

std::string Base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 5 bytes give 7 / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: "Man" becomes "TWFu".
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left, and the missing ones count as zero bits. "Ma" gives "TWE=" and "M"
  // gives "TQ==".
  if (std::size_t rest = data.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace pellor::http::client
