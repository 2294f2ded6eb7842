#pragma once

#include "Authcation/FirebaseAuthClient.h"
#include "Authcation/RealtimeDatabase.h"

#include <memory>
#include <string>

// Start-up of the two shared service clients and the process-wide instances.
namespace firebase_config {

// The seven-entry web client configuration from the environment.
FirebaseAuthClient::Config client_config_from_environment();

// Loads the environment, prints the configuration report, creates the
// authentication client and (unless one exists) the administrative database
// client. Runs once per process; later calls return at once.
void start_services();

// The authentication client; starts the services when that has not happened.
std::shared_ptr<FirebaseAuthClient> firebase();
// The administrative database client, or null when it could not be created;
// starts the services when that has not happened.
std::shared_ptr<RealtimeDatabase> db();

// Creates the process-wide database client unless one exists. Returns true
// when it exists afterwards; `created` tells whether this call made it;
// `error` the reason of a failure. Thread-safe; the first successful caller wins.
bool initialize_database(const std::string& service_account_path, const std::string& database_url,
                         bool* created = nullptr, std::string* error = nullptr);

// Test seam: makes these the process-wide clients and marks the start-up as
// done (either may be null). Tests of code built on the user store use it to
// point the store at stand-ins without a service-account file.
void replace_instances_for_testing(std::shared_ptr<FirebaseAuthClient> auth, std::shared_ptr<RealtimeDatabase> database);

} // namespace firebase_config
