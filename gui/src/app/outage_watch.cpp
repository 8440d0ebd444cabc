/*
 * Turns probe results and child ends into desktop notices: one critical notice per outage and one
 * "back" notice once the driver answers again. running_ and outage_ carry state between calls, and
 * own_stop's stamp excuses one end within kOwnStopWindow.
 */
#include "app/outage_watch.hpp"

void OutageWatch::own_stop(Clock::time_point now) {
    own_stop_at_ = now;
}

// Clears the stamp either way: a stale stop is forgotten, and a fresh one excuses only this end,
// so a later end still counts as an outage.
bool OutageWatch::own_stop_covers(Clock::time_point now) {
    if (!own_stop_at_)
        return false;
    if (now - *own_stop_at_ > kOwnStopWindow) {
        own_stop_at_.reset();
        return false;
    }
    own_stop_at_.reset(); // one end per stop
    return true;
}

std::optional<DesktopNotice> OutageWatch::outage(std::string reason) {
    outage_ = true;
    return DesktopNotice{.summary = "Driver Vexora arrêté",
                         .body = std::move(reason) +
                                 "\nLes factures ne sont ni imprimées ni certifiées tant qu'il ne tourne pas.",
                         .critical = true};
}

std::optional<DesktopNotice> OutageWatch::on_status(bool running, const std::string& address, Clock::time_point now) {
    const bool was_running = running_;
    running_ = running;
    if (running) {
        // Once the driver is back up, a stop older than the window no longer covers anything.
        if (own_stop_at_ && now - *own_stop_at_ > kOwnStopWindow)
            own_stop_at_.reset();
        if (!outage_)
            return std::nullopt;
        outage_ = false;
        return DesktopNotice{
            .summary = "Driver de nouveau en cours", .body = "Il répond sur " + address + ".", .critical = false};
    }
    // Only a change from running to down opens an outage; later down probes add nothing.
    if (!was_running || outage_)
        return std::nullopt;
    if (own_stop_covers(now))
        return std::nullopt;
    return outage("Le driver ne répond plus sur " + address + ".");
}

std::optional<DesktopNotice> OutageWatch::on_child_ended(const std::string& reason, Clock::time_point now) {
    if (outage_ || own_stop_covers(now))
        return std::nullopt;
    return outage("Le driver s'est arrêté : " + reason + ".");
}
