// An in-memory ResponseWriter for calling handlers in tests (like httptest.ResponseRecorder).
// It answers as the server would: the first Write sends an implicit 200, later WriteHeader
// calls are ignored, 1xx/204/304 refuse body bytes, and when the handler set no Content-Type
// the first body bytes choose one (DetectContentType) in the recorded header.
//
//   http::ResponseRecorder rec;
//   http::Request req = http::NewRequest("GET", "/api/health");
//   handler(rec, req);
//   EXPECT_EQ(rec.status(), 200);
#pragma once

#include <string>
#include <string_view>

#include "platform/http/http.hpp"

namespace pellor::http {

class ResponseRecorder : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  void WriteHeader(int status) override;
  WriteResult Write(std::string_view data) override;
  void Flush() override;

  // 200 when the handler wrote without a status; 0 when it did nothing.
  int status() const { return status_; }
  // Explicit WriteHeader calls, the ignored ones included (the implicit 200 is not counted).
  int write_header_calls() const { return write_header_calls_; }
  bool flushed() const { return flushed_; }
  // The header map as it was when the status was sent (or the live map before that).
  const http::Header& header() const { return wrote_header_ ? snapshot_ : header_; }
  const std::string& body() const { return body_; }

 private:
  void SendHeader(int status);

  http::Header header_;
  http::Header snapshot_;
  bool wrote_header_ = false;
  int status_ = 0;
  int write_header_calls_ = 0;
  bool flushed_ = false;
  std::string body_;
};

// A request as a server would hand it over: target parsed, Host set to "example.com",
// remote address "192.0.2.1:1234", the given body. An absolute-form target sets the host.
// Throws std::invalid_argument for a target ParseTarget rejects (a mistake in the test).
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace pellor::http
