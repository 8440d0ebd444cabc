#pragma once

struct ControlPanel;

// The page bodies, drawn into the central area.
void draw_dashboard(ControlPanel& panel);
void draw_config_page(ControlPanel& panel);
void draw_service_page(ControlPanel& panel);

// The journal card of the dashboard and the service's journal lines (journal_card.cpp).
void draw_driver_journal(ControlPanel& panel);
void draw_service_journal(ControlPanel& panel);
