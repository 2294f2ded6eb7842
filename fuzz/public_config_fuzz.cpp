// The merge of the backend's public configuration, fed through the real
// fetch: the input's first byte picks the answer's status, the rest is the
// body. No crash, no undefined behaviour, and only the merge's own variables
// change.

#include "Core/Env.h"
#include "Core/RunLog.h"
#include "Core/env_loader.h"
#include "support/FuzzResponder.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const char* const kMergedVariables[] = {
    "FIREBASE_API_KEY",   "FIREBASE_PROJECT_ID",          "FIREBASE_AUTH_DOMAIN", "FIREBASE_STORAGE_BUCKET",
    "FIREBASE_MESSAGING_SENDER_ID", "FIREBASE_APP_ID",    "FIREBASE_DATABASE_URL", "SPOTIFY_CLIENT_ID",
    "SPOTIFY_REDIRECT_URL", "BACKEND_BASE_URL",
};

FuzzResponder& responder()
{
    static FuzzResponder* server = [] {
        RunLog::set_path("/dev/null");
        return new FuzzResponder();
    }();
    return *server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzResponder& server = responder();
    if (size == 0)
        return 0;
    server.set_answer(FuzzResponder::status_for(data[0]), std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    for (const char* variable : kMergedVariables)
        Env::unset(variable);
    Env::set("BACKEND_BASE_URL", server.base_url() + "/");
    Env::set("LUMETTO_FUZZ_SENTINEL", "unchanged");

    load_public_config();
    if (Env::value("LUMETTO_FUZZ_SENTINEL") != "unchanged")
        std::abort();
    // A written value is trimmed text and never empty.
    for (const char* variable : kMergedVariables)
        if (const auto value = Env::get(variable); value && (value->empty() || trim_copy(*value) != *value))
            std::abort();
    return 0;
}
