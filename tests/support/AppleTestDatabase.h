#pragma once

// Points the process-wide database client at a Realtime Database stand-in (in
// emulator mode) for its lifetime, and writes records over the REST API the way
// the product's Apple Music pages do.

#include "Authcation/RealtimeDatabase.h"
#include "Authcation/firebase_config.h"
#include "Core/HttpClient.h"
#include "DatabaseStandIn.h"
#include "support/EnvGuard.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

class AppleTestDatabase {
public:
    static constexpr const char* kNamespace = "lumetto-test";

    AppleTestDatabase() : standin_(DatabaseStandIn::Mode::Emulator, kNamespace)
    {
        env_.set("FIREBASE_DATABASE_EMULATOR_HOST", standin_.host());
        database_ = std::make_shared<RealtimeDatabase>(nullptr, std::string("https://") + kNamespace +
                                                                    ".firebaseio.com");
        firebase_config::replace_instances_for_testing(nullptr, database_);
    }
    ~AppleTestDatabase() { firebase_config::replace_instances_for_testing(nullptr, nullptr); }
    AppleTestDatabase(const AppleTestDatabase&) = delete;
    AppleTestDatabase& operator=(const AppleTestDatabase&) = delete;

    DatabaseStandIn& standin() { return standin_; }
    StubServer& server() { return standin_.server(); }
    const std::shared_ptr<RealtimeDatabase>& database() const { return database_; }
    nlohmann::json value_at(const std::string& path) const { return standin_.value_at(path); }

    // A write by a web page: PUT or PATCH {path}.json on the database's REST API.
    void page_writes(const std::string& path, const nlohmann::json& value, const std::string& method = "PUT")
    {
        HttpRequest request;
        request.method = method;
        std::string encoded;
        size_t begin = 0;
        while (begin <= path.size()) {
            const size_t end = std::min(path.find('/', begin), path.size());
            encoded += "/" + HttpClient::url_encode(path.substr(begin, end - begin));
            begin = end + 1;
        }
        request.url = standin_.base_url() + encoded + ".json?ns=" + kNamespace;
        request.headers = {{"Authorization", "Bearer owner"}, {"Content-Type", "application/json"}};
        request.body = value.dump();
        request.timeout_ms = 5000;
        const HttpResponse response = HttpClient::send(request);
        if (!response.ok())
            throw std::runtime_error("page write failed: " + response.describe_failure());
    }

private:
    EnvGuard env_;
    DatabaseStandIn standin_;
    std::shared_ptr<RealtimeDatabase> database_;
};
