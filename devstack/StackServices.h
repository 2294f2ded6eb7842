#pragma once

#include "PictureGateway.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

// Which outside services of the local stack are the user's own, read from
// the environment the stack is started with. Each service is a stand-in of
// the stack unless the environment names the real one:
//  - chat: OPENAI_BASE_URL with a key (CHAT_GPT_KEY, or OPENAI_API_KEY as its
//    alias): OpenAI itself or any OpenAI-compatible server; Gpt_ID names the
//    model when the default is not wanted;
//  - pictures: STABLE_DIFF_BASE_URL with STABLE_DIFF_KEY_A (the product's
//    text-to-image service), or LUMETTO_STACK_PICTURES=a1111:URL or
//    openai-images:URL (an engine the stack's picture gateway speaks to;
//    LUMETTO_STACK_PICTURES_KEY and LUMETTO_STACK_PICTURES_MODEL for the
//    latter);
//  - Spotify: SPOTIFY_CLIENT_ID with SPOTIFY_CLIENT_SECRET (the user's
//    Spotify app, at the Spotify services or at SPOTIFY_ACCOUNTS_BASE_URL and
//    SPOTIFY_API_BASE_URL when those are set).
class StackServices {
public:
    static constexpr const char* kDefaultChatModel = "gpt-4.1-nano";
    static constexpr const char* kSpotifyAccounts = "https://accounts.spotify.com";
    static constexpr const char* kSpotifyApi = "https://api.spotify.com/v1";

    struct Chat {
        bool own = false;
        std::string base_url;
        std::string key;
        std::string model = kDefaultChatModel;
    };
    enum class Pictures { StandIn, Service, Gateway };
    struct PictureService {
        Pictures kind = Pictures::StandIn;
        std::string base_url;                               // the service or the engine
        std::string key;                                    // the service's key or the engine's
        PictureGateway::Engine engine = PictureGateway::Engine::A1111;
        std::string model;                                  // the engine's model, when named
    };
    struct Spotify {
        bool own = false;
        std::string client_id;
        std::string client_secret;
        std::string accounts_url = kSpotifyAccounts;
        std::string api_url = kSpotifyApi;
        std::string redirect_url;                           // empty: the stack's loopback address
    };

    using Lookup = std::function<std::string(const char* name)>;
    // Reads the settings; nothing, with `error` saying what is wrong, for a
    // setting that names a service only half (an address without its key).
    static std::optional<StackServices> from(const Lookup& environment, std::string* error);
    static std::optional<StackServices> from_process_environment(std::string* error);

    Chat chat;
    PictureService pictures;
    Spotify spotify;

    // For the welcome: each service as "local stand-in" or the address it
    // uses (never a key).
    std::vector<std::pair<std::string, std::string>> described() const;
    // An address as it may be shown: without the user and password it may
    // carry, and without its query.
    static std::string shown(const std::string& url);
};
