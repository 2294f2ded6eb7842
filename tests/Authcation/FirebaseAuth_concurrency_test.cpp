// Stores on several threads at once, as the Apple Music source reads the
// now-playing record on the loop thread while windows use their own stores.

#include "Authcation/FirebaseAuth.h"

#include "support/AccountsRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using nlohmann::json;

TEST(FirebaseAuthConcurrency, StoresOnSeveralThreadsAnswerIndependently)
{
    AccountsRig rig;
    rig.database.set_tree({{"users",
                            {{"u1", {{"email", "a@example.com"}, {"user_id", "a"},
                                     {"player", {{"apple", {{"nowPlaying", {{"durationMs", 1000}}}}}}}}}}}});
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&wrong] {
            for (int i = 0; i < 15; ++i) {
                FirebaseAuth store;
                const DbResult now_playing = store.db_ref.child("u1/player/apple/nowPlaying").get();
                if (!now_playing.ok() || now_playing.value.value("durationMs", 0) != 1000)
                    ++wrong;
                if (store.is_value_unique("email", "a@example.com"))
                    ++wrong;
            }
        });
    }
    FirebaseAuth writer;
    for (int i = 0; i < 15; ++i)
        EXPECT_TRUE(writer.store_platform("u1", i % 2 ? "apple" : "null").ok());
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(writer.stored_platform("u1").platform_or_null(), "null");
}
