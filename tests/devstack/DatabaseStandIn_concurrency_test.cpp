// Many clients write the database at once while it keeps its file: no
// change is lost, and the file ends as the tree.
#include "DatabaseStandIn.h"

#include "support/TempDir.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

TEST(DatabaseStandInConcurrency, WritersAtOnceLoseNoChangeAndTheFileEndsAsTheTree)
{
    TempDir dir;
    const std::string file = dir.file("database.json");
    DatabaseStandIn database(DatabaseStandIn::Mode::Emulator, "lumetto-test");
    std::string note;
    database.keep_in_file(file, &note);
    constexpr int kWriters = 6;
    constexpr int kRounds = 30;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            httplib::Client client("127.0.0.1", database.server().port());
            client.set_read_timeout(30, 0);
            const httplib::Headers owner = {{"Authorization", "Bearer owner"}};
            const std::string path = "/users/w" + std::to_string(w);
            for (int i = 0; i < kRounds; ++i) {
                const bool patch = i % 2 == 1;
                const std::string body = json{{"round", i}, {"by", w}}.dump();
                const auto answer = patch ? client.Patch((path + ".json?ns=lumetto-test").c_str(), owner, body, "application/json")
                                          : client.Put((path + ".json?ns=lumetto-test").c_str(), owner, body, "application/json");
                ASSERT_TRUE(answer && answer->status == 200);
            }
        });
    for (std::thread& writer : writers)
        writer.join();
    const json tree = database.tree();
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(tree["users"]["w" + std::to_string(w)].value("round", -1), kRounds - 1);
    EXPECT_EQ(json::parse(read_file(file), nullptr, false), tree);
}

// The same through the stand-in's own calls, on threads of ours: the HTTP
// library's threads are not built for ThreadSanitizer, which passes over
// what runs below them.
TEST(DatabaseStandInConcurrency, ChangesFromThreadsOfOursAreWrittenInOrder)
{
    TempDir dir;
    const std::string file = dir.file("database.json");
    DatabaseStandIn database;
    std::string note;
    database.keep_in_file(file, &note);
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 30; ++i)
                database.put("users/w" + std::to_string(w) + "/round", i);
        });
    for (std::thread& writer : writers)
        writer.join();
    const json tree = database.tree();
    for (int w = 0; w < 6; ++w)
        EXPECT_EQ(tree["users"]["w" + std::to_string(w)].value("round", -1), 29);
    EXPECT_EQ(json::parse(read_file(file), nullptr, false), tree);
}
