#include "Authcation/FirebaseAuth.h"

#include "Authcation/firebase_config.h"
#include "Core/HttpClient.h"
#include "Core/Log.h"
#include "Core/Settings.h"

using nlohmann::json;

namespace {

std::string user_id_body(const std::string& user_id)
{
    return json{{"userId", user_id}}.dump();
}

// A record counts as missing when the node is absent or holds nothing.
bool record_missing(const json& value)
{
    return value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty()) ||
           (value.is_string() && value.get<std::string>().empty());
}

// `server_id` only has to be present; any scalar identifies the server.
std::optional<std::string> server_id_text(const json& answer)
{
    const auto it = answer.find("server_id");
    if (it == answer.end() || it->is_null() || it->is_object() || it->is_array())
        return std::nullopt;
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

std::string error_text(const json& answer, long status)
{
    const auto it = answer.find("error");
    if (it != answer.end() && it->is_string())
        return it->get<std::string>();
    if (it != answer.end() && !it->is_null())
        return it->dump();
    return "HTTP " + std::to_string(status);
}

} // namespace

FirebaseAuth::FirebaseAuth() : auth(firebase_config::firebase())
{
    if (auto database = firebase_config::db())
        db_ref = database->reference("users");
}

bool FirebaseAuth::is_value_unique(const std::string& field_name, const json& value) const
{
    const DbResult answer = db_ref.order_by_child_equal_to(field_name, value);
    if (!answer.ok()) {
        Log::print("Error checking uniqueness for " + field_name + ": " + answer.error);
        return false;
    }
    return !answer.has_value();
}

std::optional<json> FirebaseAuth::create_user(const std::string& email, const std::string& password) const
{
    if (!auth) {
        Log::print("Error creating user: the authentication client is not available");
        return std::nullopt;
    }
    const AuthResult answer = auth->sign_up(email, password);
    if (!answer.ok()) {
        Log::print("Error creating user: " + answer.error);
        return std::nullopt;
    }
    return answer.body;
}

std::optional<std::string> FirebaseAuth::login_user(const std::string& email, const std::string& password) const
{
    const auto fail = [](const std::string& error) -> std::optional<std::string> {
        Log::print("Error logging in user: " + error);
        return std::nullopt;
    };
    if (!auth)
        return fail("the authentication client is not available");
    const AuthResult signed_in = auth->sign_in(email, password);
    if (!signed_in.ok())
        return fail(signed_in.error);
    const std::string uid = signed_in.text("localId");
    if (uid.empty())
        return fail("the sign-in answer holds no localId");

    const DbRef record = db_ref.child(uid);
    const DbResult existing = record.get();
    if (!existing.ok())
        return fail(existing.error);
    if (record_missing(existing.value)) {
        // `age` is left out: an absent age is how the tree says "not given".
        const json default_record = {{"email", email}, {"first_name", ""}, {"last_name", ""}, {"username", ""}};
        const DbResult written = record.set(default_record);
        if (!written.ok())
            return fail(written.error);
        Log::print("User " + email + " synced to DB.");
    }
    return uid;
}

StoredPlatform StoredPlatform::from_value(const json& value)
{
    StoredPlatform stored;
    if (value.is_null())
        return stored;
    stored.state = State::Value;
    stored.value = value.is_string() ? value.get<std::string>() : value.dump();
    return stored;
}

StoredPlatform FirebaseAuth::stored_platform(const std::string& uid) const
{
    const DbResult answer = db_ref.child(uid).child("info").child("platform").get();
    if (!answer.ok()) {
        StoredPlatform failed;
        failed.state = StoredPlatform::State::Failed;
        failed.error = answer.error;
        return failed;
    }
    return StoredPlatform::from_value(answer.value);
}

DbResult FirebaseAuth::store_platform(const std::string& uid, const std::string& platform) const
{
    if (platform != "spotify" && platform != "apple" && platform != "null") {
        DbResult refused;
        refused.error = "The platform \"" + platform + "\" is not stored";
        return refused;
    }
    return db_ref.child(uid).child("info").update(json{{"platform", platform}});
}

StoredAppleMusicToken FirebaseAuth::apple_music_token(const std::string& uid) const
{
    const DbResult answer = db_ref.child(uid).child("appleMusic").child("userToken").get();
    StoredAppleMusicToken token;
    if (!answer.ok()) {
        token.state = StoredAppleMusicToken::State::Failed;
        token.error = answer.error;
    } else if (answer.value.is_string() && !answer.value.get<std::string>().empty()) {
        token.state = StoredAppleMusicToken::State::Present;
    }
    return token;
}

std::pair<std::optional<std::string>, std::optional<std::string>>
FirebaseAuth::assign_server(const std::string& user_id) const
{
    const std::pair<std::optional<std::string>, std::optional<std::string>> nothing;
    const HttpResponse response = HttpClient::post_json(Settings::server_assignment_url() + "/assignServer",
                                                        user_id_body(user_id), kBackendTimeoutMs);
    if (!response.transport_ok()) {
        Log::print("Error calling assignServer: " + response.error);
        return nothing;
    }
    json answer;
    try {
        answer = json::parse(response.body);
    } catch (const json::exception&) {
        Log::print("Server responded with non-JSON content: " + response.body);
        return nothing;
    }
    if (!answer.is_object()) {
        Log::print("Error calling assignServer: the answer is not a JSON object");
        return nothing;
    }
    if (response.status != 200) {
        Log::print("Failed to assign server: " + error_text(answer, response.status));
        return nothing;
    }
    const std::optional<std::string> server_id = server_id_text(answer);
    if (!server_id) {
        Log::print("Error calling assignServer: the answer holds no server_id");
        return nothing;
    }
    const auto api_key = answer.find("api_key");
    if (api_key == answer.end() || !api_key->is_string()) {
        Log::print("Error calling assignServer: the answer holds no api_key");
        return nothing;
    }
    return {server_id, api_key->get<std::string>()};
}

void release_server_user(const std::string& user_id)
{
    const HttpResponse response = HttpClient::post_json(Settings::server_assignment_url() + "/decrementServerUser",
                                                        user_id_body(user_id), FirebaseAuth::kBackendTimeoutMs);
    if (!response.transport_ok())
        Log::print("Error calling decrementServerUser: " + response.error);
    else if (response.status == 200)
        Log::print("Server user count decremented");
    else
        Log::print("Failed to decrement: " + response.body);
}
