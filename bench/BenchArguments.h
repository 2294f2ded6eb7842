#pragma once

#include <cstdlib>
#include <string>
#include <vector>

// A benchmark's command line: `--quick` first for a run of a few seconds,
// then numbers by position.
class BenchArguments {
public:
    BenchArguments(int argc, char** argv) : values_(argv + 1, argv + argc)
    {
        quick_ = !values_.empty() && values_.front() == "--quick";
        if (quick_)
            values_.erase(values_.begin());
    }

    bool quick() const { return quick_; }
    // The number at `position` (0 is the first after --quick), else the
    // default of the run: `quick_default` in a quick run, `normal` otherwise.
    int number(size_t position, int normal, int quick_default) const
    {
        return position < values_.size() ? std::atoi(values_[position].c_str()) : quick_ ? quick_default : normal;
    }

private:
    std::vector<std::string> values_;
    bool quick_ = false;
};
