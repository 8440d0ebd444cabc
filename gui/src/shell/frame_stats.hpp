#pragma once

// Figures for the benchmark, written only when VEXORA_PANEL_STATS names a file: the wall-clock time of the
// first frame presented, then at exit the number of frames and their drawing times.
class FrameStats {
public:
    FrameStats();
    // A frame laid out (and presented when it changed) in `ms` milliseconds.
    void frame_done(double ms);
    void write_totals() const;

private:
    const char* path_; // VEXORA_PANEL_STATS; null when unset
    long frames_ = 0;
    double total_ms_ = 0, max_ms_ = 0;
};
