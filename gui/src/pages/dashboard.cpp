#include "pages/pages.hpp"

#include "app/control_panel.hpp"
#include "look/theme.hpp"
#include "look/widgets.hpp"

void draw_dashboard(ControlPanel&) {
    label("Statut en temps réel", 17.f, colour::title);
}
