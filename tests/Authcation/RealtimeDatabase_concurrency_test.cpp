#include "Authcation/DatabaseTestRig.h"

#include "support/EnvGuard.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

constexpr int kThreads = 8;
constexpr int kRoundsPerThread = 15;

class RealtimeDatabaseConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.unset("FIREBASE_DATABASE_EMULATOR_HOST");
        db = rig.client();
        ASSERT_TRUE(db);
    }

    EnvGuard env;
    DatabaseTestRig rig;
    std::shared_ptr<RealtimeDatabase> db;
};

TEST_F(RealtimeDatabaseConcurrencyTest, ManyThreadsShareOneClientAndOneGrant)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            const DbRef mine = db->reference("users").child("uid-" + std::to_string(t));
            for (int round = 0; round < kRoundsPerThread; ++round) {
                const bool ok = mine.set({{"email", "u" + std::to_string(t) + "@x.com"}, {"age", round}}).ok() &&
                                mine.update({{"first_name", "N" + std::to_string(round)}}).ok() &&
                                mine.get().value.value("age", -1) == round &&
                                db->query_equal("users", "email", "u" + std::to_string(t) + "@x.com").value.size() == 1;
                if (!ok)
                    ++failures;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rig.tokens.grants_issued(), 1); // the threads waited for the first grant instead of each asking
    const json users = rig.database.value_at("users");
    ASSERT_TRUE(users.is_object());
    EXPECT_EQ(users.size(), static_cast<size_t>(kThreads));
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(users["uid-" + std::to_string(t)]["first_name"], "N" + std::to_string(kRoundsPerThread - 1));
}

TEST_F(RealtimeDatabaseConcurrencyTest, RenewalWhileOtherThreadsReadStaysSingleAndValid)
{
    rig.tokens.set_expires_in(600); // renewed 300 s before it lapses
    ASSERT_TRUE(db->set("shared", "value").ok());

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::array<std::atomic<int>, kThreads> reads{};
    std::vector<std::thread> readers;
    for (int t = 0; t < kThreads; ++t) {
        readers.emplace_back([this, t, &stop, &failures, &reads] {
            while (!stop.load()) {
                if (db->get("shared").value != "value")
                    ++failures;
                ++reads[t];
            }
        });
    }
    // Every reader finishes two reads after each step of the clock, so no
    // read is under way across two steps, however slowly the threads run: a
    // real request never lasts anywhere near the 300 s margin.
    const auto let_every_reader_read = [&reads] {
        std::array<int, kThreads> before{};
        for (int t = 0; t < kThreads; ++t)
            before[t] = reads[t].load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (int t = 0; t < kThreads; ++t)
            while (reads[t].load() < before[t] + 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The clock moves 1,500 s in steps of 150 s, past a renewal point every
    // other step; the stand-in refuses a token that lapsed.
    constexpr int kSteps = 10;
    for (int step = 0; step < kSteps; ++step) {
        rig.clock->advance(150);
        let_every_reader_read();
    }
    stop = true;
    for (auto& thread : readers)
        thread.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(rig.tokens.grants_issued(), 1 + kSteps / 2); // each renewal point
    EXPECT_LE(rig.tokens.grants_issued(), 1 + kSteps);     // one per clock step at most, not one per thread
}

TEST_F(RealtimeDatabaseConcurrencyTest, RevokedTokenIsRenewedOnceForAllThreads)
{
    ASSERT_TRUE(db->set("shared", "value").ok());
    rig.tokens.revoke_all();

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, &failures] {
            if (db->get("shared").value != "value")
                ++failures;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(rig.tokens.grants_issued(), 2);
}

} // namespace
