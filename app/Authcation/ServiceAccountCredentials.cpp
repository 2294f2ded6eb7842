#include "Authcation/ServiceAccountCredentials.h"

#include "Core/HttpClient.h"
#include "Core/Jwt.h"
#include "Core/UserActionDeadline.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

using nlohmann::json;

namespace {

const char* const kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr long kAssertionLifetimeSeconds = 3600;

std::string string_member(const json& object, const char* name)
{
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

} // namespace

std::optional<ServiceAccount> ServiceAccount::from_file(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error)
            *error = "Cannot read the service-account file " + path;
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return from_json_text(text.str(), error);
}

std::optional<ServiceAccount> ServiceAccount::from_json_text(const std::string& text, std::string* error)
{
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        if (error)
            *error = "The service-account file is not a JSON object";
        return std::nullopt;
    }
    ServiceAccount account;
    account.type = string_member(parsed, "type");
    account.project_id = string_member(parsed, "project_id");
    account.private_key_id = string_member(parsed, "private_key_id");
    account.private_key = string_member(parsed, "private_key");
    account.client_email = string_member(parsed, "client_email");
    account.token_uri = string_member(parsed, "token_uri");

    std::string problem;
    if (account.type != "service_account")
        problem = "The credential file is not of type service_account";
    else if (account.private_key.empty())
        problem = "The service-account file has no private_key";
    else if (account.client_email.empty())
        problem = "The service-account file has no client_email";
    else if (account.token_uri.empty())
        problem = "The service-account file has no token_uri";
    else if (const std::string key_problem = Jwt::check_rs256_key(account.private_key); !key_problem.empty())
        problem = "The service-account private_key cannot be used: " + key_problem;
    if (!problem.empty()) {
        if (error)
            *error = problem;
        return std::nullopt;
    }
    return account;
}

ServiceAccountCredentials::ServiceAccountCredentials(ServiceAccount account, std::shared_ptr<TimeSource> clock)
    : account_(std::move(account)), clock_(clock ? std::move(clock) : TimeSource::system())
{
}

ServiceAccountCredentials::Token ServiceAccountCredentials::access_token()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wait_for_peer_grant(lock))
        return {{}, "Timed out waiting for the database access token"};
    if (!token_.empty() && clock_->now() < renew_at_)
        return {token_, {}};

    granting_ = true;
    lock.unlock();
    const Grant fresh = grant();
    lock.lock();
    granting_ = false;
    if (fresh.token.ok()) {
        token_ = fresh.token.access_token;
        renew_at_ = fresh.renew_at;
    }
    grant_done_.notify_all();
    return fresh.token;
}

bool ServiceAccountCredentials::wait_for_peer_grant(std::unique_lock<std::mutex>& lock)
{
    const auto done = [this] { return !granting_; };
    if (!UserActionDeadline::on_gui_thread()) {
        grant_done_.wait(lock, done);
        return true;
    }
    if (done())
        return true;
    const auto started = std::chrono::steady_clock::now();
    const long wait_ms = UserActionDeadline::call_timeout_ms(kTimeoutMs);
    const bool finished = grant_done_.wait_for(lock, std::chrono::milliseconds(wait_ms), done);
    UserActionDeadline::charge_since(started);
    return finished;
}

void ServiceAccountCredentials::invalidate(const std::string& rejected)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (token_ == rejected) {
        token_.clear();
        renew_at_ = 0.0;
    }
}

namespace {

// The token endpoint's refusal, with its error code and description when it gives them.
std::string refusal_message(const HttpResponse& response, const json& body)
{
    std::string message = "Token request refused (" + response.describe_failure() + ")";
    if (!body.is_discarded() && body.is_object()) {
        const std::string code = string_member(body, "error");
        const std::string description = string_member(body, "error_description");
        if (!code.empty())
            message += ": " + code;
        if (!description.empty())
            message += " " + description;
    }
    return message;
}

// The token's lifetime in seconds: `expires_in` as a number or a text, an
// hour when the answer has none, never below 0.
double token_lifetime(const json& body)
{
    double lifetime = 3600.0;
    const auto expires = body.find("expires_in");
    if (expires != body.end() && expires->is_number())
        lifetime = expires->get<double>();
    else if (expires != body.end() && expires->is_string())
        lifetime = std::atof(expires->get<std::string>().c_str());
    return lifetime > 0.0 ? lifetime : 0.0;
}

} // namespace

Jwt::Result ServiceAccountCredentials::signed_assertion(long issued_at) const
{
    json header = json::object();
    header["alg"] = "RS256";
    header["typ"] = "JWT";
    if (!account_.private_key_id.empty())
        header["kid"] = account_.private_key_id;
    json claims = json::object();
    claims["iss"] = account_.client_email;
    claims["scope"] = kScopes;
    claims["aud"] = account_.token_uri;
    claims["iat"] = issued_at;
    claims["exp"] = issued_at + kAssertionLifetimeSeconds;
    return Jwt::sign_rs256(header.dump(), claims.dump(), account_.private_key);
}

// Runs without mutex_: the account and the clock never change.
ServiceAccountCredentials::Grant ServiceAccountCredentials::grant() const
{
    const auto refused = [](std::string error) {
        Grant out;
        out.token.error = std::move(error);
        return out;
    };
    if (!HttpClient::may_carry_credentials(account_.token_uri))
        return refused("The service account's token_uri must use https: the grant is not sent in the clear");

    const double issued_at = clock_->now();
    const Jwt::Result signed_jwt = signed_assertion(static_cast<long>(std::floor(issued_at)));
    if (!signed_jwt.ok())
        return refused("Cannot sign the service-account grant: " + signed_jwt.error);

    HttpRequest request;
    request.method = "POST";
    request.url = account_.token_uri;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = HttpClient::form_encode({{"grant_type", kJwtBearerGrant}, {"assertion", signed_jwt.token}});
    request.timeout_ms = kTimeoutMs;
    const HttpResponse response = HttpClient::send(request);
    if (!response.transport_ok())
        return refused("Token request failed: " + response.error);

    const json body = json::parse(response.body, nullptr, false);
    if (!response.ok())
        return refused(refusal_message(response, body));
    if (body.is_discarded() || !body.is_object())
        return refused("Malformed answer from the token endpoint");
    const std::string access_token = string_member(body, "access_token");
    if (access_token.empty())
        return refused("The token endpoint answered without an access_token");

    const double lifetime = token_lifetime(body);
    Grant out;
    out.token.access_token = access_token;
    out.renew_at = issued_at + lifetime - std::min(kRenewMarginSeconds, lifetime / 2.0);
    return out;
}
