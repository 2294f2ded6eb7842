#pragma once

// A database client wired to the two stand-ins: a token endpoint that knows
// the public half of a key made for this test, and a database that accepts
// the tokens that endpoint issued. The service-account file lives in a
// temporary folder. Both stand-ins and the client read one manual clock.

#include "Authcation/RealtimeDatabase.h"
#include "Authcation/ServiceAccountCredentials.h"
#include "Core/Jwt.h"
#include "Core/ManualTimeSource.h"
#include "DatabaseStandIn.h"
#include "TokenEndpointStandIn.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

inline const Jwt::KeyPair& test_rsa_key()
{
    static const Jwt::KeyPair keys = Jwt::generate_rsa();
    return keys;
}

struct DatabaseTestRig {
    static constexpr const char* kClientEmail = "lumetto-admin@demo-lumetto.iam.gserviceaccount.com";
    static constexpr const char* kKeyId = "0123456789abcdef";

    explicit DatabaseTestRig(DatabaseStandIn::Mode mode = DatabaseStandIn::Mode::AccessToken)
        : clock(std::make_shared<ManualTimeSource>(
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count())),
          tokens(test_rsa_key().public_pem, kClientEmail), database(mode, "lumetto-test")
    {
        tokens.set_clock([c = clock] { return c->now(); });
        database.set_token_validator([t = &tokens](const std::string& token) { return t->is_valid(token); });
        database.add_index("users", "email");
        database.add_index("users", "user_id");
        service_account_path = dir.write("service-account.json", service_account_json(kClientEmail).dump(2));
    }

    nlohmann::json service_account_json(const std::string& client_email,
                                        const std::string& private_key = test_rsa_key().private_pem) const
    {
        return {{"type", "service_account"},
                {"project_id", "demo-lumetto"},
                {"private_key_id", kKeyId},
                {"private_key", private_key},
                {"client_email", client_email},
                {"client_id", "1234567890"},
                {"token_uri", tokens.token_uri()}};
    }

    std::shared_ptr<ServiceAccountCredentials> credentials(const nlohmann::json& account_json)
    {
        std::string error;
        auto account = ServiceAccount::from_json_text(account_json.dump(), &error);
        if (!account)
            return nullptr;
        return std::make_shared<ServiceAccountCredentials>(*account, clock);
    }

    // The client as start-up makes it, but on the rig's clock.
    std::shared_ptr<RealtimeDatabase> client(const std::string& database_url = {})
    {
        std::string error;
        auto account = ServiceAccount::from_file(service_account_path, &error);
        if (!account)
            return nullptr;
        return std::make_shared<RealtimeDatabase>(std::make_shared<ServiceAccountCredentials>(*account, clock),
                                                  database_url.empty() ? database.base_url() : database_url);
    }

    TempDir dir;
    std::shared_ptr<ManualTimeSource> clock;
    TokenEndpointStandIn tokens;
    DatabaseStandIn database;
    std::string service_account_path;
};
