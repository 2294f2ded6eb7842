#include "Authcation/LocalPlaylistFile.h"

#include "Core/Log.h"

#include <QByteArray>
#include <QSaveFile>
#include <QString>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

const char* const kOrderedKeys[] = {"file_path", "song_name", "artist_name", "lyrics"};
const char* const kRequiredKeys[] = {"file_path", "song_name", "artist_name"};

bool is_ordered_key(const std::string& key)
{
    for (const char* ordered : kOrderedKeys)
        if (key == ordered)
            return true;
    return false;
}

nlohmann::ordered_json entry_json(const PlaylistEntry& entry)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const char* key : kOrderedKeys) {
        const auto it = entry.find(key);
        object[key] = it == entry.end() ? std::string() : it->second;
    }
    for (const auto& [key, value] : entry)
        if (!is_ordered_key(key))
            object[key] = value;
    return object;
}

// The entry an array element describes, or nothing.
std::optional<PlaylistEntry> entry_from(const nlohmann::json& element)
{
    if (!element.is_object())
        return std::nullopt;
    PlaylistEntry entry;
    for (const char* key : kRequiredKeys) {
        const auto it = element.find(key);
        if (it == element.end() || !it->is_string())
            return std::nullopt;
    }
    const auto lyrics = element.find("lyrics");
    if (lyrics != element.end() && !lyrics->is_string() && !lyrics->is_null())
        return std::nullopt;
    entry["lyrics"] = "";
    for (const auto& [key, value] : element.items())
        if (value.is_string())
            entry[key] = value.get<std::string>();
    return entry;
}

// The bytes of the file at `path`, or nothing when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path)
{
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt; // an I/O error
    }
}

// Writes `bytes` to `path` whole or not at all; empty on success, else the reason.
std::string replace_file(const std::string& path, const QByteArray& bytes)
{
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString().toStdString();
    if (file.write(bytes) != bytes.size()) {
        const std::string reason = file.errorString().toStdString();
        file.cancelWriting();
        return reason.empty() ? "the file could not be written whole" : reason;
    }
    if (!file.commit())
        return file.errorString().toStdString();
    return {};
}

// Before a save replaces a playlist file that could not be read as a list of
// songs, the file goes aside as `<path>.unreadable` (replacing an older
// copy): it may be the user's only list, broken by a hand edit or another
// program. Empty when nothing had to be kept or it was kept; else the reason.
std::string keep_unreadable_file(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::file_size(path, error) == 0 || error)
        return {};
    const std::string kept = path + ".unreadable";
    std::string failure;
    if (const std::optional<std::string> text = read_whole_file(path)) {
        if (LocalPlaylistFile::parse(*text).is_list)
            return {};
        failure = replace_file(kept, QByteArray::fromStdString(*text));
    } else {
        // Not even its bytes can be read: the file itself goes aside.
        fs::rename(path, kept, error);
        failure = error ? error.message() : std::string();
    }
    if (!failure.empty())
        return "cannot keep the unreadable playlist file as " + kept + ": " + failure;
    Log::print("[LocalMusic] The playlist file " + path + " could not be read; it is kept as " + kept + ".");
    return {};
}

} // namespace

std::string LocalPlaylistFile::serialize(const PlaylistData& entries)
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const PlaylistEntry& entry : entries)
        list.push_back(entry_json(entry));
    // ensure_ascii writes everything outside ASCII as \u escapes; text that
    // is not valid UTF-8 becomes U+FFFD instead of failing the save.
    return list.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

LocalPlaylistFile::Parsed LocalPlaylistFile::parse(const std::string& text)
{
    Parsed result;
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded())
        return result;
    result.parsed = true;
    if (!document.is_array())
        return result;
    result.is_list = true;
    for (const nlohmann::json& element : document) {
        if (auto entry = entry_from(element))
            result.entries.push_back(std::move(*entry));
        else
            ++result.skipped;
    }
    return result;
}

PlaylistData LocalPlaylistFile::load(const std::string& path)
{
    const std::optional<std::string> text = read_whole_file(path);
    if (!text)
        return {}; // unreadable: a folder, an I/O error
    Parsed parsed = parse(*text);
    if (!parsed.parsed)
        return {};
    if (!parsed.is_list) {
        Log::print("[LocalMusic] The playlist file " + path + " holds no list of songs; the playlist starts empty.");
        return {};
    }
    if (parsed.skipped > 0)
        Log::print("[LocalMusic] Skipped " + std::to_string(parsed.skipped) + " malformed " +
                   (parsed.skipped == 1 ? "entry" : "entries") + " of the playlist file " + path + ".");
    return std::move(parsed.entries);
}

std::string LocalPlaylistFile::save(const std::string& path, const PlaylistData& entries)
{
    if (const std::string failure = keep_unreadable_file(path); !failure.empty())
        return failure;
    return replace_file(path, QByteArray::fromStdString(serialize(entries)));
}
