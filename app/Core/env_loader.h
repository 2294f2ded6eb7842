#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The backend's public client configuration, merged into the environment.
struct PublicConfig {
    // The answer's JSON object; empty when the fetch failed.
    nlohmann::json values = nlohmann::json::object();
    // Set when the merge stopped at a member it could not read (keys written
    // before it stay written); the caller logs it.
    std::string failure;
};

// Fetches BACKEND_BASE_URL + "/config/client" (8 s) and writes the non-empty
// values into the environment, overwriting what is there.
PublicConfig load_public_config();

// Where load_environment looks. The defaults come from the build: a
// development run uses app/Core of the source tree as its resource base, a
// packaged build the unpacked resource folder.
struct EnvLoaderPaths {
    bool packaged = false;
    std::string resource_base;
    std::string app_folder;

    static EnvLoaderPaths for_this_build();
};

// Loads envorment.env without overriding set variables, resolves the
// service-account and Apple key paths and prints the required-key report.
// Never fails.
void load_environment();
void load_environment(const EnvLoaderPaths& paths);
