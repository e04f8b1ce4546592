// The OpenAPI document names exactly the routes of the route table, and GET /api/openapi.json
// serves it as it is kept in the repository.
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "router/endpoints_testing.hpp"

namespace pellor::router {
namespace {

using testing::EndpointTest;

// The routes of the service as it starts by default: with the history on.
class OpenAPI : public EndpointTest {
 protected:
  void SetUp() override {
    withHistory = true;
    EndpointTest::SetUp();
  }
};

TEST_F(OpenAPI, DescribesExactlyTheRouteTable) {
  auto doc = json::Parse(OpenAPIDocument());
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  std::set<std::string> described;
  for (const auto& [path, item] : doc->at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      std::string m(method);
      for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      described.insert(m + " " + std::string(path));
      EXPECT_TRUE(op.as_object().contains("responses")) << m << " " << path;
    }
  }
  std::vector<std::string> patterns;
  Config cfg;
  cfg.Engine = engine;
  cfg.Logger = testing::QuietLogger();
  ASSERT_TRUE(NewWithConfig(cfg, &patterns).has_value());
  ASSERT_EQ(patterns.back(), "/");  // the web client's catch-all, not part of the API
  patterns.pop_back();
  EXPECT_EQ(described, std::set<std::string>(patterns.begin(), patterns.end()));
}

TEST_F(OpenAPI, ServedAsKept) {
  std::ifstream in(std::string(PELLOR_SOURCE_DIR) + "/backend/router/openapi.json", std::ios::binary);
  std::ostringstream kept;
  kept << in.rdbuf();
  auto rec = Do("GET", "/api/openapi.json");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.header().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(rec.body(), kept.str());
  EXPECT_EQ(JSON(rec).at("openapi").as_string(), "3.1.0");
}

}  // namespace
}  // namespace pellor::router
