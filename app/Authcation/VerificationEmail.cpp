#include "Authcation/VerificationEmail.h"

#include "Authcation/FirebaseAuthClient.h"
#include "Core/HttpClient.h"

#include <nlohmann/json.hpp>

bool VerificationEmail::send(const std::string& api_key, const std::string& id_token)
{
    const std::string url = FirebaseAuthClient::identity_toolkit_base_url() +
                            "/accounts:sendOobCode?key=" + HttpClient::url_encode(api_key);
    const nlohmann::ordered_json body = {{"requestType", "VERIFY_EMAIL"}, {"idToken", id_token}};
    const HttpResponse response = HttpClient::post_json(url, body.dump(), kTimeoutMs);
    return response.transport_ok() && response.status == 200;
}
