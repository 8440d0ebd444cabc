#pragma once

namespace shell {

// Figures for the benchmark, written only when VEXORA_PANEL_STATS names a file: the wall-clock time of the
// first frame presented, then at exit the number of frames, their drawing times on the wall clock and in the window
// thread's own CPU time (the difference is time the thread waited for a processor), and the longest time taken to
// adopt a new font atlas (swapping it in and uploading its pixels).
class FrameStats {
public:
    FrameStats();
    // A frame laid out (and presented when it changed) in `ms` milliseconds, `cpu_ms` of them on the processor.
    void frame_done(double ms, double cpu_ms);
    // A new font atlas taken in `ms` milliseconds.
    void atlas_adopted(double ms);
    void write_totals() const;

private:
    const char* path_; // VEXORA_PANEL_STATS; null when unset
    long frames_ = 0;
    double total_ms_ = 0, max_ms_ = 0, max_cpu_ms_ = 0;
    long atlases_ = 0;
    double max_adopt_ms_ = 0;
};

} // namespace shell
