// What the router counts for the metrics listener after a known sequence of requests.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/metrics/metrics_testing.hpp"
#include "router/endpoints_testing.hpp"
#include "router/metrics.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;

// Drives a router built with a metrics object through its endpoints, then collects that object's
// families and compares single series with the requests sent. SetUp hands the shared object to the
// router's configuration, so the requests a test makes and the values it reads meet in the same
// counters. Expected counts are exact totals, so adding or removing a request in a test means
// adjusting the expectations below it.
class RouterMetrics : public EndpointTest {
 protected:
  void SetUp() override {
    Config cfg;
    cfg.Metrics = m;
    // A burst of 1 lets the first comment through, and at one per hour the next is refused for the
    // rest of the test.
    cfg.CommentRate = *ratelimit::ParseRate("1/h,burst=1");
    Build(cfg);
  }
  // Collects afresh on each call, so a value reflects the requests finished by then; a series that
  // was not reported gives nullopt, which is different from 0.
  std::optional<double> Value(std::string_view name, const metrics::Labels& labels = {}) {
    metrics::Families out;
    m->Collect(out);
    return metrics::testing::Value(out, name, labels);
  }
  std::optional<double> Requests(std::string route, std::string method, std::string status) {
    return Value("pellor_http_requests_total", {{"route", route}, {"method", method}, {"status", status}});
  }

  std::shared_ptr<Metrics> m = std::make_shared<Metrics>();
};

TEST_F(RouterMetrics, KnownSequence) {
  // Sums the bodies of the two GETs only, because HEAD is counted under its own method label.
  std::size_t health_bytes = 0;
  for (int i = 0; i < 2; ++i) health_bytes += Do("GET", "/api/health").body().size();
  EXPECT_EQ(Do("HEAD", "/api/health").status(), 200);
  EXPECT_EQ(Do("GET", "/api/docs/missing").status(), 404);
  auto created = Do("POST", "/api/docs/guide/comments", R"({"role":"user","content":"hi"})");
  ASSERT_EQ(created.status(), 201);
  // Refused by the limiter, so the created count stays at 1 while the rate-limited count becomes
  // 1.
  EXPECT_EQ(Do("POST", "/api/docs/guide/comments", R"({"role":"user","content":"again"})").status(), 429);
  const std::string id(JSON(created).at("comment").at("id").as_string());
  EXPECT_EQ(Do("DELETE", "/api/docs/guide/comments/" + id).status(), 204);
  // The comment is already gone: the 404 is counted as a request but not as a second deletion.
  EXPECT_EQ(Do("DELETE", "/api/docs/guide/comments/" + id).status(), 404);
  EXPECT_EQ(Do("OPTIONS", "/api/docs").status(), 204);
  EXPECT_EQ(Do("GET", "//api/health").status(), 301);
  EXPECT_EQ(Do("PUT", "/api/health").status(), 404);
  EXPECT_EQ(Do("BREW", "/pot").status(), 501);
  // A comments file that does not parse makes the listing fail in the store, giving both the 500
  // and the list_comments failure.
  root.WriteFile("comments/broken-comments.json", "{not json");
  EXPECT_EQ(Do("GET", "/api/docs/broken/comments").status(), 500);

  EXPECT_EQ(Requests("/api/health", "GET", "200"), 2);
  EXPECT_EQ(Requests("/api/health", "HEAD", "200"), 1);
  EXPECT_EQ(Requests("/api/docs/{slug}", "GET", "404"), 1);
  EXPECT_EQ(Requests("/api/docs/{slug}/comments", "POST", "201"), 1);
  EXPECT_EQ(Requests("/api/docs/{slug}/comments", "POST", "429"), 1);
  EXPECT_EQ(Requests("/api/docs/{slug}/comments/{id}", "DELETE", "204"), 1);
  EXPECT_EQ(Requests("/api/docs/{slug}/comments/{id}", "DELETE", "404"), 1);
  EXPECT_EQ(Requests("none", "OPTIONS", "204"), 1);  // answered before the route table
  EXPECT_EQ(Requests("none", "GET", "301"), 1);
  EXPECT_EQ(Requests("/", "PUT", "404"), 1);
  EXPECT_EQ(Requests("/", "other", "501"), 1);
  EXPECT_EQ(Requests("/api/docs/{slug}/comments", "GET", "500"), 1);
  EXPECT_EQ(Requests("/api/health", "GET", "404"), std::nullopt);

  // For the duration the value compared is the number of observations, one per GET, not a time.
  EXPECT_EQ(Value("pellor_http_request_duration_seconds", {{"route", "/api/health"}, {"method", "GET"}}), 2);
  EXPECT_EQ(Value("pellor_http_response_bytes_total", {{"route", "/api/health"}, {"method", "GET"}}),
            static_cast<double>(health_bytes));
  EXPECT_EQ(Value("pellor_comments_created_total"), 1);
  EXPECT_EQ(Value("pellor_comments_deleted_total"), 1);
  EXPECT_EQ(Value("pellor_store_failures_total", {{"operation", "list_comments"}}), 1);
  // An operation that never failed is still reported, as 0.
  EXPECT_EQ(Value("pellor_store_failures_total", {{"operation", "read_doc"}}), 0);
  EXPECT_EQ(Value("pellor_rate_limited_total", {{"limit", "comments"}}), 1);
  EXPECT_EQ(Value("pellor_rate_limit_buckets", {{"limit", "comments"}}), 1);
  EXPECT_EQ(Value("pellor_rate_limit_buckets", {{"limit", "saves"}}), std::nullopt);  // saves are not limited
}

TEST_F(RouterMetrics, ExactUnderConcurrentRequests) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) Do("GET", "/api/health");
    });
  }
  // All threads must finish before collecting; only then is the total 12 * 500 = 6000.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Requests("/api/health", "GET", "200"), 6000);
  EXPECT_EQ(Value("pellor_http_request_duration_seconds", {{"route", "/api/health"}, {"method", "GET"}}), 6000);
}

}  // namespace
}  // namespace pellor::router
