#pragma once

#include <string>

// A fresh folder that is removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to `name` (folders created) and returns the full path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// Makes the current folder a fresh TempDir for its lifetime.
class ScopedWorkingDir {
public:
    ScopedWorkingDir();
    ~ScopedWorkingDir();
    const TempDir& dir() const { return dir_; }
    std::string path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::string previous_;
};

std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
