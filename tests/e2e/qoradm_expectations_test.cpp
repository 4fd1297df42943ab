// End-to-end tests of what a new administrator expects of qoradm: a service
// standing for its one instance, options that take their value, the values
// an instance runs with, round trips that keep every layer, predicates for
// scripts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qoradm_fixture.hpp"

namespace {

using nlohmann::json;
using qortest::Qoradm;

// An instance runs with its service's values under its own: prop get and
// prop list show them and say whose each is.
TEST_F(Qoradm, AnInstanceShowsTheValuesItRunsWithAndWhoseTheyAre) {
  auto get = qoradm({"prop", "get", "network/web:default", "httpd/port"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "80\n");
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/document_root", "astring", "/www"}).status,
            0);
  auto props = qoradm_json({"prop", "list", "network/web:staging", "httpd"});
  std::map<std::string, std::pair<json, std::string>> by_name;
  for (const auto &prop : props) by_name[prop["name"]] = {prop["values"], prop["from"]};
  EXPECT_EQ(by_name["httpd/port"], std::make_pair(json({8080}), std::string("instance manifest")));
  EXPECT_EQ(by_name["httpd/document_root"],
            std::make_pair(json({"/www"}), std::string("service admin")));
  auto text = qoradm({"prop", "list", "network/web:default"});
  EXPECT_NE(text.out.find("httpd/port"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("FROM"), std::string::npos) << text.out;
}

}  // namespace
