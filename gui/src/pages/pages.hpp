#pragma once

struct ControlPanel;

// The page bodies, drawn into the central area.
void draw_dashboard(ControlPanel& panel);
void draw_config_page(ControlPanel& panel);
void draw_service_page(ControlPanel& panel);
