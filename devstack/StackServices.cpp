#include "StackServices.h"

#include <cstdlib>
#include <regex>

namespace {

std::string trimmed(std::string text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    return text.substr(start);
}

bool web_address(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

} // namespace

std::optional<StackServices> StackServices::from_process_environment(std::string* error)
{
    return from(
        [](const char* name) {
            const char* value = std::getenv(name);
            return std::string(value ? value : "");
        },
        error);
}

std::optional<StackServices> StackServices::from(const Lookup& environment, std::string* error)
{
    auto get = [&](const char* name) { return trimmed(environment(name)); };
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    StackServices out;

    if (const std::string chat_url = get("OPENAI_BASE_URL"); !chat_url.empty()) {
        if (!web_address(chat_url))
            return fail("OPENAI_BASE_URL must be an http or https address, such as https://api.openai.com/v1");
        out.chat.own = true;
        out.chat.base_url = chat_url;
        out.chat.key = get("CHAT_GPT_KEY");
        if (out.chat.key.empty())
            out.chat.key = get("OPENAI_API_KEY");
        if (out.chat.key.empty())
            return fail("OPENAI_BASE_URL names your chat service, but no key is set: set CHAT_GPT_KEY (or "
                        "OPENAI_API_KEY); a local server that needs no key takes any text");
        if (const std::string model = get("Gpt_ID"); !model.empty())
            out.chat.model = model;
    }

    const std::string engine = get("LUMETTO_STACK_PICTURES");
    const std::string service = get("STABLE_DIFF_BASE_URL");
    if (!engine.empty() && !service.empty())
        return fail("both LUMETTO_STACK_PICTURES and STABLE_DIFF_BASE_URL name a picture service; keep one");
    if (!engine.empty()) {
        static const std::regex form(R"((a1111|openai-images):(.+))");
        std::smatch match;
        if (!std::regex_match(engine, match, form) || !web_address(match[2].str()))
            return fail("LUMETTO_STACK_PICTURES takes a1111:http://HOST:PORT or openai-images:BASE_URL, not " +
                        shown(engine));
        out.pictures.kind = Pictures::Gateway;
        out.pictures.engine = match[1].str() == "a1111" ? PictureGateway::Engine::A1111 : PictureGateway::Engine::OpenAIImages;
        out.pictures.base_url = match[2].str();
        out.pictures.key = get("LUMETTO_STACK_PICTURES_KEY");
        out.pictures.model = get("LUMETTO_STACK_PICTURES_MODEL");
    } else if (!service.empty()) {
        if (!web_address(service))
            return fail("STABLE_DIFF_BASE_URL must be an http or https address");
        out.pictures.kind = Pictures::Service;
        out.pictures.base_url = service;
        out.pictures.key = get("STABLE_DIFF_KEY_A");
        if (out.pictures.key.empty())
            return fail("STABLE_DIFF_BASE_URL names your text-to-image service, but STABLE_DIFF_KEY_A, its key, is not set");
    }

    const std::string client_id = get("SPOTIFY_CLIENT_ID");
    const std::string client_secret = get("SPOTIFY_CLIENT_SECRET");
    if (client_id.empty() != client_secret.empty())
        return fail("your Spotify app needs both SPOTIFY_CLIENT_ID and SPOTIFY_CLIENT_SECRET; set both, or neither "
                    "for the local Spotify");
    if (!client_id.empty()) {
        out.spotify.own = true;
        out.spotify.client_id = client_id;
        out.spotify.client_secret = client_secret;
        if (const std::string accounts = get("SPOTIFY_ACCOUNTS_BASE_URL"); !accounts.empty())
            out.spotify.accounts_url = accounts;
        if (const std::string api = get("SPOTIFY_API_BASE_URL"); !api.empty())
            out.spotify.api_url = api;
        out.spotify.redirect_url = get("SPOTIFY_REDIRECT_URL");
        if (!web_address(out.spotify.accounts_url) || !web_address(out.spotify.api_url))
            return fail("SPOTIFY_ACCOUNTS_BASE_URL and SPOTIFY_API_BASE_URL must be http or https addresses");
    }
    return out;
}

std::string StackServices::shown(const std::string& url)
{
    static const std::regex userinfo(R"(^([a-zA-Z][a-zA-Z0-9+.-]*://)[^/@]*@)");
    std::string out = std::regex_replace(url, userinfo, "$1");
    const size_t query = out.find_first_of("?#");
    if (query != std::string::npos)
        out.erase(query);
    return out;
}

std::vector<std::pair<std::string, std::string>> StackServices::described() const
{
    const std::string stand_in = "local stand-in";
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("chat", chat.own ? shown(chat.base_url) + " (model " + chat.model + ")" : stand_in);
    switch (pictures.kind) {
    case Pictures::StandIn:
        out.emplace_back("pictures", stand_in);
        break;
    case Pictures::Service:
        out.emplace_back("pictures", shown(pictures.base_url));
        break;
    case Pictures::Gateway:
        out.emplace_back("pictures", shown(pictures.base_url) + " (" + PictureGateway::name_of(pictures.engine) +
                                         ", through the stack's picture gateway)");
        break;
    }
    out.emplace_back("Spotify", spotify.own ? "your Spotify app, at " + shown(spotify.accounts_url) + " and " +
                                                  shown(spotify.api_url)
                                            : stand_in);
    return out;
}
