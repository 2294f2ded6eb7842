#pragma once

#include <memory>

// Every wait and every wall-clock reading of the pipeline goes through a time
// source, so tests can run the real logic without sleeping.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Wall-clock seconds since the epoch.
    virtual double now() const = 0;
    virtual void sleep(double seconds) = 0;

    // The real clock, shared by the whole process.
    static std::shared_ptr<TimeSource> system();
};

class SystemTimeSource : public TimeSource {
public:
    double now() const override;
    void sleep(double seconds) override;
};
