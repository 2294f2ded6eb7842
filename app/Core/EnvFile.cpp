#include "Core/EnvFile.h"

#include "Core/Env.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool valid_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

class Parser {
public:
    explicit Parser(const std::string& text) : text_(text)
    {
        if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0)
            pos_ = 3;
    }

    EnvFile::Entries run()
    {
        EnvFile::Entries entries;
        while (pos_ < text_.size()) {
            skip_blanks();
            if (at_line_end()) {
                skip_line();
                continue;
            }
            if (peek() == '#') {
                skip_line();
                continue;
            }
            std::string name = read_name();
            skip_blanks();
            if (peek() != '=' || !valid_name(name)) {
                skip_line();
                continue;
            }
            ++pos_;
            skip_blanks();
            std::string value = read_value();
            entries.emplace_back(name, value);
        }
        return entries;
    }

private:
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n' || text_[pos_] == '\r'; }
    void skip_blanks()
    {
        while (pos_ < text_.size() && is_blank(text_[pos_]))
            ++pos_;
    }
    void skip_line()
    {
        while (pos_ < text_.size() && text_[pos_] != '\n')
            ++pos_;
        if (pos_ < text_.size())
            ++pos_;
    }

    std::string read_name()
    {
        std::string name = read_word();
        // Any number of leading "export " words, taken in a loop: a file of
        // nothing but them must not run the reader out of stack.
        while (name == "export" && is_blank(peek())) {
            skip_blanks();
            name = read_word();
        }
        return name;
    }

    std::string read_word()
    {
        std::string word;
        while (pos_ < text_.size() && text_[pos_] != '=' && !is_blank(text_[pos_]) && !at_line_end())
            word.push_back(text_[pos_++]);
        return word;
    }

    std::string read_value()
    {
        if (peek() == '\'')
            return finish_line(read_single_quoted());
        if (peek() == '"')
            return finish_line(read_double_quoted());
        return read_unquoted();
    }

    std::string finish_line(std::string value)
    {
        skip_line();
        return value;
    }

    std::string read_single_quoted()
    {
        ++pos_;
        std::string value;
        while (pos_ < text_.size() && text_[pos_] != '\'')
            value.push_back(text_[pos_++]);
        ++pos_;
        return strip_cr(value);
    }

    std::string read_double_quoted()
    {
        ++pos_;
        std::string value;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c == '\\' && pos_ < text_.size()) {
                const char next = text_[pos_++];
                switch (next) {
                case 'n': value.push_back('\n'); break;
                case 't': value.push_back('\t'); break;
                case 'r': value.push_back('\r'); break;
                case '"': value.push_back('"'); break;
                case '\\': value.push_back('\\'); break;
                case '\'': value.push_back('\''); break;
                default:
                    value.push_back('\\');
                    value.push_back(next);
                }
                continue;
            }
            if (c == '\r' && peek() == '\n')
                continue;
            value.push_back(c);
        }
        ++pos_;
        return value;
    }

    std::string read_unquoted()
    {
        std::string value;
        while (!at_line_end()) {
            if (text_[pos_] == '#' && (value.empty() || is_blank(value.back())))
                break;
            value.push_back(text_[pos_++]);
        }
        skip_line();
        return trim_copy(value);
    }

    static std::string strip_cr(std::string value)
    {
        std::string out;
        for (size_t i = 0; i < value.size(); ++i)
            if (!(value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n'))
                out.push_back(value[i]);
        return out;
    }

    const std::string& text_;
    size_t pos_ = 0;
};

} // namespace

EnvFile::Entries EnvFile::parse(const std::string& text)
{
    return Parser(text).run();
}

bool EnvFile::load_without_override(const std::string& path)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream buffer;
    buffer << in.rdbuf();
    // A name given twice takes its later line, as env-file tools do; a
    // variable the process had before the load still wins over the file.
    std::map<std::string, std::string> latest;
    std::vector<std::string> order;
    for (auto& [name, value] : parse(buffer.str())) {
        if (latest.find(name) == latest.end())
            order.push_back(name);
        latest[name] = std::move(value);
    }
    for (const std::string& name : order)
        if (!Env::is_set(name))
            Env::set(name, latest[name]);
    return true;
}
