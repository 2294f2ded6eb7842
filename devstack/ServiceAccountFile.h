#pragma once

#include <optional>
#include <string>

// The local stack's service account: an RSA key made at the first start and
// kept in a JSON credential file of the published shape (type, project_id,
// private_key_id, private_key, client_email, token_uri...). The file is
// readable by its owner only. Later starts keep the key and only point
// `token_uri` at the token endpoint's current address.
class ServiceAccountFile {
public:
    struct Account {
        std::string path;
        std::string client_email;
        std::string private_key_id;
        std::string public_key_pem; // for the token endpoint to check grants
        bool created = false;       // made by this call
    };

    static std::optional<Account> ensure(const std::string& path, const std::string& project_id,
                                         const std::string& token_uri, std::string* error);
};
