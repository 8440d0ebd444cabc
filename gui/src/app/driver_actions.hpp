#pragma once

struct ControlPanel;

// The user's actions on the driver and the service, as the pages and the desktop's requests call them. Each one
// tells the driver's state what it does, so that the ends it causes are never taken for outages, and reports its
// outcome in the message bar. While the user service holds the driver (running, starting, waiting to restart it
// or stopping), start and stop go through systemd, with --no-block: the unit's progress then shows in its state.

// "▶  Démarrer" (and a notification's "Redémarrer"): nothing when this shop's driver already runs.
void start_driver_now(ControlPanel& panel);
// « Autoriser son lancement », beside a start refused for a program without its execute bit: sets the user's execute
// bit of the program the message names.
void allow_program_now(ControlPanel& panel);
// "Tester la connexion" (cloud mode): the cloud link's test on a thread of its own; its line is taken into
// `link_test_result` when it comes.
void test_cloud_link_now(ControlPanel& panel);
// "■  Arrêter".
void stop_driver_now(ControlPanel& panel);
// "Forcer l'arrêt", offered once a stop left the driver running (or while the service's stop drags on): SIGKILL
// after the user's word; for the service's driver, systemctl --user kill --signal=SIGKILL.
void force_stop_now(ControlPanel& panel);
bool can_force_stop(const ControlPanel& panel);
// "🔄 Actualiser": probes the configured address on a thread of its own; the result arrives like the poller's.
void refresh_driver_status(ControlPanel& panel);
// "💾  Enregistrer": writes config.json and .env and restarts a running driver on them (stop, 500 ms, start).
void save_settings(ControlPanel& panel);

// "Ouvrir le panneau à l'ouverture de session": writes or removes the panel's autostart entry.
void set_panel_autostart(ControlPanel& panel, bool enabled);

// The service page's buttons.
void install_driver_service(ControlPanel& panel);
void remove_driver_service(ControlPanel& panel);
void start_driver_service(ControlPanel& panel);
void stop_driver_service(ControlPanel& panel);
