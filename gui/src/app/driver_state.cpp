/*
 * Works out the driver's phase from four kinds of news: the panel's own starts and stops, probes
 * of the driver's address, the end of a watched process, and readings of the systemd user unit.
 * Each event calls new_chapter, and probe drops any result begun before chapter_, so an answer
 * from before a stop cannot revive a driver. An end nobody asked for goes through outage, which
 * queues the reason for the message bar, stamps ends_ and sends at most one critical notice.
 * kLoopEnds ends within kLoopWindow turn the phase to Looping, and tick, at the time next_deadline
 * gives, clears that once the driver has stayed up kBackAfter. driver_state_look turns the phase
 * into a label and a tone.
 */
#include "app/driver_state.hpp"

#include <algorithm>
#include <utility>

namespace {

constexpr const char* kOutageSummary = "Driver Vexora arrêté";
constexpr const char* kOutageConsequence =
    "\nLes factures ne sont ni imprimées ni certifiées tant qu'il ne tourne pas.";

std::string address_text(const DriverAddress& address) {
    return "http://" + address.host + ":" + std::to_string(address.port);
}

} // namespace

// A start while the driver already runs or loops keeps that phase, so a click does not reset the
// loop count; stop_asked_ is cleared so that a later end counts as an outage.
void DriverState::own_start(Clock::time_point now) {
    new_chapter(now);
    stop_asked_ = false;
    if (phase_ != Phase::Running && phase_ != Phase::Looping)
        phase_ = Phase::Starting;
}

// Only a start still waiting falls back to Stopped; a phase that a probe or the unit set in the
// meantime stays.
void DriverState::own_start_failed(Clock::time_point now) {
    new_chapter(now);
    up_since_.reset();
    if (phase_ == Phase::Starting)
        phase_ = Phase::Stopped;
}

// stop_asked_ makes the end that follows an expected one, which driver_ended and unit() then close
// without an outage.
void DriverState::own_stop(Clock::time_point now) {
    new_chapter(now);
    expects_running_ = false;
    stop_asked_ = true;
    up_since_.reset();
    phase_ = Phase::Stopping;
}

void DriverState::stop_done(bool driver_remains, Clock::time_point now) {
    new_chapter(now);
    if (driver_remains) { // still there: it may well answer again
        stop_asked_ = false;
        phase_ = Phase::Running;
        up_since_ = now;
        return;
    }
    if (service_holds_driver())
        return; // the service's stop: the unit tells when it is over
    stop_asked_ = false;
    phase_ = Phase::Stopped;
}

void DriverState::address_changed(std::string address, Clock::time_point now) {
    // The same text opens no new chapter, so probes already under way still count.
    if (address == address_)
        return;
    new_chapter(now);
    address_ = std::move(address);
    // A foreign holder seen on the old address says nothing of the new one.
    foreign_port_.reset();
}

void DriverState::driver_ended(const std::string& reason, Clock::time_point now) {
    new_chapter(now);
    up_since_.reset();
    // An asked stop ends in Stopped at once, except while the service holds the driver: then
    // stop_asked_ stays set and unit()'s stopped reading ends the stop.
    if (stop_asked_ && phase_ == Phase::Stopping) {
        if (!service_holds_driver()) {
            stop_asked_ = false;
            phase_ = Phase::Stopped;
        }
        return;
    }
    // An end while Stopped, Failed or Restarting, or while Stopping with no stop asked, is no new
    // outage.
    if (phase_ == Phase::Running || phase_ == Phase::Starting || phase_ == Phase::Looping)
        outage("Le driver s'est arrêté : " + reason + ".", now);
}

bool DriverState::probe(const ProbeResult& result, Clock::time_point now) {
    if (result.started_at < chapter_)
        return false; // started before later news: it may tell of a driver that is gone
    if (!address_.empty() && address_text(result.address) != address_)
        return false; // an address the panel no longer uses
    // When the port answers but its listener is of kind OwnProcess and is not the driver, the port
    // is foreign and does not count as running.
    const bool foreign =
        result.status.running && result.listener.kind == PortListener::OwnProcess && !result.listener_is_driver;
    foreign_port_ = foreign ? std::optional(result.address.port) : std::nullopt;
    const bool running = result.status.running && !foreign;
    // Only the first probe decides whether the panel found the driver down, which check_start
    // needs.
    if (!first_probe_seen_) {
        first_probe_seen_ = true;
        first_probe_down_ = !running;
    }
    if (running) {
        switch (phase_) {
        case Phase::Stopping:
            break; // the stop is under way
        case Phase::Looping:
            if (!up_since_)
                up_since_ = now;
            break;
        case Phase::Running:
            if (!up_since_)
                up_since_ = now;
            break;
        // From Stopped, Starting, Restarting or Failed, an answer means the driver has come up.
        default:
            went_up(now);
        }
        check_start(now);
        return true;
    }
    const bool was_up = up_since_.has_value();
    up_since_.reset();
    // A Looping driver is an outage again only after it had answered, so probes while it stays
    // down add no ends; a Starting driver that does not answer yet is still on its way.
    if (phase_ == Phase::Running || (phase_ == Phase::Looping && was_up))
        outage("Le driver ne répond plus sur " + address_text(result.address) + ".", now);
    check_start(now);
    return true;
}

void DriverState::check_start(Clock::time_point now) {
    // Runs once, after the first probe, to tell of a driver found down when the panel opened.
    if (start_checked_ || !first_probe_seen_)
        return;
    // Up, or already started or stopped by someone since: nothing to say of the start.
    if (!first_probe_down_ || phase_ != Phase::Stopped || (unit_ && unit_holds_driver(*unit_))) {
        start_checked_ = true;
        return;
    }
    const bool enabled = unit_ && unit_->unit_file_state == "enabled";
    // With neither fact known and no unit read yet, the check waits for unit(); a driver that ran
    // at the last close is told of at once.
    if (!enabled && !previous_running_ && !unit_)
        return; // whether the service is enabled is not known yet
    start_checked_ = true;
    if (enabled)
        outage("Le driver ne tourne pas alors que son service est activé (service " +
                   (unit_->active_state.empty() ? std::string("arrêté") : unit_->active_state) + ").",
               now);
    else if (previous_running_)
        outage("Le driver ne tourne pas, alors qu'il tournait à la dernière fermeture du panneau.", now);
}

void DriverState::unit(const UnitState& unit, Clock::time_point now) {
    const std::optional<UnitState> before = unit_;
    unit_ = unit;
    const ServiceState state = service_state_of(unit);
    const ServiceState was = before ? service_state_of(*before) : ServiceState::Reading;
    // Restarts between two readings are ends that nobody saw.
    const int restarts =
        before && unit.n_restarts > before->n_restarts ? static_cast<int>(unit.n_restarts - before->n_restarts) : 0;
    // held is true when the unit held the driver at the previous reading; only then does a stopped
    // reading count as an end.
    const bool held = was == ServiceState::Running || was == ServiceState::Starting ||
                      was == ServiceState::Restarting || was == ServiceState::Stopping;
    const std::string end = unit_end_text(unit);

    switch (state) {
    case ServiceState::Running:
        // Example: n_restarts goes from 4 to 6, so restarts is 2, and the outage, with unseen_ends
        // 1, stamps 2 ends.
        if (restarts > 0 && was == ServiceState::Running) // ended and restarted between two readings
            outage("Le service du driver s'est arrêté" + (end.empty() ? std::string() : " : " + end) +
                       " ; systemd l'a relancé.",
                   now, false, restarts - 1);
        // A unit now running opens a chapter in Starting; the next answering probe makes it
        // Running through went_up, and Looping stays until tick sees the driver stay up.
        if (was != ServiceState::Running && phase_ != Phase::Running) {
            new_chapter(now);
            if (phase_ != Phase::Looping)
                phase_ = Phase::Starting;
        }
        stop_asked_ = false;
        break;
    case ServiceState::Starting: // a restart under way stays one
        if (was != ServiceState::Starting && was != ServiceState::Running && phase_ != Phase::Running &&
            phase_ != Phase::Restarting && phase_ != Phase::Looping) {
            new_chapter(now);
            phase_ = Phase::Starting;
        }
        stop_asked_ = false;
        break;
    case ServiceState::Restarting:
        // Example: with n_restarts at 2, the restart under way shows as "essai 3".
        attempt_ = unit.n_restarts + 1;
        if (was != ServiceState::Restarting) {
            new_chapter(now);
            const bool was_up = phase_ == Phase::Running || phase_ == Phase::Starting || phase_ == Phase::Looping;
            if (was_up)
                outage("Le driver s'est arrêté" + (end.empty() ? std::string() : " : " + end) +
                           " — systemd le relance dans 5 s.",
                       now, true, std::max(0, restarts - 1));
            else if (phase_ != Phase::Looping)
                phase_ = Phase::Restarting;
        }
        break;
    case ServiceState::Stopping:
        if (was != ServiceState::Stopping) {
            new_chapter(now);
            up_since_.reset();
            // A loop stays shown through a stop that systemd makes on its own; a stop the user
            // asked for shows Stopping.
            if (phase_ != Phase::Looping || stop_asked_)
                phase_ = Phase::Stopping;
        }
        break;
    case ServiceState::Stopped:
    case ServiceState::Failed:
    case ServiceState::NotInstalled:
    case ServiceState::Reading:
        // A first reading, or one that follows another stopped reading, says nothing.
        if (!held)
            break;
        new_chapter(now);
        up_since_.reset();
        if (stop_asked_) {
            stop_asked_ = false;
            phase_ = Phase::Stopped;
        } else if (was == ServiceState::Restarting) {
            phase_ = phase_ == Phase::Looping ? Phase::Looping : Phase::Failed; // already told
        } else if (state == ServiceState::Failed) {
            outage("Le service du driver est en échec (" + unit.result + ")" +
                       (end.empty() ? std::string() : " : " + end) + ".",
                   now);
        } else {
            outage("Le service du driver a été arrêté.", now);
        }
        break;
    }
    check_start(now);
}

void DriverState::tick(Clock::time_point now) {
    // Acts only once the driver has answered for kBackAfter without a break.
    if (!up_since_ || now - *up_since_ < kBackAfter)
        return;
    if (phase_ != Phase::Running && phase_ != Phase::Looping)
        return;
    // The "back" notice follows only an outage notice that was sent.
    if (outage_notified_)
        notices_.push_back({.summary = "Driver de nouveau en cours",
                            .body = "Il répond sur " + (address_.empty() ? std::string("son port") : address_) + ".",
                            .critical = false});
    outage_notified_ = false;
    if (phase_ == Phase::Looping) { // it has stayed up: the loop is over
        ends_.clear();
        loop_notified_ = false;
        phase_ = Phase::Running;
    }
}

bool DriverState::driver_up() const {
    // A foreign listener never counts as the driver; Starting does.
    return !foreign_port_ && (phase_ == Phase::Running || phase_ == Phase::Starting);
}

std::vector<DesktopNotice> DriverState::take_notices() {
    return std::exchange(notices_, {});
}

std::vector<std::string> DriverState::take_unasked_ends() {
    return std::exchange(unasked_ends_, {});
}

std::optional<DriverState::Clock::time_point> DriverState::next_deadline() const {
    // Gives a time only when tick has something to do: a notice to follow up or a loop to close.
    if (up_since_ && (outage_notified_ || phase_ == Phase::Looping))
        return *up_since_ + kBackAfter;
    return std::nullopt;
}

void DriverState::went_up(Clock::time_point now) {
    phase_ = Phase::Running;
    expects_running_ = true;
    if (!up_since_)
        up_since_ = now;
}

void DriverState::outage(std::string reason, Clock::time_point now, bool will_restart, int unseen_ends) {
    up_since_.reset();
    reason_ = reason;
    phase_ = will_restart ? Phase::Restarting : Phase::Failed;
    // Every outage reason goes to unasked_ends_, even one that sends no notice.
    unasked_ends_.push_back(reason);
    // Stamps unseen_ends + 1 ends: this one, and the ones that systemd's restart counter showed
    // happened unseen.
    for (int i = 0; i <= unseen_ends; ++i)
        ends_.push_back(now);
    while (!ends_.empty() && now - ends_.front() > kLoopWindow)
        ends_.pop_front();

    if (static_cast<int>(ends_.size()) >= kLoopEnds) {
        phase_ = Phase::Looping;
        if (loop_notified_)
            return; // the lasting notice stays until the driver has stayed up
        const auto span = std::chrono::duration_cast<std::chrono::seconds>(now - ends_.front());
        // The span is rounded up to whole minutes, with at least one: 61 s gives 2 min, and 0 s
        // gives 1.
        const long minutes = std::max<long>(1, static_cast<long>((span.count() + 59) / 60));
        notices_.push_back({.summary = "Le driver redémarre en boucle (" + std::to_string(ends_.size()) +
                                       " arrêts en " + std::to_string(minutes) + " min)",
                            .body = "Dernier arrêt : " + reason + kOutageConsequence,
                            .critical = true});
        loop_notified_ = true;
        outage_notified_ = true;
        return;
    }
    if (outage_notified_ || loop_notified_)
        return; // one notice per outage: it has not come back since
    notices_.push_back({.summary = kOutageSummary, .body = reason + kOutageConsequence, .critical = true});
    outage_notified_ = true;
}

DriverStateLook driver_state_look(const DriverState& state) {
    // A foreign listener is named unless the panel's own driver runs.
    if (state.foreign_port() && state.phase() != DriverState::Phase::Running)
        return {"Un autre programme répond sur le port " + std::to_string(*state.foreign_port()),
                DriverStateLook::Passing};
    switch (state.phase()) {
    case DriverState::Phase::Stopped:
        return {"○ Arrêté", DriverStateLook::Quiet};
    case DriverState::Phase::Starting:
        return {"○ Démarrage…", DriverStateLook::Passing};
    case DriverState::Phase::Running:
        return {"● En cours", DriverStateLook::Good};
    case DriverState::Phase::Stopping:
        return {"○ Arrêt en cours…", DriverStateLook::Passing};
    case DriverState::Phase::Restarting:
        return {"○ Relancé par systemd (essai " + std::to_string(state.attempt()) + ")", DriverStateLook::Passing};
    case DriverState::Phase::Failed:
        // Failed has Stopped's label but the alarm tone.
        return {"○ Arrêté", DriverStateLook::Alarm};
    case DriverState::Phase::Looping:
        return {"⚠ Redémarre en boucle", DriverStateLook::Alarm};
    }
    // Reached only for a phase value outside the enumerators.
    return {"○ Arrêté", DriverStateLook::Quiet};
}
