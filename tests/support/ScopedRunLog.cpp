#include "support/ScopedRunLog.h"

#include "Core/RunLog.h"

ScopedRunLog::ScopedRunLog() : previous_(RunLog::path())
{
    RunLog::set_path(dir_.file("lumetto_run.log"));
}

ScopedRunLog::~ScopedRunLog() { RunLog::set_path(previous_); }

std::string ScopedRunLog::text() const { return read_file(dir_.file("lumetto_run.log")); }
