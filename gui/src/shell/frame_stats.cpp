/*
 * Accumulates frame and atlas timings in memory and writes them as key=value lines to the file the
 * environment names. The first frame truncates the file and stamps it; write_totals appends the
 * totals at the end.
 */
#include "shell/frame_stats.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace shell {

// A null path turns frame_done and write_totals into no-ops.
FrameStats::FrameStats() : path_(std::getenv("VEXORA_PANEL_STATS")) {}

void FrameStats::frame_done(double ms, double cpu_ms) {
    if (!path_)
        return;
    // Post-increment: only the first counted frame truncates the file and writes the stamp.
    if (frames_++ == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::ofstream(path_) << "first_frame_realtime_ns=" << now.tv_sec * 1000000000LL + now.tv_nsec << "\n";
    }
    total_ms_ += ms;
    max_ms_ = std::max(max_ms_, ms);
    max_cpu_ms_ = std::max(max_cpu_ms_, cpu_ms);
}

void FrameStats::atlas_adopted(double ms) {
    ++atlases_;
    max_adopt_ms_ = std::max(max_adopt_ms_, ms);
}

void FrameStats::write_totals() const {
    // Appends after the stamp; the mean is 0 when no frame was counted, which avoids dividing by
    // zero.
    if (path_)
        std::ofstream(path_, std::ios::app)
            << "frames=" << frames_ << "\nframe_ms_mean=" << (frames_ ? total_ms_ / frames_ : 0)
            << "\nframe_ms_max=" << max_ms_ << "\nframe_cpu_ms_max=" << max_cpu_ms_ << "\natlases_adopted=" << atlases_
            << "\natlas_adopt_ms_max=" << max_adopt_ms_ << "\n";
}

} // namespace shell
