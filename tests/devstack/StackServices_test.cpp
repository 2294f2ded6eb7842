// Which services of the local stack are the user's own, from the settings
// of the environment the stack starts in.
#include "StackServices.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Environment = std::map<std::string, std::string>;
using Pictures = StackServices::Pictures;

std::optional<StackServices> services_of(const Environment& environment, std::string* error)
{
    return StackServices::from(
        [&](const char* name) {
            const auto it = environment.find(name);
            return it == environment.end() ? std::string() : it->second;
        },
        error);
}

} // namespace

TEST(StackServicesTest, EachServiceIsAStandInUntilTheEnvironmentNamesTheRealOne)
{
    std::string error;
    const std::optional<StackServices> none = services_of({{"CHAT_GPT_KEY", "sk-only-a-key"}, {"OPENAI_API_KEY", "sk-x"},
                                                           {"STABLE_DIFF_KEY_A", "sd-x"}, {"Gpt_ID", "llama3.2"}},
                                                          &error);
    ASSERT_TRUE(none) << error;
    EXPECT_FALSE(none->chat.own) << "a key alone does not send the demo's requests anywhere";
    EXPECT_EQ(none->chat.model, "gpt-4.1-nano");
    EXPECT_EQ(none->pictures.kind, Pictures::StandIn);
    EXPECT_FALSE(none->spotify.own);
    for (const auto& [service, where] : none->described())
        EXPECT_EQ(where, "local stand-in") << service;
}

TEST(StackServicesTest, TheUsersOwnServicesAreTakenWithTheirKeys)
{
    const struct {
        const char* name;
        Environment environment;
        std::function<void(const StackServices&)> check;
    } cases[] = {
        {"OpenAI itself",
         {{"OPENAI_BASE_URL", "https://api.openai.com/v1"}, {"CHAT_GPT_KEY", "sk-proj-1"}},
         [](const StackServices& s) {
             EXPECT_TRUE(s.chat.own);
             EXPECT_EQ(s.chat.base_url, "https://api.openai.com/v1");
             EXPECT_EQ(s.chat.key, "sk-proj-1");
             EXPECT_EQ(s.chat.model, "gpt-4.1-nano");
         }},
        {"a local server, the key by its alias, another model",
         {{"OPENAI_BASE_URL", " http://127.0.0.1:11434/v1 "}, {"OPENAI_API_KEY", "ollama"}, {"Gpt_ID", "llama3.2"}},
         [](const StackServices& s) {
             EXPECT_EQ(s.chat.base_url, "http://127.0.0.1:11434/v1");
             EXPECT_EQ(s.chat.key, "ollama");
             EXPECT_EQ(s.chat.model, "llama3.2");
         }},
        {"CHAT_GPT_KEY before its alias",
         {{"OPENAI_BASE_URL", "http://127.0.0.1:8000/v1"}, {"CHAT_GPT_KEY", "first"}, {"OPENAI_API_KEY", "second"}},
         [](const StackServices& s) { EXPECT_EQ(s.chat.key, "first"); }},
        {"the text-to-image service",
         {{"STABLE_DIFF_BASE_URL", "https://sd.example"}, {"STABLE_DIFF_KEY_A", "sd-key"}},
         [](const StackServices& s) {
             EXPECT_EQ(s.pictures.kind, Pictures::Service);
             EXPECT_EQ(s.pictures.key, "sd-key");
         }},
        {"a web UI through the gateway",
         {{"LUMETTO_STACK_PICTURES", "a1111:http://127.0.0.1:7860"}},
         [](const StackServices& s) {
             EXPECT_EQ(s.pictures.kind, Pictures::Gateway);
             EXPECT_EQ(s.pictures.engine, PictureGateway::Engine::A1111);
             EXPECT_EQ(s.pictures.base_url, "http://127.0.0.1:7860");
         }},
        {"an images API through the gateway",
         {{"LUMETTO_STACK_PICTURES", "openai-images:https://api.openai.com/v1"},
          {"LUMETTO_STACK_PICTURES_KEY", "sk-img"},
          {"LUMETTO_STACK_PICTURES_MODEL", "dall-e-3"}},
         [](const StackServices& s) {
             EXPECT_EQ(s.pictures.engine, PictureGateway::Engine::OpenAIImages);
             EXPECT_EQ(s.pictures.key, "sk-img");
             EXPECT_EQ(s.pictures.model, "dall-e-3");
         }},
        {"a Spotify app at Spotify",
         {{"SPOTIFY_CLIENT_ID", "my-app"}, {"SPOTIFY_CLIENT_SECRET", "my-secret"}},
         [](const StackServices& s) {
             EXPECT_TRUE(s.spotify.own);
             EXPECT_EQ(s.spotify.accounts_url, "https://accounts.spotify.com");
             EXPECT_EQ(s.spotify.api_url, "https://api.spotify.com/v1");
             EXPECT_TRUE(s.spotify.redirect_url.empty()) << "the stack's loopback redirect";
         }},
        {"a Spotify app at other addresses",
         {{"SPOTIFY_CLIENT_ID", "my-app"}, {"SPOTIFY_CLIENT_SECRET", "my-secret"},
          {"SPOTIFY_ACCOUNTS_BASE_URL", "http://127.0.0.1:9740"}, {"SPOTIFY_API_BASE_URL", "http://127.0.0.1:9741/v1"}},
         [](const StackServices& s) {
             EXPECT_EQ(s.spotify.accounts_url, "http://127.0.0.1:9740");
             EXPECT_EQ(s.spotify.api_url, "http://127.0.0.1:9741/v1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const std::optional<StackServices> services = services_of(c.environment, &error);
        ASSERT_TRUE(services) << error;
        c.check(*services);
        for (const auto& [service, where] : services->described()) {
            for (const auto& [name, value] : c.environment) {
                if (name.find("KEY") != std::string::npos || name.find("SECRET") != std::string::npos) {
                    EXPECT_EQ(where.find(value), std::string::npos) << service << " shows " << name;
                }
            }
        }
    }
}

TEST(StackServicesTest, AServiceNamedOnlyHalfIsAnErrorThatSaysWhatIsMissing)
{
    const struct {
        Environment environment;
        const char* said;
    } cases[] = {
        {{{"OPENAI_BASE_URL", "http://127.0.0.1:11434/v1"}}, "no key is set"},
        {{{"OPENAI_BASE_URL", "127.0.0.1:11434"}, {"CHAT_GPT_KEY", "k"}}, "http or https"},
        {{{"STABLE_DIFF_BASE_URL", "https://sd.example"}}, "STABLE_DIFF_KEY_A"},
        {{{"LUMETTO_STACK_PICTURES", "comfyui:http://127.0.0.1:8188"}}, "a1111:http://HOST:PORT or openai-images:BASE_URL"},
        {{{"LUMETTO_STACK_PICTURES", "a1111:127.0.0.1:7860"}}, "a1111:http://HOST:PORT"},
        {{{"LUMETTO_STACK_PICTURES", "a1111:http://127.0.0.1:7860"}, {"STABLE_DIFF_BASE_URL", "https://sd.example"},
          {"STABLE_DIFF_KEY_A", "k"}},
         "keep one"},
        {{{"SPOTIFY_CLIENT_ID", "my-app"}}, "both SPOTIFY_CLIENT_ID and SPOTIFY_CLIENT_SECRET"},
        {{{"SPOTIFY_CLIENT_SECRET", "s"}}, "both SPOTIFY_CLIENT_ID and SPOTIFY_CLIENT_SECRET"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(services_of(c.environment, &error));
        EXPECT_NE(error.find(c.said), std::string::npos) << error;
    }
}

TEST(StackServicesTest, TheWelcomeNamesEachAddressWithoutItsCredentials)
{
    std::string error;
    const std::optional<StackServices> services = services_of(
        {{"OPENAI_BASE_URL", "http://127.0.0.1:11434/v1"}, {"CHAT_GPT_KEY", "k"}, {"Gpt_ID", "llama3.2"},
         {"LUMETTO_STACK_PICTURES", "a1111:http://webui:hunter2@127.0.0.1:7860"},
         {"SPOTIFY_CLIENT_ID", "my-app"}, {"SPOTIFY_CLIENT_SECRET", "my-secret"}},
        &error);
    ASSERT_TRUE(services) << error;
    const auto list = services->described();
    const std::map<std::string, std::string> described(list.begin(), list.end());
    EXPECT_EQ(described.at("chat"), "http://127.0.0.1:11434/v1 (model llama3.2)");
    EXPECT_EQ(described.at("pictures"), "http://127.0.0.1:7860 (AUTOMATIC1111 web UI, through the stack's picture gateway)");
    EXPECT_EQ(described.at("Spotify"), "your Spotify app, at https://accounts.spotify.com and https://api.spotify.com/v1");
    EXPECT_EQ(StackServices::shown("https://sd.example/base?key=secret#x"), "https://sd.example/base");
}
