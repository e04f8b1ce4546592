// The response writer the request log and the metrics put around the rest of the chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/http/http.hpp"

namespace pellor::router {

// Wraps the response writer of one request to learn the status and the body size of its
// answer. The first status counts; `later` says whether further WriteHeader calls still reach
// the wrapped writer (which complains of them) or go nowhere.
class answerRecorder : public http::ResponseWriter {
 public:
  enum class Later { kDropped, kPassedOn };

  answerRecorder(http::ResponseWriter& w, Later later) : w_(w), later_(later) {}

  http::Header& Header() override { return w_.Header(); }

  void WriteHeader(int code) override {
    if (status != 0) {
      if (later_ == Later::kPassedOn) w_.WriteHeader(code);
      return;
    }
    status = code;
    w_.WriteHeader(code);
  }

  http::WriteResult Write(std::string_view data) override { return counted(w_.Write(data)); }

  void Flush() override { w_.Flush(); }

  http::WriteResult WriteFileRange(std::shared_ptr<http::OpenFile> file, std::uint64_t offset,
                                   std::uint64_t length) override {
    return counted(w_.WriteFileRange(std::move(file), offset, length));
  }

  http::WriteResult WriteShared(std::shared_ptr<const std::string> data) override {
    return counted(w_.WriteShared(std::move(data)));
  }

  int status = 0;  // 0 until the answer starts
  std::uint64_t bytes = 0;

 private:
  http::WriteResult counted(http::WriteResult res) {
    if (status == 0) status = 200;  // the wrapped writer has sent its implicit 200
    bytes += res.n;
    return res;
  }

  http::ResponseWriter& w_;
  const Later later_;
};

}  // namespace pellor::router
