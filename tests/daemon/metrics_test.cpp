// qord's metrics: what a client sends cannot grow the number of series, and
// every request is counted with the status of its answer.
#include "metrics.hpp"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "wire.hpp"

namespace {

// A request frame: header, object, the member's name (u32 length with its
// NUL, the bytes, the NUL).
std::vector<uint8_t> request(uint8_t op, uint32_t id, const std::string &name) {
  // Sized at once and filled in place (zeroed, so the NUL is there): GCC 12
  // at -O2 takes growing a vector this small for a write out of bounds.
  constexpr size_t kName = zc::wire::kHeaderSize + 8 + 4;
  std::vector<uint8_t> frame(kName + name.size() + 1);
  zc::wire::put_u32(frame.data() + kName - 4, static_cast<uint32_t>(name.size() + 1));
  std::copy(name.begin(), name.end(), frame.begin() + kName);
  zc::wire::put_header(frame.data(), frame.size() - zc::wire::kHeaderSize, id,
                       static_cast<zc::wire::Op>(op));
  return frame;
}

// The values a label takes on the lines of one metric.
std::set<std::string> label_values(const std::string &text, const std::string &metric,
                                   const std::string &label) {
  std::set<std::string> values;
  std::istringstream lines(text);
  const std::string start = metric + "{" + label + "=\"";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(start, 0) == 0)
      values.insert(line.substr(start.size(), line.find('"', start.size()) - start.size()));
  return values;
}

TEST(Metrics, MethodLabelsAreBoundedAndPlainWhateverClientsSend) {
  qord::RequestMetrics metrics;
  for (int k = 0; k < 300; ++k) {
    const auto frame = request(zc::wire::kInvoke, 1, "method" + std::to_string(k));
    qord::RequestMetrics::Timer timer(&metrics, frame.data(), frame.size());
  }
  for (const char *hostile : {"a\"b", "line\nbreak", "x{y}", ""}) {
    const auto frame = request(zc::wire::kInvoke, 1, hostile);
    qord::RequestMetrics::Timer timer(&metrics, frame.data(), frame.size());
  }
  const auto truncated = request(zc::wire::kGet, 1, "state");
  { qord::RequestMetrics::Timer timer(&metrics, truncated.data(), zc::wire::kHeaderSize + 10); }
  std::string text;
  metrics.render(text);
  const auto methods = label_values(text, "qord_request_duration_seconds_count", "method");
  EXPECT_EQ(methods.size(), qord::RequestMetrics::kMaxMethods + 1);
  EXPECT_EQ(methods.count("other"), 1u);
  for (const auto &method : methods)
    EXPECT_EQ(method.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos)
        << method;
  EXPECT_NE(text.find("qord_request_duration_seconds_count{method=\"other\"} 209"),
            std::string::npos);
}

TEST(Metrics, EachRequestCountsWithItsAnswersStatus) {
  qord::RequestMetrics metrics;
  const struct {
    uint8_t op;
    const char *name;
    uint32_t status;  // of the answer; none for unsubscribe
    const char *series;
  } cases[] = {
      {zc::wire::kInvoke, "enable", ZCE_SERVER_OBJECT, "method=\"enable\",result=\"object_error\""},
      {zc::wire::kGet, "state", ZCE_OK, "method=\"get_state\",result=\"ok\""},
      {zc::wire::kLookup, "", ZCE_SERVER_PRIV, "method=\"lookup\",result=\"priv\""},
      {zc::wire::kUnsubscribe, "", 0, "method=\"unsubscribe\",result=\"no_answer\""},
      {zc::wire::kInvoke, "import", ZCE_OK, "method=\"import\",result=\"ok\""},
  };
  uint32_t id = 7;
  for (const auto &c : cases) {
    const auto frame = request(c.op, ++id, c.name);
    qord::RequestMetrics::Timer timer(&metrics, frame.data(), frame.size());
    if (c.op == zc::wire::kUnsubscribe) continue;
    // Its answer, and then one to another request, which is not this one's.
    uint8_t other[13], answer[13];
    zc::wire::put_header(other, 4, id + 100, zc::wire::kAnswer);
    zc::wire::put_u32(other + 9, ZCE_SERVER_ILLEGAL);
    zc::wire::put_header(answer, 4, id, zc::wire::kAnswer);
    zc::wire::put_u32(answer + 9, c.status);
    iovec split[] = {{answer, 6}, {answer + 6, sizeof answer - 6}};  // pieces split anywhere
    qord::RequestMetrics::note_answer(split, 2);
    iovec pieces[] = {{other, sizeof other}};
    qord::RequestMetrics::note_answer(pieces, 1);
  }
  std::string text;
  metrics.render(text);
  for (const auto &c : cases)
    EXPECT_NE(text.find(std::string("qord_requests_total{") + c.series + "} 1"), std::string::npos)
        << c.series << "\n"
        << text;
  EXPECT_NE(text.find("qord_imports_total{result=\"imported\"} 1"), std::string::npos);
  EXPECT_EQ(text.find("illegal"), std::string::npos);
}

TEST(Metrics, UidSeriesAreBoundedAndTheRestSummed) {
  qord::MetricsScrape scrape;
  for (uid_t uid = 1000; uid < 1100; ++uid) scrape.usage.push_back({uid, 2, 10});
  scrape.usage.push_back({0, 50, 1});
  const auto text = qord::render_metrics(scrape);
  const auto uids = label_values(text, "qord_connections", "uid");
  EXPECT_EQ(uids.size(), qord::kMaxUidSeries + 1);
  EXPECT_EQ(uids.count("0"), 1u) << "the uid holding most connections has a series";
  // 101 uids: 32 shown, 69 summed.
  EXPECT_NE(text.find("qord_connections{uid=\"other\"} 138"), std::string::npos) << text;
  EXPECT_NE(text.find("qord_queued_bytes{uid=\"other\"} 690"), std::string::npos);
}

}  // namespace
