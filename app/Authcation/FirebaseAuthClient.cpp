#include "Authcation/FirebaseAuthClient.h"

#include "Core/HttpClient.h"
#include "Core/Settings.h"

#include <utility>

using nlohmann::json;

namespace {

const char* const kIdentityToolkitHost = "identitytoolkit.googleapis.com";
const char* const kSecureTokenHost = "securetoken.googleapis.com";

std::string service_base(const char* host)
{
    const std::string emulator = Settings::firebase_auth_emulator_host();
    if (!emulator.empty())
        return "http://" + Settings::strip_trailing_slashes(emulator) + "/" + host + "/v1";
    return std::string("https://") + host + "/v1";
}

// The service's message from an error answer: {"error": {"message": "..."}},
// or the OAuth form {"error": "...", "error_description": "..."}.
std::string service_error(const json& body)
{
    if (!body.is_object())
        return {};
    const auto it = body.find("error");
    if (it == body.end())
        return {};
    if (it->is_object()) {
        const auto message = it->find("message");
        if (message != it->end() && message->is_string())
            return message->get<std::string>();
        return {};
    }
    if (it->is_string()) {
        std::string text = it->get<std::string>();
        const auto description = body.find("error_description");
        if (description != body.end() && description->is_string() && !description->get<std::string>().empty())
            text += ": " + description->get<std::string>();
        return text;
    }
    return {};
}

AuthResult to_result(const HttpResponse& response)
{
    AuthResult result;
    result.status = response.status;
    if (!response.transport_ok()) {
        result.error = response.error;
        return result;
    }
    json parsed = json::parse(response.body, nullptr, false);
    const bool is_object = !parsed.is_discarded() && parsed.is_object();
    if (is_object)
        result.body = std::move(parsed);
    if (!response.ok()) {
        std::string message = is_object ? service_error(result.body) : std::string();
        result.error = message.empty() ? response.describe_failure() : message;
        return result;
    }
    if (!is_object)
        result.error = "Malformed answer from the authentication service";
    return result;
}

} // namespace

std::string AuthResult::text(const std::string& key) const
{
    if (!body.is_object())
        return {};
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

FirebaseAuthClient::FirebaseAuthClient(Config config) : config_(std::move(config)) {}

std::string FirebaseAuthClient::api_key() const
{
    const auto it = config_.find("apiKey");
    return it == config_.end() ? std::string() : it->second;
}

std::string FirebaseAuthClient::identity_toolkit_base_url() { return service_base(kIdentityToolkitHost); }

std::string FirebaseAuthClient::secure_token_base_url() { return service_base(kSecureTokenHost); }

AuthResult FirebaseAuthClient::post_identity(const std::string& method, const json& body, long timeout_ms) const
{
    const std::string url =
        identity_toolkit_base_url() + "/accounts:" + method + "?key=" + HttpClient::url_encode(api_key());
    return to_result(HttpClient::post_json(url, body.dump(), timeout_ms));
}

AuthResult FirebaseAuthClient::sign_up(const std::string& email, const std::string& password) const
{
    return post_identity("signUp", {{"email", email}, {"password", password}, {"returnSecureToken", true}},
                         kTimeoutMs);
}

AuthResult FirebaseAuthClient::sign_in(const std::string& email, const std::string& password) const
{
    return post_identity("signInWithPassword",
                         {{"email", email}, {"password", password}, {"returnSecureToken", true}}, kTimeoutMs);
}

AuthResult FirebaseAuthClient::get_account_info(const std::string& id_token) const
{
    return post_identity("lookup", {{"idToken", id_token}}, kTimeoutMs);
}

AuthResult FirebaseAuthClient::refresh(const std::string& refresh_token) const
{
    HttpRequest request;
    request.method = "POST";
    request.url = secure_token_base_url() + "/token?key=" + HttpClient::url_encode(api_key());
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = HttpClient::form_encode({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
    request.timeout_ms = kTimeoutMs;
    AuthResult result = to_result(HttpClient::send(request));
    if (!result.ok())
        return result;
    static const std::pair<const char*, const char*> kAliases[] = {
        {"id_token", "idToken"}, {"refresh_token", "refreshToken"}, {"user_id", "userId"}, {"expires_in", "expiresIn"}};
    for (const auto& [snake, camel] : kAliases) {
        const auto it = result.body.find(snake);
        if (it != result.body.end())
            result.body[camel] = *it;
    }
    if (result.text("idToken").empty())
        result.error = "Malformed answer from the token service";
    return result;
}

AuthResult FirebaseAuthClient::send_password_reset_email(const std::string& email) const
{
    return post_identity("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", email}}, kTimeoutMs);
}

AuthResult FirebaseAuthClient::send_email_verification(const std::string& id_token, long timeout_ms) const
{
    return post_identity("sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", id_token}}, timeout_ms);
}

bool FirebaseAuthClient::email_verified(const AuthResult& lookup)
{
    if (!lookup.ok() || !lookup.body.is_object())
        return false;
    const auto users = lookup.body.find("users");
    if (users == lookup.body.end() || !users->is_array() || users->empty())
        return false;
    const json& first = users->front();
    if (!first.is_object())
        return false;
    const auto verified = first.find("emailVerified");
    return verified != first.end() && verified->is_boolean() && verified->get<bool>();
}
