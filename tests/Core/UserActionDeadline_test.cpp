#include "Core/UserActionDeadline.h"

#include "Core/HttpClient.h"
#include "StubServer.h"

#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

template <typename Result>
Result on_background_thread(const std::function<Result()>& work)
{
    Result result{};
    std::thread thread([&] { result = work(); });
    thread.join();
    return result;
}

// Runs `work` from inside a nested event loop, as a timer slot does while a
// modal dialog is open.
void inside_nested_loop(const std::function<void()>& work)
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        work();
        loop.quit();
    });
    loop.exec();
}

constexpr long kLongTimeoutMs = 30000;

} // namespace

TEST(UserActionDeadline, CallsOnTheGuiThreadGetAShortTimeOutAndOthersKeepTheirs)
{
    EXPECT_TRUE(UserActionDeadline::on_gui_thread());
    EXPECT_EQ(UserActionDeadline::call_timeout_ms(kLongTimeoutMs), UserActionDeadline::kCallMs);
    EXPECT_EQ(UserActionDeadline::call_timeout_ms(1200), 1200);

    EXPECT_FALSE(on_background_thread<bool>([] { return UserActionDeadline::on_gui_thread(); }));
    EXPECT_EQ(on_background_thread<long>([] {
                  const UserActionDeadline deadline(100); // does nothing here
                  UserActionDeadline::charge(500);
                  return UserActionDeadline::call_timeout_ms(kLongTimeoutMs);
              }),
              kLongTimeoutMs);
}

TEST(UserActionDeadline, CallsShareTheBudgetOfTheOpenDeadline)
{
    const UserActionDeadline deadline(3000);
    UserActionDeadline::charge(1000);
    EXPECT_EQ(UserActionDeadline::call_timeout_ms(kLongTimeoutMs), 2000);
    {
        // A nested deadline is bounded by what the outer one has left and
        // pays into it.
        const UserActionDeadline inner(5000);
        EXPECT_EQ(UserActionDeadline::call_timeout_ms(kLongTimeoutMs), 2000);
        UserActionDeadline::charge(500);
        EXPECT_EQ(inner.remaining_ms(), 4500);
    }
    EXPECT_EQ(deadline.remaining_ms(), 1500);
    UserActionDeadline::charge(5000);
    EXPECT_EQ(UserActionDeadline::call_timeout_ms(kLongTimeoutMs), 0);
}

TEST(UserActionDeadline, ANestedEventLoopStandsOnItsOwn)
{
    const UserActionDeadline deadline(1000);
    UserActionDeadline::charge(1000);
    long bare = -1;
    long own = -1;
    inside_nested_loop([&] {
        bare = UserActionDeadline::call_timeout_ms(kLongTimeoutMs);
        const UserActionDeadline poll(2000);
        UserActionDeadline::charge(300);
        own = UserActionDeadline::call_timeout_ms(kLongTimeoutMs);
    });
    EXPECT_EQ(bare, UserActionDeadline::kCallMs);
    EXPECT_EQ(own, 1700);
    EXPECT_EQ(deadline.remaining_ms(), 0);
    EXPECT_EQ(UserActionDeadline::call_timeout_ms(kLongTimeoutMs), 0);
}

class UserActionDeadlineHttp : public ::testing::Test {
protected:
    // Longer than a call may take on the GUI thread, shorter than the request's own time-out.
    static constexpr int kSlowAnswerMs = UserActionDeadline::kCallMs + 1500;

    HttpResponse get(const std::string& path) const { return HttpClient::get(server.base_url() + path, kLongTimeoutMs); }

    StubServer server;
};

TEST_F(UserActionDeadlineHttp, ASlowAnswerTimesOutOnTheGuiThreadButArrivesElsewhere)
{
    server.route("GET", "/slow", StubAnswer::delayed(kSlowAnswerMs, StubAnswer::text("late")));
    HttpResponse elsewhere;
    std::thread background([&] { elsewhere = get("/slow"); });
    const HttpResponse on_gui = get("/slow");
    background.join();

    EXPECT_FALSE(on_gui.transport_ok());
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error;
    EXPECT_EQ(elsewhere.body, "late");
}

TEST_F(UserActionDeadlineHttp, AnActionEndsWhenItsTimeIsSpent)
{
    server.route("GET", "/a", StubAnswer::delayed(1200, StubAnswer::text("a")));
    const UserActionDeadline deadline(2000);
    EXPECT_TRUE(get("/a").ok());                        // about 1.2 s of the 2 s
    EXPECT_FALSE(get("/a").transport_ok());             // gives up with what was left
    const HttpResponse spent = get("/a");               // nothing left: not even sent
    EXPECT_EQ(spent.error, UserActionDeadline::kNoTimeLeft);
    EXPECT_EQ(server.count("GET", "/a"), 2u);
}
