// Several picture requests at once through the gateway: each gets its own
// picture, kept under its own address.
#include "PictureGateway.h"

#include "A1111StandIn.h"
#include "support/TempDir.h"

#include <httplib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;

TEST(PictureGatewayConcurrency, RequestsAtOnceGetPicturesOfTheirOwn)
{
    A1111StandIn engine;
    TempDir dir;
    PictureGateway::Options options;
    options.engine = PictureGateway::Engine::A1111;
    options.engine_url = engine.base_url();
    options.pictures_dir = dir.file("pictures");
    options.kept_bytes = 600000; // a few pictures: the oldest go while others come
    PictureGateway gateway(options);

    std::mutex mutex;
    std::set<std::string> addresses;
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", gateway.server().port());
            client.set_read_timeout(60, 0);
            for (int i = 0; i < 3; ++i) {
                const json body = {{"key", "k"}, {"prompt", "picture " + std::to_string(c) + "-" + std::to_string(i)},
                                   {"width", 256}, {"height", 180}};
                const auto answer = client.Post(PictureGateway::kPath, body.dump(), "application/json");
                ASSERT_TRUE(answer && answer->status == 200);
                const json parsed = json::parse(answer->body, nullptr, false);
                ASSERT_TRUE(parsed.contains("output"));
                std::lock_guard<std::mutex> lock(mutex);
                addresses.insert(parsed["output"][0].get<std::string>());
            }
        });
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(addresses.size(), 12u);
    EXPECT_EQ(gateway.generation_count(), 12u);
    EXPECT_EQ(gateway.prompts().size(), 12u);
}
