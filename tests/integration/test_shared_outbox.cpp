// Two agents sharing one outbox folder (a shared home): every waiting result is posted once, not
// once per agent. And a long outbox drains with the folder listed once per pass.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "CycleFixture.h"
#include "core/delivery/Outbox.h"
#include "core/delivery/ResultSender.h"

using nlohmann::json;

namespace {

class QuietListener : public DeliveryListener {
  public:
    void OnDeliveryLog(const std::string&, const std::string&) override {}
    void OnOutboxCount(int count) override { last = count; }
    std::atomic<int> last{-1};
};

std::string SpecIdOf(const json& request) {
    for (const auto& part : request.value("parts", json::array()))
        if (part["name"] == "spec_id") return part.value("content", "");
    return "";
}

}  // namespace

TEST_F(CycleFixture, TwoAgentsOnOneOutboxPostEachEntryOnce) {
    // Each POST takes a moment, so both senders are busy in the folder at the same time.
    StartServer({{"build", Build(7)},
                 {"scripts", {{"report", json::array({{{"count", json::array({1, nullptr})}, {"delay_ms", 20}}})}}}});
    const std::string folder = work / "outbox";
    Outbox box(folder);
    AgentSettings settings = Settings(server->Url());
    const int entries = 60;
    for (int i = 0; i < entries; ++i) {
        ResultForm form = MakeResultForm(settings, 7, 1000 + i, "test_x.py", "<testsuite/>", "");
        form.createdMs = WallClockMs() - 1000 + i;
        std::string error;
        ASSERT_NE(box.Store(form, &error), "") << error;
    }
    ResultSender::Options options;
    options.firstResendMs = 50;
    QuietListener one, two;
    ResultSender a(folder, one, options), b(folder, two, options);
    a.Start();
    b.Start();
    bool drained = false;
    for (int waited = 0; waited < 60000 && !drained; waited += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        drained = box.Count() == 0;
    }
    // Room for a second post of any entry to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    a.Stop();
    b.Stop();
    ASSERT_TRUE(drained) << box.Count() << " entries left";
    std::map<std::string, int> posts;
    for (const json& r : server->Requests(FakeBuildServer::Report)) ++posts[SpecIdOf(r)];
    EXPECT_EQ(posts.size(), static_cast<size_t>(entries));
    for (const auto& [spec, count] : posts) EXPECT_EQ(count, 1) << "spec " << spec << " posted " << count << " times";
}
