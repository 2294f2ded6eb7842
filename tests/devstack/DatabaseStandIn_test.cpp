// The Realtime Database stand-in kept in a file, as the local stack keeps
// the users' records from one run to the next.
#include "DatabaseStandIn.h"

#include "support/TempDir.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

namespace {

const char* const kNamespace = "lumetto-test";

// A REST call as the database's clients make it; the status.
int call(DatabaseStandIn& database, const std::string& method, const std::string& path, const std::string& body = "")
{
    httplib::Client client("127.0.0.1", database.server().port());
    client.set_read_timeout(30, 0);
    client.set_write_timeout(30, 0);
    httplib::Request request;
    request.method = method;
    request.path = "/" + path + ".json?ns=" + kNamespace;
    request.headers = {{"Authorization", "Bearer owner"}};
    request.body = body;
    if (!body.empty())
        request.headers.emplace("Content-Type", "application/json");
    const httplib::Result answer = client.send(request);
    return answer ? answer->status : 0;
}

json file_tree(const std::string& path)
{
    return json::parse(read_file(path), nullptr, false);
}

class DatabaseStandInTest : public ::testing::Test {
protected:
    std::unique_ptr<DatabaseStandIn> open_database(std::string* note = nullptr)
    {
        auto database = std::make_unique<DatabaseStandIn>(DatabaseStandIn::Mode::Emulator, kNamespace);
        std::string ignored;
        database->keep_in_file(file(), note ? note : &ignored);
        return database;
    }
    std::string file() const { return dir.file("state/database.json"); }

    TempDir dir;
};

} // namespace

TEST_F(DatabaseStandInTest, EveryChangeIsWrittenBeforeItIsAnsweredAndReadAtTheNextStart)
{
    auto database = open_database();
    const struct {
        const char* method;
        const char* path;
        const char* body;
        json expected;
    } steps[] = {
        {"PUT", "users/u1", R"({"email":"a@b.example","age":30})", {{"users", {{"u1", {{"email", "a@b.example"}, {"age", 30}}}}}}},
        {"PATCH", "users/u1", R"({"age":null,"info/platform":"apple"})",
         {{"users", {{"u1", {{"email", "a@b.example"}, {"info", {{"platform", "apple"}}}}}}}}},
        {"PUT", "appleTempToken", R"({"token":"t","expiry":5})",
         {{"users", {{"u1", {{"email", "a@b.example"}, {"info", {{"platform", "apple"}}}}}}},
          {"appleTempToken", {{"token", "t"}, {"expiry", 5}}}}},
        {"DELETE", "users/u1/info", "", {{"users", {{"u1", {{"email", "a@b.example"}}}}}, {"appleTempToken", {{"token", "t"}, {"expiry", 5}}}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.method) + " " + step.path);
        ASSERT_EQ(call(*database, step.method, step.path, step.body), 200);
        EXPECT_EQ(file_tree(file()), step.expected);
    }
    database.reset();

    database = open_database();
    EXPECT_EQ(database->tree(), steps[3].expected);
    EXPECT_EQ(database->value_at("users/u1/email"), "a@b.example");
}

TEST_F(DatabaseStandInTest, AFileThatDoesNotParseIsKeptAsideAndTheTreeStartsEmpty)
{
    dir.write("state/database.json", R"({"users":{"u1":{"email":"a@b.exa)");
    std::string note;
    auto database = open_database(&note);
    EXPECT_NE(note.find("could not be read"), std::string::npos) << note;
    EXPECT_TRUE(database->tree().is_null());
    ASSERT_EQ(call(*database, "PUT", "users/u2", R"({"email":"c@d.example"})"), 200);
    EXPECT_EQ(read_file(file() + ".unreadable"), R"({"users":{"u1":{"email":"a@b.exa)");
    EXPECT_EQ(file_tree(file())["users"]["u2"]["email"], "c@d.example");
}

// The file is replaced whole: whoever reads it (or a program killed while
// it writes) finds the old tree or the new one, never a part of one.
TEST_F(DatabaseStandInTest, EveryReadOfTheFileFindsAWholeTree)
{
    auto database = open_database();
    // Large enough that writing the file takes a while.
    const std::string filler(200000, 'x');
    std::atomic<bool> writing{true};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i)
                call(*database, "PUT", "users/w" + std::to_string(w),
                     json{{"round", i}, {"filler", filler}}.dump());
        });
    size_t reads = 0;
    size_t torn = 0;
    std::thread reader([&] {
        while (writing.load()) {
            const std::string text = read_file(file());
            if (text.empty())
                continue;
            ++reads;
            if (json::parse(text, nullptr, false).is_discarded())
                ++torn;
        }
    });
    for (std::thread& writer : writers)
        writer.join();
    writing = false;
    reader.join();
    EXPECT_GT(reads, 50u);
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
    const json last = file_tree(file());
    for (int w = 0; w < 3; ++w)
        EXPECT_EQ(last["users"]["w" + std::to_string(w)].value("round", -1), 39);
}

TEST_F(DatabaseStandInTest, AWriteThatWouldPassTheCapIsRefusedAndChangesNothing)
{
    auto database = open_database();
    const std::string value = json(std::string(15u << 20, 'v')).dump();
    int written = 0;
    for (; written < 5; ++written)
        if (call(*database, "PUT", "big/" + std::to_string(written), value) != 200)
            break;
    EXPECT_EQ(written, static_cast<int>(DatabaseStandIn::kMaxTreeBytes / (15u << 20)));
    EXPECT_EQ(call(*database, "PUT", "big/" + std::to_string(written), value), 413);
    EXPECT_EQ(database->value_at("big").size(), static_cast<size_t>(written));
    EXPECT_EQ(file_tree(file())["big"].size(), static_cast<size_t>(written));
    EXPECT_EQ(call(*database, "PUT", "small", R"("fits")"), 200) << "smaller writes still go";
}
