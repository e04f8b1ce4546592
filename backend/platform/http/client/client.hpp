// Outgoing HTTP(S) calls: an overall time limit per call, cancellation through a stop token,
// HTTP Basic credentials, form bodies, and answer bodies read through a limit. libcurl does
// the transfers, for its TLS and connection reuse.
//
//   http::client::Client client;                       // 5 s per call
//   auto req = http::client::NewRequest("POST", base + "/connect/token");
//   if (!req) return fail(req.error());               // the URL does not parse
//   req->SetBasicAuth(id, secret);
//   req->SetForm({{"code", code}, {"grant_type", "authorization_code"}});
//   req->stop = r.context.stop_token();               // abandoned when the browser goes away
//   req->max_body_bytes = 1 << 20;
//   auto resp = client.Do(*req);                      // error: no HTTP answer at all
//
// Redirects are never followed; https certificates are always verified. A Client is
// immutable and safe for concurrent use: each call has a transfer handle of its own.
// Idle connections to the same host are kept between calls and reused.
//
// Error texts name the method and the URL (without any password in it) and the reason;
// they never contain request headers or bodies, so credentials and tokens stay out of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/error.hpp"
#include "platform/http/http.hpp"

namespace pellor::http::client {

// Kinds of call failure; test with errors::Is.
extern const errors::Error ErrTimeout;   // the client's time limit passed
extern const errors::Error ErrCanceled;  // the request's stop token fired
extern const errors::Error ErrBadURL;    // NewRequest: the URL does not parse

struct Request {
  std::string method = "GET";
  std::string url;
  http::Header header;
  std::string body;
  // Answer body bytes kept; the transfer stops once more arrive. 0 reads no body at all.
  std::size_t max_body_bytes = 1 << 20;
  // The call is abandoned as soon as this fires.
  std::stop_token stop;

  // "Authorization: Basic base64(user:password)", neither part encoded otherwise.
  void SetBasicAuth(std::string_view user, std::string_view password);
  // The body as http::EncodeForm gives it (keys sorted) and the form content type.
  void SetForm(const std::vector<std::pair<std::string, std::string>>& values);
};

// A request for `url`; fails with an error of kind ErrBadURL when `url` is not a valid URI
// reference. Whether the scheme and host can be reached is only found out by Do.
errors::Result<Request> NewRequest(std::string_view method, std::string_view url);

struct Response {
  int status = 0;
  http::Header header;
  std::string body;        // at most the request's max_body_bytes
  bool truncated = false;  // more body bytes were on the way than were kept
  // Set when the answer's head arrived but its body could not be read to the end (time
  // limit, lost connection); `body` then holds what did arrive.
  std::optional<errors::Error> body_error;
};

struct Options {
  // Overall limit for one call: connecting, sending, and reading the answer. 0: none.
  std::chrono::milliseconds timeout{5000};
  // A CA bundle to trust instead of the system's (tests with their own certificates).
  std::string ca_file{};
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return opts_; }

  // Sends `req` and reads the answer. Any HTTP answer, whatever its status, is a success
  // (see Response::body_error for a body cut short); an error means no answer: unreachable, unsupported scheme, TLS failure, time limit
  // (ErrTimeout), cancellation (ErrCanceled). Errors read like
  // `Post "http://127.0.0.1:9/connect/token": connection refused`.
  errors::Result<Response> Do(const Request& req) const;

 private:
  struct Pool;
  Options opts_;
  std::unique_ptr<Pool> pool_;
};

// Standard base64 with "=" padding (the alphabet of Basic credentials).
std::string Base64(std::string_view data);

}  // namespace pellor::http::client
