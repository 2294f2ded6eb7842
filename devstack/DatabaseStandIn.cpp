#include "DatabaseStandIn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool valid_key(const std::string& key)
{
    if (key.empty())
        return false;
    for (unsigned char c : key)
        if (c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// Splits "a/b/c" (leading and trailing '/' ignored, as the service does);
// false when a segment is not a valid key.
bool split(const std::string& path, std::vector<std::string>& out)
{
    out.clear();
    std::string current;
    size_t begin = 0;
    size_t end = path.size();
    while (begin < end && path[begin] == '/')
        ++begin;
    while (end > begin && path[end - 1] == '/')
        --end;
    if (begin == end)
        return true;
    for (size_t i = begin; i <= end; ++i) {
        if (i == end || path[i] == '/') {
            if (!valid_key(current))
                return false;
            out.push_back(current);
            current.clear();
        } else {
            current += path[i];
        }
    }
    return true;
}

std::string join(const std::vector<std::string>& segments)
{
    std::string out;
    for (const auto& s : segments)
        out += "/" + s;
    return out.empty() ? "/" : out;
}

// Empty objects and nulls are not stored: the service drops them.
void prune(json& node)
{
    if (!node.is_object())
        return;
    for (auto it = node.begin(); it != node.end();) {
        prune(*it);
        if (it->is_null() || (it->is_object() && it->empty()))
            it = node.erase(it);
        else
            ++it;
    }
}

const json* find(const json& root, const std::vector<std::string>& segments)
{
    const json* node = &root;
    for (const auto& s : segments) {
        if (!node->is_object())
            return nullptr;
        const auto it = node->find(s);
        if (it == node->end())
            return nullptr;
        node = &*it;
    }
    return node;
}

void write(json& root, const std::vector<std::string>& segments, const json& value)
{
    if (segments.empty()) {
        root = value;
    } else {
        json* node = &root;
        for (size_t i = 0; i + 1 < segments.size(); ++i) {
            if (!node->is_object())
                *node = json::object();
            node = &(*node)[segments[i]];
        }
        if (!node->is_object())
            *node = json::object();
        (*node)[segments.back()] = value;
    }
    prune(root);
    if (root.is_object() && root.empty())
        root = nullptr;
}

const char* const kNotAnObject =
    "Invalid data; couldn't parse JSON object. Are you sending a JSON object with valid key names?";

StubAnswer error_answer(int status, const std::string& message)
{
    return StubAnswer::json(json{{"error", message}}.dump(), status);
}

std::string bearer_of(const RecordedRequest& request)
{
    const std::string header = request.header("Authorization");
    const std::string prefix = "Bearer ";
    if (header.compare(0, prefix.size(), prefix) == 0)
        return header.substr(prefix.size());
    return request.param("access_token");
}

} // namespace

DatabaseStandIn::DatabaseStandIn(Mode mode, std::string emulator_namespace, int port)
    : mode_(mode), namespace_(std::move(emulator_namespace)), server_(port)
{
    for (const char* method : {"GET", "PUT", "PATCH", "DELETE"})
        server_.route(method, "/.*", [this](const RecordedRequest& request) { return handle(request); });
}

std::string DatabaseStandIn::host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

void DatabaseStandIn::set_token_validator(TokenValidator validator)
{
    std::lock_guard<std::mutex> lock(mutex_);
    validator_ = std::move(validator);
}

void DatabaseStandIn::add_index(const std::string& path, const std::string& child)
{
    std::vector<std::string> segments;
    split(path, segments);
    std::lock_guard<std::mutex> lock(mutex_);
    indexes_.emplace(join(segments), child);
}

json DatabaseStandIn::tree() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return tree_;
}

json DatabaseStandIn::value_at(const std::string& path) const
{
    std::vector<std::string> segments;
    if (!split(path, segments))
        return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    const json* node = find(tree_, segments);
    return node ? *node : json(nullptr);
}

void DatabaseStandIn::set_tree(json tree)
{
    prune(tree);
    if (tree.is_object() && tree.empty())
        tree = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    const std::optional<Commit> committed = commit_locked(std::move(tree));
    lock.unlock();
    if (committed)
        save(*committed);
}

void DatabaseStandIn::put(const std::string& path, json value)
{
    std::vector<std::string> segments;
    if (!split(path, segments))
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    json candidate = tree_;
    write(candidate, segments, value);
    const std::optional<Commit> committed = commit_locked(std::move(candidate));
    lock.unlock();
    if (committed)
        save(*committed);
}

bool DatabaseStandIn::keep_in_file(const std::string& path, std::string* note)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    json tree = nullptr;
    if (fs::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        tree = json::parse(text.str(), nullptr, false);
        if (tree.is_discarded()) {
            // Kept for whoever wants to look at it; the next change would write over it.
            fs::copy_file(path, path + ".unreadable", fs::copy_options::overwrite_existing, ec);
            if (note)
                *note = "the database file " + path + " could not be read; it is kept as " + path +
                        ".unreadable and the database starts empty";
            tree = nullptr;
        }
    }
    prune(tree);
    if (tree.is_object() && tree.empty())
        tree = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    file_ = path;
    tree_ = std::move(tree);
    return true;
}

std::optional<DatabaseStandIn::Commit> DatabaseStandIn::commit_locked(json candidate)
{
    std::string text = candidate.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > kMaxTreeBytes)
        return std::nullopt;
    tree_ = std::move(candidate);
    Commit committed;
    committed.generation = ++generation_;
    if (!file_.empty()) {
        committed.file = file_;
        committed.text = std::move(text);
    }
    return committed;
}

void DatabaseStandIn::save(const Commit& committed)
{
    if (committed.file.empty())
        return;
    std::lock_guard<std::mutex> lock(file_mutex_);
    // A later change, already written, holds this one too.
    if (committed.generation <= written_)
        return;
    const std::string temporary = committed.file + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < committed.text.size()) {
        const ssize_t n = ::write(fd, committed.text.data() + done, committed.text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool whole = done == committed.text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (whole && ::rename(temporary.c_str(), committed.file.c_str()) == 0)
        written_ = committed.generation;
    else
        ::unlink(temporary.c_str());
}

bool DatabaseStandIn::authorised(const RecordedRequest& request) const
{
    const std::string token = bearer_of(request);
    if (mode_ == Mode::Emulator)
        return token == "owner";
    std::lock_guard<std::mutex> lock(mutex_);
    return !token.empty() && validator_ && validator_(token);
}

StubAnswer DatabaseStandIn::handle(const RecordedRequest& request)
{
    const std::string suffix = ".json";
    if (request.path.size() < suffix.size() ||
        request.path.compare(request.path.size() - suffix.size(), suffix.size(), suffix) != 0)
        return error_answer(404, "Not found");
    if (mode_ == Mode::Emulator && request.param("ns") != namespace_)
        return error_answer(404, "Unknown namespace");
    if (!authorised(request))
        return error_answer(401, "Permission denied");

    std::vector<std::string> segments;
    if (!split(request.path.substr(0, request.path.size() - suffix.size()), segments))
        return error_answer(400, "Invalid path: Invalid token in path");

    std::unique_lock<std::mutex> lock(mutex_);
    if (request.method == "GET") {
        const json* node = find(tree_, segments);
        const json value = node ? *node : json(nullptr);
        const std::string order_by = request.param("orderBy");
        if (order_by.empty())
            return StubAnswer::json(value.dump());
        const json child_key = json::parse(order_by, nullptr, false);
        if (child_key.is_discarded() || !child_key.is_string())
            return error_answer(400, "orderBy must be a valid JSON encoded path");
        const std::string key = child_key.get<std::string>();
        if (!indexes_.count({join(segments), key}))
            return error_answer(400, "Index not defined, add \".indexOn\": \"" + key + "\", for path \"" +
                                         join(segments) + "\", to the rules");
        json matches = json::object();
        const std::string equal_to = request.param("equalTo");
        if (equal_to.empty())
            return error_answer(400, "equalTo is required in this stand-in");
        const json wanted = json::parse(equal_to, nullptr, false);
        if (wanted.is_discarded())
            return error_answer(400, "Constraint index field must be a JSON primitive");
        std::vector<std::string> key_path;
        if (!split(key, key_path) || key_path.empty())
            return error_answer(400, "orderBy must be a valid JSON encoded path");
        if (value.is_object()) {
            for (const auto& item : value.items()) {
                const json* field = find(item.value(), key_path);
                if (field && *field == wanted)
                    matches[item.key()] = item.value();
            }
        }
        return StubAnswer::json(matches.dump());
    }
    std::optional<Commit> committed;
    StubAnswer answer;
    if (request.method == "DELETE") {
        json candidate = tree_;
        write(candidate, segments, nullptr);
        committed = commit_locked(std::move(candidate));
        answer = StubAnswer::json("null");
    } else {
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_discarded())
            return error_answer(400, "Invalid data; couldn't parse JSON object, array, or value.");
        json candidate = tree_;
        if (request.method == "PUT") {
            write(candidate, segments, body);
        } else { // PATCH
            if (!body.is_object())
                return error_answer(400, kNotAnObject);
            for (const auto& item : body.items()) {
                std::vector<std::string> child;
                if (!split(item.key(), child) || child.empty())
                    return error_answer(400, kNotAnObject);
            }
            for (const auto& item : body.items()) {
                std::vector<std::string> child;
                split(item.key(), child);
                std::vector<std::string> full = segments;
                full.insert(full.end(), child.begin(), child.end());
                write(candidate, full, item.value());
            }
        }
        committed = commit_locked(std::move(candidate));
        answer = StubAnswer::json(body.dump());
    }
    lock.unlock();
    if (!committed)
        return error_answer(413, "Data to write exceeds the maximum size that can be modified with a single request.");
    save(*committed);
    return answer;
}
