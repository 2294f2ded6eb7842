#pragma once

#include "Core/PeriodicCall.h"

#include <QWidget>

#include <memory>

// What the playback layer asks of the controls it mounts in the control
// panel, whichever platform they play. Each operation is one the controls
// may offer; by default they do nothing:
//  - `activate_updates` at Start and `deactivate_updates` at Stop: the
//    controls' own updates (the Spotify playback-state tick);
//  - at a teardown, `deactivate_updates` and then `stop` (the local player
//    stops playing) before the controls are disposed of;
//  - `polled_service`: the service the controls' updates ask, which the main
//    window's song poll then shares, so that a hung service rests for both.
// The layer knows nothing else of the controls, so another platform needs
// only its controls and its builder.
class PlaybackControls : public QWidget {
    Q_OBJECT

public:
    explicit PlaybackControls(QWidget* parent = nullptr) : QWidget(parent) {}

    virtual void activate_updates() {}
    virtual void deactivate_updates() {}
    virtual void stop() {}
    // Null when the controls ask no service of their own.
    virtual std::shared_ptr<PeriodicCall::Service> polled_service() const { return nullptr; }
};
